// The 8-bit text codec on any bytes: received text shows one character per
// byte (a CR LF pair as one line break) and no raw control character, a
// receive-list entry has no empty line at its edges; a setting's bytes
// survive display and entry unchanged.
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "CodePage1252.h"
#include "TextCodec.h"
#include "Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Bytes(reinterpret_cast<const char*>(Data), Size);

    const QString Shown = ReceivedBytesToDisplay(Bytes);
    size_t CrLf = 0;
    for (size_t I = 0; I + 1 < Size; ++I)
        if (Bytes[I] == '\r' && Bytes[I + 1] == '\n') ++CrLf;
    Check(size_t(Shown.size()) == Size - CrLf);
    for (QChar C : Shown) {
        const char16_t U = C.unicode();
        Check(U == u'\n' || (U >= 0x20 && U != 0x7F && !(U >= 0x80 && U <= 0x9F)));
    }

    // An entry of the receive list: none only for line ends alone, and never
    // an empty line at either edge.
    const std::optional<QString> Entry = ReceptionEntry(Bytes);
    const bool OnlyLineEnds = Size > 0 && Bytes.find_first_not_of("\r\n") == std::string::npos;
    Check(Entry.has_value() != OnlyLineEnds);
    if (Entry) {
        Check(size_t(Entry->size()) <= Size);
        Check(Entry->isEmpty() == (Size == 0));
        Check(!Entry->startsWith(u'\n') && !Entry->endsWith(u'\n'));
    }

    const QString Setting = SettingTextToDisplay(Bytes);
    // Valid UTF-8 is exactly what Qt's decoder takes back unchanged.
    const bool Utf8 = IsValidUtf8(Bytes);
    Check(Utf8 == (QString::fromUtf8(Bytes.data(), qsizetype(Size)).toUtf8().toStdString() == Bytes));
    Check(DisplayToSettingText(Setting, Utf8) == Bytes);
    for (unsigned B = 0; B < 256 && B < Size; ++B) {
        const int Back = UnicodeToCp1252(Cp1252ToUnicode(Data[B]));
        Check(Back == Data[B]);
    }
    return 0;
}
