/*
 * Turns the card's bytes and caption bytes into UTF-8 text for the network, and cuts received
 * bytes into numbered lines. CaptionText passes valid UTF-8 through unchanged and otherwise maps
 * each byte as Windows-1252, while VisibleLine always maps byte by byte and turns control bytes
 * into visible symbols. TReceivedLines gathers bytes in FPartial until a line end or the length
 * cap. Complete then numbers the line, stores it and trims the oldest lines.
 */
#include "Text.h"

namespace {

// Windows-1252 0x80..0x9F; 0 where the code page has no character.
constexpr char16_t Cp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, so it only handles values below 0x10000; every caller here passes a
// byte, a table entry, 0x2400+B or 0xFFFD. For example, 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& Out, char32_t C) {
    if (C < 0x80) {
        Out += char(C);
    } else if (C < 0x800) {
        Out += char(0xC0 | (C >> 6));
        Out += char(0x80 | (C & 0x3F));
    } else {
        Out += char(0xE0 | (C >> 12));
        Out += char(0x80 | ((C >> 6) & 0x3F));
        Out += char(0x80 | (C & 0x3F));
    }
}

bool IsValidUtf8(const std::string& Bytes) {
    size_t I = 0;
    while (I < Bytes.size()) {
        const auto B = static_cast<unsigned char>(Bytes[I]);
        int More = 0;
        char32_t C = 0, Least = 0;
        if (B < 0x80) {
            ++I;
            continue;
        } else if ((B & 0xE0) == 0xC0) {
            More = 1, C = B & 0x1F, Least = 0x80;
        } else if ((B & 0xF0) == 0xE0) {
            More = 2, C = B & 0x0F, Least = 0x800;
        } else if ((B & 0xF8) == 0xF0) {
            More = 3, C = B & 0x07, Least = 0x10000;
        } else {
            return false;
        }
        // All More continuation bytes must lie inside the string. For example, a two-byte lead as
        // the last byte (I+1 == size) is rejected.
        if (I + size_t(More) >= Bytes.size()) return false;
        for (int K = 1; K <= More; ++K) {
            const auto Next = static_cast<unsigned char>(Bytes[I + size_t(K)]);
            if ((Next & 0xC0) != 0x80) return false;
            C = (C << 6) | (Next & 0x3F);
        }
        // Rejects overlong forms such as C0 80, which decodes to 0 and is below Least 0x80. Also
        // rejects values above 0x10FFFF and the surrogates.
        if (C < Least || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) return false;
        I += size_t(More) + 1;
    }
    return true;
}

}  // namespace

std::string CaptionText(const std::string& Bytes) {
    if (IsValidUtf8(Bytes)) return Bytes;
    std::string Out;
    for (const char Ch : Bytes) {
        const auto B = static_cast<unsigned char>(Ch);
        // Bytes from 0xA0 up keep their own code point, which is where Windows-1252 and Unicode
        // coincide. For example, 0xE9 becomes U+00E9.
        if (B >= 0x80 && B < 0xA0 && Cp1252High[B - 0x80])
            AppendUtf8(Out, Cp1252High[B - 0x80]);
        else
            AppendUtf8(Out, B);  // the undefined five keep their C1 code point, as the window does
    }
    return Out;
}

std::string VisibleLine(const std::string& Bytes) {
    std::string Out;
    for (const char Ch : Bytes) {
        const auto B = static_cast<unsigned char>(Ch);
        if (B < 0x20)
            AppendUtf8(Out, 0x2400 + B);
        else if (B == 0x7F)
            AppendUtf8(Out, 0x2421);
        else if (B >= 0x80 && B < 0xA0)
            AppendUtf8(Out, Cp1252High[B - 0x80] ? Cp1252High[B - 0x80] : 0xFFFD);
        else
            AppendUtf8(Out, B);
    }
    return Out;
}

TReceivedLine TReceivedLines::Complete() {
    // Pre-increment makes the first line number 1, so After(0) returns every kept line.
    TReceivedLine Line{++FLastSeq, VisibleLine(FPartial)};
    FPartial.clear();
    FLines.push_back(Line);
    if (FLines.size() > Capacity) FLines.pop_front();
    return Line;
}

std::vector<TReceivedLine> TReceivedLines::Add(const std::string& Bytes) {
    std::vector<TReceivedLine> Done;
    for (const char C : Bytes) {
        // FAfterCr survives between Add calls, so a CR ending one chunk and an LF starting the
        // next count as a single line end.
        if (C == '\n' && FAfterCr) {
            FAfterCr = false;  // the LF of a CR LF
            continue;
        }
        FAfterCr = C == '\r';
        if (C == '\r' || C == '\n') {
            Done.push_back(Complete());
            continue;
        }
        FPartial += C;
        // A line cut at LongestLine leaves FAfterCr false, so a line end arriving right after the
        // cut completes an extra empty line.
        if (FPartial.size() >= LongestLine) Done.push_back(Complete());
    }
    return Done;
}

void TReceivedLines::BreakLine() {
    // The partial bytes are dropped without becoming a line, so no sequence number is used for
    // them.
    FPartial.clear();
    FAfterCr = false;
}

// Seq values below the oldest kept line return every kept line.
std::vector<TReceivedLine> TReceivedLines::After(uint64_t Seq) const {
    std::vector<TReceivedLine> Lines;
    for (const TReceivedLine& Line : FLines)
        if (Line.Seq > Seq) Lines.push_back(Line);
    return Lines;
}
