/*
 * Valid UTF-8 passes through unchanged; anything else is read as Windows-1252. Writing encodes one
 * character at a time and gives up on the first one that fails.
 */
#include "SettingText.h"

#include "CodePage1252.h"
#include "Utf8.h"

std::string SettingTextAsUtf8(std::string_view Bytes) {
    if (IsValidUtf8(Bytes)) return std::string(Bytes);
    return Cp1252ToUtf8(Bytes);
}

std::string SettingTextFromUtf8(std::string_view Utf8, bool PreferUtf8) {
    if (PreferUtf8) return std::string(Utf8);
    std::string Out;
    Out.reserve(Utf8.size());
    for (size_t I = 0; I < Utf8.size();) {
        size_t Length = 0;
        const int Byte = UnicodeToCp1252(DecodeUtf8(Utf8, I, Length));
        // Length 0 means the input is not valid UTF-8; either failure returns the input unchanged.
        if (Length == 0 || Byte < 0) return std::string(Utf8);
        Out.push_back(char(Byte));
        I += Length;
    }
    return Out;
}
