// Pictures of the indicators: a load buffer that reads Windows bitmap files,
// and the layout's own unlit LED.
#pragma once

#include <QImage>
#include <cstdint>
#include <map>
#include <string>

#include "Exceptions.h"

// "Bitmap ist ungültig": the file is not a Windows bitmap.
class EInvalidGraphic : public Exception {
    using Exception::Exception;
};

// Bounds far beyond any plausible indicator picture (the indicators are
// 17 x 17 pixels): a larger file, or a bitmap declaring more pixels, is
// refused as invalid without being read whole or decoded. 16 million pixels
// decode to at most 64 MB.
constexpr long long MaxPictureFileSize = 64LL << 20;
constexpr long long MaxPicturePixels = 16'000'000;

// What tells one state of a file from another: the file (device and inode,
// on Windows volume and file index), its size and its modification time.
struct TPictureFileKey {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    long long Size = 0;
    long long MtimeSec = 0;
    long MtimeNsec = 0;
    bool operator==(const TPictureFileKey&) const = default;
};

class TPicture {
public:
    // Reads FileName (relative names against the working directory). Only a
    // regular file is opened, and without blocking: anything else (FIFO,
    // device, directory, a link to one) fails with "Datei <name> kann nicht
    // geöffnet werden"; a file that is no bitmap, or beyond the bounds
    // above, with "Bitmap ist ungültig". A failed load keeps the picture held
    // before.
    //
    // The last decoded picture of each file name is kept; the file is
    // decoded again only when it is another file or has changed (device,
    // inode, size, modification time to the nanosecond). The file is still
    // opened every time, so a file that went away, turned unreadable or was
    // replaced fails or loads exactly as on the first load.
    void LoadFromFile(const std::string& FileName);
    const QImage& Image() const { return FImage; }

    // Image() drawn at Size, as an indicator shows it. Scaling a large
    // picture takes long (16 million pixels of 8 bits: some 300 ms), so the
    // scaled one is kept with the decoded one: a click scales nothing.
    const QImage& Scaled(QSize Size);

private:
    struct TDecoded {
        TPictureFileKey Key;
        QImage Image;
        QImage Scaled;  // null until asked for
    };
    QImage FImage;
    QImage FScaled;
    std::map<std::string, TDecoded> FDecoded;
};

// Picture drawn at Size, smoothly, filling it (the indicators' drawing).
QImage ScaledPicture(const QImage& Picture, QSize Size);

// The layout's starting picture: a grey, unlit LED of 15 x 15 pixels, 8 bits
// per pixel with a grey palette, on the window grey 192, 192, 192.
QImage LayoutLedOff();
