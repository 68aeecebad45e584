/*
 * Encodes code points as UTF-8 and decodes one sequence at a time. It rejects overlong forms,
 * values past U+10FFFF and broken or cut-off sequences by leaving Length at 0. IsValidUtf8 walks a
 * string with DecodeUtf8 and also refuses surrogates.
 */
#include "Utf8.h"

// Picks 1 to 4 bytes by range: U+2400 is below 0x10000, so it gets three bytes, E2 90 80.
void AppendUtf8(std::string& Out, char32_t C) {
    if (C < 0x80) {
        Out += char(C);
    } else if (C < 0x800) {
        Out += char(0xC0 | (C >> 6));
        Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += char(0xE0 | (C >> 12));
        Out += char(0x80 | ((C >> 6) & 0x3F));
        Out += char(0x80 | (C & 0x3F));
    } else {
        Out += char(0xF0 | (C >> 18));
        Out += char(0x80 | ((C >> 12) & 0x3F));
        Out += char(0x80 | ((C >> 6) & 0x3F));
        Out += char(0x80 | (C & 0x3F));
    }
}

char32_t DecodeUtf8(std::string_view Text, size_t At, size_t& Length) {
    // Bytes past the end read as 0, which is no continuation byte, so a cut-off sequence fails
    // Cont instead of reading out of range.
    const auto Byte = [&](size_t K) { return At + K < Text.size() ? (unsigned char)Text[At + K] : 0u; };
    const auto Cont = [&](size_t K) { return (Byte(K) & 0xC0) == 0x80; };
    Length = 0;
    if (At >= Text.size()) return 0;
    const unsigned B0 = Byte(0);
    if (B0 < 0x80) {
        Length = 1;
        return B0;
    }
    // C0 and C1 could only start overlong forms, F5..FF nothing at all.
    if (B0 >= 0xC2 && B0 <= 0xDF && Cont(1)) {
        Length = 2;
        return char32_t(((B0 & 0x1F) << 6) | (Byte(1) & 0x3F));
    }
    if (B0 >= 0xE0 && B0 <= 0xEF && Cont(1) && Cont(2)) {
        const char32_t C = ((B0 & 0x0F) << 12) | ((Byte(1) & 0x3F) << 6) | (Byte(2) & 0x3F);
        // Overlong three-byte forms land here: E0 80 80 would give 0.
        if (C < 0x800) return 0;
        Length = 3;
        return C;
    }
    if (B0 >= 0xF0 && B0 <= 0xF4 && Cont(1) && Cont(2) && Cont(3)) {
        const char32_t C = ((B0 & 0x07) << 18) | ((Byte(1) & 0x3F) << 12) | ((Byte(2) & 0x3F) << 6) | (Byte(3) & 0x3F);
        // F4 90 80 80 would give a value above U+10FFFF and is refused.
        if (C < 0x10000 || C > 0x10FFFF) return 0;
        Length = 4;
        return C;
    }
    return 0;
}

bool IsValidUtf8(std::string_view Bytes) {
    for (size_t I = 0; I < Bytes.size();) {
        size_t Length = 0;
        const char32_t C = DecodeUtf8(Bytes, I, Length);
        // DecodeUtf8 accepts ED A0 80 as U+D800, so surrogates are refused here instead.
        if (Length == 0 || (C >= 0xD800 && C <= 0xDFFF)) return false;
        I += Length;
    }
    return true;
}
