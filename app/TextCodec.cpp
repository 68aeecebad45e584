/*
 * Converts between bytes and QString for display: setting text goes through the text library's
 * UTF-8 conversion, while received bytes map one byte to one visible character.
 */
#include "TextCodec.h"

#include "ControlPictures.h"
#include "SettingText.h"

QString SettingTextToDisplay(const std::string& Bytes) {
    const std::string Utf8 = SettingTextAsUtf8(Bytes);
    return QString::fromUtf8(Utf8.data(), qsizetype(Utf8.size()));
}

std::string DisplayToSettingText(const QString& Text, bool PreferUtf8) {
    return SettingTextFromUtf8(Text.toUtf8().toStdString(), PreferUtf8);
}

QString ReceivedBytesToDisplay(const std::string& Bytes) {
    QString Out;
    Out.reserve(qsizetype(Bytes.size()));
    const size_t N = Bytes.size();
    for (size_t I = 0; I < N; ++I) {
        const unsigned char B = static_cast<unsigned char>(Bytes[I]);
        // CR followed by LF is taken as a pair so that it gives one break, e.g. "a\r\nb" becomes
        // "a\nb", not two breaks.
        if (B == '\r') {
            if (I + 1 < N && Bytes[I + 1] == '\n') ++I;
            Out.append(QChar(u'\n'));
        } else if (B == '\n') {
            Out.append(QChar(u'\n'));
        } else {
            // Every visible character of a byte is in the BMP: one QChar.
            Out.append(QChar(char16_t(VisibleCharacter(B))));
        }
    }
    return Out;
}

std::optional<QString> ReceptionEntry(const std::string& Bytes) {
    // A reception of only line ends, e.g. "\r", has no other byte and gives no entry, while an
    // empty reception gives an empty entry.
    const size_t First = Bytes.find_first_not_of("\r\n");
    if (First == std::string::npos) {
        if (Bytes.empty()) return QString();
        return std::nullopt;
    }
    const size_t Last = Bytes.find_last_not_of("\r\n");
    return ReceivedBytesToDisplay(Bytes.substr(First, Last - First + 1));
}
