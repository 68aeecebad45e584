/*
 * Finds and writes the byte-order marks of a settings file, turns UTF-16 bytes into UTF-8 and
 * turns UTF-8 text back into UTF-16. TUtf16Decoder keeps state between Feed calls: Odd holds the
 * first byte of a code unit that has not yet got its second byte, and High holds a high surrogate
 * waiting for its low partner. Put turns each complete code unit into UTF-8. Finish must follow
 * the last Feed, so that a waiting surrogate is written out and a leftover byte is handed back.
 * EncodeUtf16 is the reverse step, and it writes plain units or surrogate pairs.
 */
#include "TextEncoding.h"

#include "CodePage1252.h"
#include "Utf8.h"

namespace {

// Writes one 16-bit unit as two bytes. For 0x00FC, big-endian gives 00 FC and little-endian gives
// FC 00.
void AppendUnit(char16_t Unit, bool BigEndian, std::string& Out) {
    const char Hi = char(Unit >> 8), Lo = char(Unit & 0xFF);
    Out.push_back(BigEndian ? Hi : Lo);
    Out.push_back(BigEndian ? Lo : Hi);
}

bool IsHigh(char32_t U) { return U >= 0xD800 && U <= 0xDBFF; }
bool IsLow(char32_t U) { return U >= 0xDC00 && U <= 0xDFFF; }

}  // namespace

// The 3-byte UTF-8 mark is tested before the 2-byte marks. A Start shorter than a mark matches
// none of them, so it yields Bytes with length 0.
TFileEncoding EncodingOfMark(const std::string& Start, size_t& MarkLength) {
    if (Start.starts_with("\xEF\xBB\xBF")) {
        MarkLength = 3;
        return TFileEncoding::Utf8Bom;
    }
    MarkLength = 2;
    if (Start.starts_with("\xFF\xFE")) return TFileEncoding::Utf16Le;
    if (Start.starts_with("\xFE\xFF")) return TFileEncoding::Utf16Be;
    MarkLength = 0;
    return TFileEncoding::Bytes;
}

std::string MarkOf(TFileEncoding Encoding) {
    switch (Encoding) {
        case TFileEncoding::Utf8Bom:
            return "\xEF\xBB\xBF";
        case TFileEncoding::Utf16Le:
            return "\xFF\xFE";
        case TFileEncoding::Utf16Be:
            return "\xFE\xFF";
        case TFileEncoding::Bytes:
            break;
    }
    return {};
}

// A waiting high surrogate followed by a low one makes one code point. D83D then DE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit first flushes the high surrogate alone
// and is then handled on its own, so it may become the new waiting surrogate. A lone low surrogate
// goes straight to AppendUtf8.
void TUtf16Decoder::Put(char32_t Unit, std::string& Out) {
    if (High) {
        if (IsLow(Unit)) {
            AppendUtf8(Out, 0x10000 + ((char32_t(High) - 0xD800) << 10) + (Unit - 0xDC00));
            High = 0;
            return;
        }
        AppendUtf8(Out, High);
        High = 0;
    }
    if (IsHigh(Unit))
        High = char16_t(Unit);
    else
        AppendUtf8(Out, Unit);
}

// Example, little-endian, bytes 41 00 00 00: unit 0x0041 is put out. At I=3 the unit is 0, so the
// byte at 3 is dropped and 3 is returned, while Odd still holds the NUL's first byte.
size_t TUtf16Decoder::Feed(const char* Bytes, size_t Count, std::string& Out) {
    size_t I = 0;
    while (I < Count) {
        Odd.push_back(Bytes[I]);
        if (Odd.size() < 2) {
            ++I;
            continue;
        }
        const unsigned char A = (unsigned char)Odd[0], B = (unsigned char)Odd[1];
        const char32_t Unit = BigEndian ? (A << 8 | B) : (B << 8 | A);
        if (Unit == 0) {
            // The NUL's first byte may have come in an earlier piece: it is
            // handed back through Odd by Finish, this byte is not taken.
            Odd.pop_back();
            return I;
        }
        Odd.clear();
        Put(Unit, Out);
        ++I;
    }
    // Every byte was taken; a trailing odd byte waits in Odd for the next piece or for Finish.
    return Count;
}

std::string TUtf16Decoder::Finish(std::string& Out) {
    if (High) AppendUtf8(Out, High);
    High = 0;
    return std::move(Odd);
}

// The result has at least two bytes for each input byte, hence the reserve.
std::string EncodeUtf16(const std::string& Text, bool BigEndian) {
    std::string Out;
    Out.reserve(Text.size() * 2);
    for (size_t I = 0; I < Text.size();) {
        size_t Length = 0;
        char32_t C = DecodeUtf8(Text, I, Length);
        // When DecodeUtf8 reports no sequence (Length 0), that single byte is taken as a
        // Windows-1252 character.
        if (Length == 0) {
            C = Cp1252ToUnicode((unsigned char)Text[I]);
            Length = 1;
        }
        I += Length;
        // A code point above the 16-bit range becomes a surrogate pair; 0x1F600 gives D83D then
        // DE00. Anything lower, lone surrogates included, is one unit.
        if (C >= 0x10000) {
            AppendUnit(char16_t(0xD800 + ((C - 0x10000) >> 10)), BigEndian, Out);
            AppendUnit(char16_t(0xDC00 + ((C - 0x10000) & 0x3FF)), BigEndian, Out);
        } else {
            AppendUnit(char16_t(C), BigEndian, Out);
        }
    }
    return Out;
}
