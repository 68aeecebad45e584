// The text library on any bytes: UTF-8 read sequence by sequence agrees with
// the validity check and writes back the same bytes; a setting's bytes
// survive display and entry; the shown form has one character per byte and
// no control character; escaped bytes read back as they were, and reading
// any text as escapes ends with bytes or a reason.
#include <cstdint>
#include <optional>
#include <string>

#include "CodePage1252.h"
#include "ControlPictures.h"
#include "Escapes.h"
#include "FuzzSupport.h"
#include "SettingText.h"
#include "Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Bytes(reinterpret_cast<const char*>(Data), Size);

    bool Valid = true;
    std::string Again;
    for (size_t I = 0; I < Size;) {
        size_t Length = 0;
        const char32_t C = DecodeUtf8(Bytes, I, Length);
        if (Length == 0) {
            Valid = false;
            ++I;
            continue;
        }
        Check(Length <= 4 && C <= 0x10FFFF);
        if (C >= 0xD800 && C <= 0xDFFF) Valid = false;
        const size_t Before = Again.size();
        AppendUtf8(Again, C);
        Check(Again.compare(Before, std::string::npos, Bytes, I, Length) == 0);
        I += Length;
    }
    Check(Valid == IsValidUtf8(Bytes));

    const std::string Setting = SettingTextAsUtf8(Bytes);
    Check(IsValidUtf8(Setting));
    Check(SettingTextFromUtf8(Setting, Valid) == Bytes);

    const std::string Shown = VisibleUtf8(Bytes);
    size_t Characters = 0;
    for (size_t I = 0; I < Shown.size();) {
        size_t Length = 0;
        const char32_t C = DecodeUtf8(Shown, I, Length);
        Check(Length > 0);
        Check(C >= 0x20 && C != 0x7F && !(C >= 0x80 && C <= 0x9F));
        ++Characters;
        I += Length;
    }
    Check(Characters == Size);
    for (size_t I = 0; I < Size; ++I) {
        const auto B = static_cast<unsigned char>(Bytes[I]);
        Check(UnicodeToCp1252(Cp1252ToUnicode(B)) == B);
    }

    std::string Error;
    Check(DecodeEscapes(EncodeEscapes(Bytes), Error) == Bytes);
    Check(DecodeEscapes(EncodeEscapes(Bytes, {.ZeroAsHex = true}), Error) == Bytes);
    Error.clear();
    const std::optional<std::string> Decoded = DecodeEscapes(Bytes, Error);
    Check(Decoded.has_value() == Error.empty());
    if (Decoded) Check(Decoded->size() <= Size);
    return 0;
}
