// Windows-1252, UTF-8, the control pictures and a setting's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "CodePage1252.h"
#include "ControlPictures.h"
#include "SettingText.h"
#include "Utf8.h"

namespace {

// Each case pairs bytes with whether IsValidUtf8 must accept them; the rejected ones cover a
// missing continuation, overlong forms, a surrogate, a point past the highest one and a five-byte
// lead, while the last case, built with an explicit length of 3, checks that an embedded NUL byte
// still counts as valid.
TEST(Utf8, Validity) {
    const std::pair<std::string, bool> Cases[] = {
        {"", true},
        {"Relais1", true},
        {"Gr\xc3\xbcn", true},
        {"\xe2\x82\xac", true},          // euro sign
        {"\xf0\x9f\x92\xa1", true},      // four bytes
        {"M\xfcller", false},            // Windows-1252
        {"\xc3", false},                 // cut short
        {"\xc0\xaf", false},             // overlong
        {"\xe0\x80\xaf", false},         // overlong, three bytes
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\x80", false},                 // lone continuation
        {"\xe2\x82", false},
        {"\xf8\x88\x80\x80\x80", false},  // five bytes
        {std::string("a\0b", 3), true},
    };
    // The bytes go into the failure message so a failing case names its input.
    for (const auto& [Bytes, Valid] : Cases) EXPECT_EQ(IsValidUtf8(Bytes), Valid) << Bytes;
}

// Each length, the edges between them, and a surrogate, which the settings
// store writes and reads back for a lone UTF-16 code unit.
TEST(Utf8, AppendAndDecodeAreInverse) {
    // The points are UTF-8's length edges: 0x7F is the last one-byte point, 0x7FF the last
    // two-byte, 0xFFFF the last three-byte and 0x10FFFF the highest; worked: 0x7FF is 11111 111111
    // in binary, giving 110 11111 = 0xDF and 10 111111 = 0xBF.
    const std::pair<char32_t, std::string> Cases[] = {
        {0x00, std::string("\0", 1)},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0x20AC, "\xe2\x82\xac"},
        {0xD800, "\xed\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [CodePoint, Bytes] : Cases) {
        // Starting from "x" checks that AppendUtf8 appends rather than replaces, and makes
        // DecodeUtf8 start at offset 1 instead of 0.
        std::string Out = "x";
        AppendUtf8(Out, CodePoint);
        EXPECT_EQ(Out, "x" + Bytes) << std::hex << uint32_t(CodePoint);
        // Length is seeded with 99 so a DecodeUtf8 that left it untouched fails the length check
        // instead of passing by chance.
        size_t Length = 99;
        EXPECT_EQ(DecodeUtf8(Out, 1, Length), CodePoint) << std::hex << uint32_t(CodePoint);
        EXPECT_EQ(Length, Bytes.size()) << std::hex << uint32_t(CodePoint);
    }
}

// For every malformed input, the empty one included, DecodeUtf8 must return 0 and set Length to 0,
// which a caller can tell apart from a decoded NUL, whose Length is 1 in the test above.
TEST(Utf8, DecodeFindsNoSequenceInWhatIsNotOne) {
    const std::string Cases[] = {"", "\x80", "\xc3", "\xc3x", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80",
                                 "\xf5\x80\x80\x80", "\xff"};
    for (const std::string& Bytes : Cases) {
        size_t Length = 99;
        EXPECT_EQ(DecodeUtf8(Bytes, 0, Length), 0u) << Bytes;
        EXPECT_EQ(Length, 0u) << Bytes;
    }
}

// The table's own rows: the ASCII and Latin-1 halves, each character of
// 0x80..0x9F that differs from Latin-1, and the five undefined bytes.
TEST(CodePage1252, TableAndRoundTrip) {
    // Shown is the expected VisibleCharacter result, and it also decides what ControlPicture must
    // return below.
    struct TRow {
        unsigned char Byte;
        char16_t Char;
        bool Defined;
        char32_t Shown;  // VisibleCharacter
    };
    // The undefined bytes expect Defined false and a Shown of 0xFFFD, while Cp1252ToUnicode still
    // maps each to the code point with its own number.
    const TRow Rows[] = {
        {0x00, 0x0000, true, 0x2400},  {0x09, 0x0009, true, 0x2409},  {0x0A, 0x000A, true, 0x240A},
        {0x0D, 0x000D, true, 0x240D},  {0x1B, 0x001B, true, 0x241B},  {0x1F, 0x001F, true, 0x241F},
        {0x20, 0x0020, true, 0x0020},  {0x41, 0x0041, true, 0x0041},  {0x7E, 0x007E, true, 0x007E},
        {0x7F, 0x007F, true, 0x2421},  {0x80, 0x20AC, true, 0x20AC},  {0x81, 0x0081, false, 0xFFFD},
        {0x82, 0x201A, true, 0x201A},  {0x83, 0x0192, true, 0x0192},  {0x84, 0x201E, true, 0x201E},
        {0x85, 0x2026, true, 0x2026},  {0x86, 0x2020, true, 0x2020},  {0x87, 0x2021, true, 0x2021},
        {0x88, 0x02C6, true, 0x02C6},  {0x89, 0x2030, true, 0x2030},  {0x8A, 0x0160, true, 0x0160},
        {0x8B, 0x2039, true, 0x2039},  {0x8C, 0x0152, true, 0x0152},  {0x8D, 0x008D, false, 0xFFFD},
        {0x8E, 0x017D, true, 0x017D},  {0x8F, 0x008F, false, 0xFFFD}, {0x90, 0x0090, false, 0xFFFD},
        {0x91, 0x2018, true, 0x2018},  {0x92, 0x2019, true, 0x2019},  {0x93, 0x201C, true, 0x201C},
        {0x94, 0x201D, true, 0x201D},  {0x95, 0x2022, true, 0x2022},  {0x96, 0x2013, true, 0x2013},
        {0x97, 0x2014, true, 0x2014},  {0x98, 0x02DC, true, 0x02DC},  {0x99, 0x2122, true, 0x2122},
        {0x9A, 0x0161, true, 0x0161},  {0x9B, 0x203A, true, 0x203A},  {0x9C, 0x0153, true, 0x0153},
        {0x9D, 0x009D, false, 0xFFFD}, {0x9E, 0x017E, true, 0x017E},  {0x9F, 0x0178, true, 0x0178},
        {0xA0, 0x00A0, true, 0x00A0},  {0xE4, 0x00E4, true, 0x00E4},  {0xFF, 0x00FF, true, 0x00FF},
    };
    for (const TRow& R : Rows) {
        // Tags every failure in this loop with the row's byte as an int, since a raw char would
        // print unreadably.
        SCOPED_TRACE(int(R.Byte));
        EXPECT_EQ(Cp1252ToUnicode(R.Byte), R.Char);
        EXPECT_EQ(Cp1252Defines(R.Byte), R.Defined);
        EXPECT_EQ(VisibleCharacter(R.Byte), R.Shown);
        // ControlPicture must return Shown only when it lies in 0x2400..0x2421, and 0 otherwise:
        // row 0x1B expects 0x241B, while rows 0x41 and 0x80 expect 0.
        EXPECT_EQ(ControlPicture(R.Byte), R.Shown >= 0x2400 && R.Shown <= 0x2421 ? R.Shown : 0);
    }
    // Every byte, the undefined five included, comes back.
    for (int B = 0; B < 256; ++B) {
        // UnicodeToCp1252 must invert Cp1252ToUnicode for all 256 bytes, so the undefined bytes
        // need their own numbers back as well.
        const char16_t C = Cp1252ToUnicode(static_cast<unsigned char>(B));
        EXPECT_EQ(UnicodeToCp1252(C), B) << B;
    }
    // Characters without a byte.
    for (const char32_t C : {char32_t(0x0100), char32_t(0x2192), char32_t(0xFFFD), char32_t(0x1F4A1)})
        EXPECT_EQ(UnicodeToCp1252(C), -1) << std::hex << uint32_t(C);
}

// VisibleUtf8 takes each input byte as its own Windows-1252 character: control bytes become
// control pictures, undefined bytes the replacement character, and a UTF-8 pair in the input comes
// out as two characters.
TEST(ControlPictures, ReceivedBytesAsVisibleUtf8) {
    const std::pair<std::string, std::string> Cases[] = {
        {"", ""},
        {"Relais 1 EIN", "Relais 1 EIN"},
        {std::string("a\0b\x1b\x7f", 5), "a\xe2\x90\x80" "b\xe2\x90\x9b\xe2\x90\xa1"},
        {"\x80\xe4\x81", "\xe2\x82\xac\xc3\xa4\xef\xbf\xbd"},
        {"\r\n", "\xe2\x90\x8d\xe2\x90\x8a"},
        {"Gr\xc3\xbcn", "Gr\xc3\x83\xc2\xbcn"},  // bytes, not UTF-8
    };
    for (const auto& [Bytes, Shown] : Cases) EXPECT_EQ(VisibleUtf8(Bytes), Shown) << Bytes;
}

// Input that is valid UTF-8 stays as it is; anything else is read byte by byte as Windows-1252, so
// a lone lead byte becomes one two-byte character.
TEST(SettingText, Utf8ElseWindows1252) {
    const std::pair<std::string, std::string> Cases[] = {
        {"T\xfcr", "T\xc3\xbcr"},
        {"T\xc3\xbcr", "T\xc3\xbcr"},
        {"\xc3", "\xc3\x83"},
        {"M\xfcller \x80 \x9c", "M\xc3\xbcller \xe2\x82\xac \xc5\x93"},
        {"\x81\x8d", "\xc2\x81\xc2\x8d"},  // the undefined keep their C1 code point
        {"", ""},
    };
    for (const auto& [Bytes, Utf8] : Cases) EXPECT_EQ(SettingTextAsUtf8(Bytes), Utf8) << Bytes;
}

// Typed text goes to Windows-1252 bytes unless PreferUtf8 is set or some character has no byte;
// either way the whole text stays UTF-8, never a mix.
TEST(SettingText, TypedTextAsWindows1252WhereItFits) {
    struct TCase {
        std::string Utf8;
        bool PreferUtf8;
        std::string Bytes;
    };
    const TCase Cases[] = {
        {"M\xc3\xbcller \xe2\x82\xac", false, "M\xfcller \x80"},
        {"M\xc3\xbcller \xe2\x82\xac", true, "M\xc3\xbcller \xe2\x82\xac"},
        // No Windows-1252 byte for the arrow: the whole text goes as UTF-8.
        {"\xc3\xbc\xe2\x86\x92", false, "\xc3\xbc\xe2\x86\x92"},
        {"\xc2\x81", false, "\x81"},
        {"", false, ""},
    };
    for (const TCase& C : Cases) EXPECT_EQ(SettingTextFromUtf8(C.Utf8, C.PreferUtf8), C.Bytes) << C.Utf8;
    // Every byte survives display and entry.
    std::string All;
    for (int B = 1; B < 256; ++B) All += char(B);
    // All holds lone continuation bytes, so it is not valid UTF-8 and is converted byte by byte;
    // each character it yields has a byte again, so the round trip with PreferUtf8 false must
    // return All unchanged.
    EXPECT_EQ(SettingTextFromUtf8(SettingTextAsUtf8(All), false), All);
}

}  // namespace
