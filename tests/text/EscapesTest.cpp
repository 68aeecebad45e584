// Bytes written as escaped text on a command line and shown that way.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Escapes.h"

namespace {

// Hex digits count in either case, and \x takes exactly two, so "\x41B" gives A followed by a
// literal B; a successful decode must also leave Error empty.
TEST(Escapes, DecodeEachEscape) {
    const std::pair<std::string, std::string> Cases[] = {
        {"", ""},
        {"1", "1"},
        {"a\\r\\n", "a\r\n"},
        {"\\t\\\\", "\t\\"},
        {"\\0x", std::string("\0x", 2)},
        {"\\x0d\\x0A\\xff\\xFf", "\r\n\xff\xff"},
        {"\\x41B", "AB"},
        {"\xc3\xbc", "\xc3\xbc"},  // other bytes as they are
    };
    for (const auto& [Text, Bytes] : Cases) {
        std::string Error;
        const std::optional<std::string> Got = DecodeEscapes(Text, Error);
        ASSERT_TRUE(Got) << Text << ": " << Error;
        EXPECT_EQ(*Got, Bytes) << Text;
        EXPECT_EQ(Error, "") << Text;
    }
}

// A refused text gives std::nullopt, and Error names the problem with the accepted form; a
// trailing backslash, a short or non-hex \x and an escape outside the known set each have their
// own message.
TEST(Escapes, DecodeRefusesWithTheReason) {
    const std::pair<std::string, std::string> Cases[] = {
        {"abc\\", "a lone \\ at the end of the text (write \\\\ for a backslash)"},
        {"\\x", "\\x needs two hex digits, as in \\x0d"},
        {"\\x4", "\\x needs two hex digits, as in \\x0d"},
        {"\\x4g", "\\x needs two hex digits, as in \\x0d"},
        {"\\q", "unknown escape \\q (known: \\r \\n \\t \\0 \\\\ \\xHH)"},
        {"\\\"", "unknown escape \\\" (known: \\r \\n \\t \\0 \\\\ \\xHH)"},
    };
    for (const auto& [Text, Message] : Cases) {
        std::string Error;
        EXPECT_EQ(DecodeEscapes(Text, Error), std::nullopt) << Text;
        EXPECT_EQ(Error, Message) << Text;
    }
}

// The default style writes NUL as \0 and leaves the double quote bare; Quoted also escapes the
// quote, ZeroAsHex writes NUL as \x00, and LineBreaks adds a real newline after each \n; 0x1B and
// bytes from 0x7F upward are hex in every style.
TEST(Escapes, EncodeInEachStyle) {
    const std::string Bytes = std::string("a\r\n\t\0\\\"\x1b\x7f\x80\xff", 11);
    const std::pair<TEscapeStyle, std::string> Cases[] = {
        {{}, "a\\r\\n\\t\\0\\\\\"\\x1b\\x7f\\x80\\xff"},
        {{.Quoted = true, .ZeroAsHex = true}, "a\\r\\n\\t\\x00\\\\\\\"\\x1b\\x7f\\x80\\xff"},
        {{.LineBreaks = true}, "a\\r\\n\n\\t\\0\\\\\"\\x1b\\x7f\\x80\\xff"},
    };
    for (const auto& [Style, Text] : Cases) EXPECT_EQ(EncodeEscapes(Bytes, Style), Text);
}

// What EncodeEscapes writes (without the shown line breaks or quotes),
// DecodeEscapes reads back: every byte.
TEST(Escapes, EveryByteSurvivesARoundTrip) {
    std::string All;
    for (int B = 0; B < 256; ++B) All += char(B);
    // Quoted and LineBreaks are left out: DecodeEscapes refuses \" (as the test above shows) and
    // would keep each added newline as an extra byte.
    for (const TEscapeStyle Style : {TEscapeStyle{}, TEscapeStyle{.ZeroAsHex = true}}) {
        std::string Error;
        EXPECT_EQ(DecodeEscapes(EncodeEscapes(All, Style), Error), All) << Error;
    }
}

}  // namespace
