/*
 * Converts between single Windows-1252 bytes and Unicode, and turns byte strings into UTF-8. Only
 * 0x80..0x9F go through the table; every other byte equals its code point. Both directions
 * therefore test that range first, and the reverse direction searches the table.
 */
#include "CodePage1252.h"

#include <array>

#include "Utf8.h"

namespace {

// 0x80..0x9F; the undefined bytes keep their own C1 code point.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

char16_t Cp1252ToUnicode(unsigned char Byte) {
    // The index is the byte minus 0x80, so 0x80 reads entry 0 and 0x9F entry 31.
    if (Byte >= 0x80 && Byte <= 0x9F) return Cp1252High[Byte - 0x80];
    return char16_t(Byte);
}

int UnicodeToCp1252(char32_t Char) {
    if (Char < 0x80 || (Char >= 0xA0 && Char <= 0xFF)) return int(Char);
    // A linear search over 32 entries. A character in neither range and not in the table gives -1.
    for (int I = 0; I < int(Cp1252High.size()); ++I)
        if (Cp1252High[size_t(I)] == Char) return 0x80 + I;
    return -1;
}

bool Cp1252Defines(unsigned char Byte) {
    const char16_t C = Cp1252ToUnicode(Byte);
    return !(C >= 0x80 && C <= 0x9F);
}

std::string Cp1252ToUtf8(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (const char B : Bytes) AppendUtf8(Out, Cp1252ToUnicode(static_cast<unsigned char>(B)));
    return Out;
}
