/*
 * Turns text with escapes into raw bytes, and raw bytes back into such text. DecodeEscapes walks
 * the text once, copying plain characters and consuming one escape per backslash. It stops at the
 * first bad escape with a message in Error. EncodeEscapes picks one form per byte, testing the
 * style flags before the printable and hex fallbacks.
 */
#include "Escapes.h"

namespace {

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> DecodeEscapes(const std::string& Text, std::string& Error) {
    std::string Bytes;
    for (size_t I = 0; I < Text.size(); ++I) {
        if (Text[I] != '\\') {
            Bytes += Text[I];
            continue;
        }
        // Moves past the backslash so the switch sees the escape letter; the loop's own increment
        // then steps past that letter.
        if (++I == Text.size()) {
            Error = "a lone \\ at the end of the text (write \\\\ for a backslash)";
            return std::nullopt;
        }
        switch (Text[I]) {
            case 'r':
                Bytes += '\r';
                break;
            case 'n':
                Bytes += '\n';
                break;
            case 't':
                Bytes += '\t';
                break;
            case '0':
                Bytes += '\0';
                break;
            case '\\':
                Bytes += '\\';
                break;
            case 'x': {
                // Each digit is checked against the end before it is read, so \x at the end or
                // with one digit is refused.
                const int High = I + 1 < Text.size() ? HexValue(Text[I + 1]) : -1;
                const int Low = I + 2 < Text.size() ? HexValue(Text[I + 2]) : -1;
                if (High < 0 || Low < 0) {
                    Error = "\\x needs two hex digits, as in \\x0d";
                    return std::nullopt;
                }
                Bytes += char(High * 16 + Low);
                // Skips both digits; with the loop's increment, \x41 consumes four characters and
                // adds byte 0x41.
                I += 2;
                break;
            }
            default:
                Error = std::string("unknown escape \\") + Text[I] + " (known: \\r \\n \\t \\0 \\\\ \\xHH)";
                return std::nullopt;
        }
    }
    return Bytes;
}

std::string EncodeEscapes(std::string_view Bytes, TEscapeStyle Style) {
    static const char Hex[] = "0123456789abcdef";
    std::string Text;
    for (const char C : Bytes) {
        const auto B = static_cast<unsigned char>(C);
        if (B == '\r') {
            Text += "\\r";
        } else if (B == '\n') {
            Text += Style.LineBreaks ? "\\n\n" : "\\n";
        } else if (B == '\t') {
            Text += "\\t";
        } else if (B == '\0' && !Style.ZeroAsHex) {
            Text += "\\0";
        } else if (B == '\\') {
            Text += "\\\\";
        } else if (B == '"' && Style.Quoted) {
            Text += "\\\"";
        } else if (B >= 0x20 && B < 0x7f) {
            Text += C;
        } else {
            Text += "\\x";
            // High nibble, then low: byte 0xE9 gives \xe9.
            Text += Hex[B >> 4];
            Text += Hex[B & 15];
        }
    }
    return Text;
}
