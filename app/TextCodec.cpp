#include "TextCodec.h"

#include <array>

namespace {

// 0x80..0x9F; the undefined bytes keep their own C1 code point.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString Cp1252ToString(const std::string& Bytes) {
    QString Out;
    Out.reserve(qsizetype(Bytes.size()));
    for (unsigned char B : Bytes) Out.append(QChar(Cp1252ToUnicode(B)));
    return Out;
}

}  // namespace

char16_t Cp1252ToUnicode(unsigned char Byte) {
    if (Byte >= 0x80 && Byte <= 0x9F) return Cp1252High[Byte - 0x80];
    return char16_t(Byte);
}

int UnicodeToCp1252(char16_t Char) {
    if (Char < 0x80 || (Char >= 0xA0 && Char <= 0xFF)) return int(Char);
    for (int I = 0; I < int(Cp1252High.size()); ++I)
        if (Cp1252High[I] == Char) return 0x80 + I;
    return -1;
}

bool IsValidUtf8(const std::string& Bytes) {
    const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
    const size_t N = Bytes.size();
    size_t I = 0;
    while (I < N) {
        const unsigned char C = P[I];
        if (C < 0x80) {
            ++I;
            continue;
        }
        int Len;
        char32_t Cp;
        if (C >= 0xC2 && C <= 0xDF) {
            Len = 2;
            Cp = C & 0x1F;
        } else if (C >= 0xE0 && C <= 0xEF) {
            Len = 3;
            Cp = C & 0x0F;
        } else if (C >= 0xF0 && C <= 0xF4) {
            Len = 4;
            Cp = C & 0x07;
        } else
            return false;  // continuation byte, overlong lead (C0, C1) or F5..FF
        if (N - I < size_t(Len)) return false;
        for (int K = 1; K < Len; ++K) {
            const unsigned char T = P[I + K];
            if ((T & 0xC0) != 0x80) return false;
            Cp = (Cp << 6) | (T & 0x3F);
        }
        if ((Len == 3 && Cp < 0x800) || (Len == 4 && Cp < 0x10000)) return false;
        if (Cp >= 0xD800 && Cp <= 0xDFFF) return false;
        if (Cp > 0x10FFFF) return false;
        I += size_t(Len);
    }
    return true;
}

QString SettingTextToDisplay(const std::string& Bytes) {
    if (IsValidUtf8(Bytes)) return QString::fromUtf8(Bytes.data(), qsizetype(Bytes.size()));
    return Cp1252ToString(Bytes);
}

std::string DisplayToSettingText(const QString& Text, bool PreferUtf8) {
    if (!PreferUtf8) {
        std::string Out;
        Out.reserve(size_t(Text.size()));
        bool AllMapped = true;
        for (QChar C : Text) {
            const int B = UnicodeToCp1252(C.unicode());
            if (B < 0) {
                AllMapped = false;
                break;
            }
            Out.push_back(char(B));
        }
        if (AllMapped) return Out;
    }
    return Text.toUtf8().toStdString();
}

QString ReceivedBytesToDisplay(const std::string& Bytes) {
    QString Out;
    Out.reserve(qsizetype(Bytes.size()));
    const size_t N = Bytes.size();
    for (size_t I = 0; I < N; ++I) {
        const unsigned char B = static_cast<unsigned char>(Bytes[I]);
        if (B == '\r') {
            if (I + 1 < N && Bytes[I + 1] == '\n') ++I;
            Out.append(QChar(u'\n'));
        } else if (B == '\n') {
            Out.append(QChar(u'\n'));
        } else if (B < 0x20) {
            Out.append(QChar(char16_t(0x2400 + B)));
        } else if (B == 0x7F) {
            Out.append(QChar(char16_t(0x2421)));
        } else {
            const char16_t C = Cp1252ToUnicode(B);
            // The five bytes without a character would show as nothing.
            Out.append(C >= 0x80 && C <= 0x9F ? QChar(QChar::ReplacementCharacter) : QChar(C));
        }
    }
    return Out;
}

std::optional<QString> ReceptionEntry(const std::string& Bytes) {
    const size_t First = Bytes.find_first_not_of("\r\n");
    if (First == std::string::npos) {
        if (Bytes.empty()) return QString();
        return std::nullopt;
    }
    const size_t Last = Bytes.find_last_not_of("\r\n");
    return ReceivedBytesToDisplay(Bytes.substr(First, Last - First + 1));
}
