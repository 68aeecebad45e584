// The indicator picture loader on any file: it loads or fails with one of
// its two messages, never crashes, and a failed load keeps the picture held
// before. A second load of the unchanged file gives the same outcome.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "Picture.h"
#include "SettingsStore.h"

namespace {

std::string Load(TPicture& Picture, const std::string& File) {
    try {
        Picture.LoadFromFile(File);
    } catch (const EInvalidGraphic& E) {
        CrashUnless(E.Message() == "Bitmap ist ungültig");
        return E.Message();
    } catch (const EFOpenError& E) {
        CrashUnless(E.Message() == "Datei " + File + " kann nicht geöffnet werden");
        return E.Message();
    }
    CrashUnless(!Picture.Image().isNull());
    return "loaded";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const std::string Good = [] {
        const std::string Name = (FuzzFolder() / "ledoff.bmp").string();
        QImage Led(3, 3, QImage::Format_RGB32);
        Led.fill(qRgb(10, 200, 10));
        CrashUnless(Led.save(QString::fromStdString(Name), "BMP"));
        return Name;
    }();
    const std::string File = (FuzzFolder() / "ledon.bmp").string();
    WriteFile(File, Data, Size);
    // A new picture each time: the file is rewritten faster than its
    // modification time may tick, and each input must be decoded.
    TPicture Picture;
    Picture.LoadFromFile(Good);
    const QImage Before = Picture.Image();
    const std::string First = Load(Picture, File);
    if (First != "loaded") CrashUnless(Picture.Image() == Before);
    const QImage After = Picture.Image();
    // Unchanged, the file is not decoded again, with the same outcome.
    CrashUnless(Load(Picture, File) == First);
    CrashUnless(Picture.Image() == After);
    return 0;
}
