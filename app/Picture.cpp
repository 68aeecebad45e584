#include "Picture.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "PictureFile.h"
#include "SettingsStore.h"

namespace {

uint32_t Le32(const char* P) {
    const auto* U = reinterpret_cast<const unsigned char*>(P);
    return uint32_t(U[0]) | uint32_t(U[1]) << 8 | uint32_t(U[2]) << 16 | uint32_t(U[3]) << 24;
}

// The pixel count the header declares; -1 when the header is too short to
// tell (the decoder then refuses it). The file header is 14 bytes, then the
// info header's size: 12 for the old core header with 16-bit sides, more
// for the later ones with 32-bit signed sides (a negative height is a
// top-down picture).
long long DeclaredPixels(const char* Header, size_t Size) {
    if (Size < 18) return -1;
    const uint32_t InfoSize = Le32(Header + 14);
    if (InfoSize == 12) {
        if (Size < 22) return -1;
        const auto* U = reinterpret_cast<const unsigned char*>(Header);
        return (long long)(U[18] | U[19] << 8) * (long long)(U[20] | U[21] << 8);
    }
    if (Size < 26) return -1;
    const long long Width = std::llabs((long long)int32_t(Le32(Header + 18)));
    const long long Height = std::llabs((long long)int32_t(Le32(Header + 22)));
    return Width * Height;
}

}  // namespace

void TPicture::LoadFromFile(const std::string& FileName) {
    const std::string OpenError = "Datei " + FileName + " kann nicht geöffnet werden";
    TPictureFile File;
    if (!File.Open(FileName)) throw EFOpenError(OpenError);
    const TPictureFileKey& Key = File.Key();
    if (const auto Hit = FDecoded.find(FileName); Hit != FDecoded.end() && Hit->second.Key == Key) {
        FImage = Hit->second.Image;
        FScaled = Hit->second.Scaled;
        return;
    }

    if (Key.Size > MaxPictureFileSize) throw EInvalidGraphic("Bitmap ist ungültig");
    // One byte more than the size told: a file that grew meanwhile is read
    // no further than the bound either.
    const size_t Want = size_t(std::min(Key.Size, MaxPictureFileSize) + 1);
    // The header first: a declared size beyond the bound is refused before
    // the rest is read.
    constexpr size_t HeaderSize = 64;
    std::string Bytes(std::min(Want, HeaderSize), '\0');
    size_t Got = 0;
    if (!File.Read(Bytes.data(), Bytes.size(), Got)) throw EFOpenError(OpenError);
    const bool AtEnd = Got < Bytes.size();
    Bytes.resize(Got);
    if (Bytes.size() < 2 || Bytes[0] != 'B' || Bytes[1] != 'M') throw EInvalidGraphic("Bitmap ist ungültig");
    if (DeclaredPixels(Bytes.data(), Bytes.size()) > MaxPicturePixels) throw EInvalidGraphic("Bitmap ist ungültig");
    if (!AtEnd) {
        const size_t Head = Bytes.size();
        Bytes.resize(Want);
        size_t More = 0;
        if (!File.Read(Bytes.data() + Head, Want - Head, More)) throw EFOpenError(OpenError);
        Bytes.resize(Head + More);
    }
    if ((long long)Bytes.size() > MaxPictureFileSize) throw EInvalidGraphic("Bitmap ist ungültig");

    QImage Decoded;
    if (!Decoded.loadFromData(QByteArray::fromRawData(Bytes.data(), qsizetype(Bytes.size())), "BMP"))
        throw EInvalidGraphic("Bitmap ist ungültig");
    // The decoder writes its own pixels; nothing refers to Bytes.
    FImage = Decoded;
    FScaled = QImage();
    // Two names are in use; a bound all the same, should that ever change.
    if (FDecoded.size() >= 8 && !FDecoded.count(FileName)) FDecoded.clear();
    FDecoded[FileName] = TDecoded{Key, FImage, QImage()};
}

const QImage& TPicture::Scaled(QSize Size) {
    if (FScaled.isNull() || FScaled.size() != Size) {
        FScaled = ScaledPicture(FImage, Size);
        // Kept with the decoded picture it was made from (the same pixels).
        for (auto& [Name, Entry] : FDecoded)
            if (Entry.Image.cacheKey() == FImage.cacheKey()) Entry.Scaled = FScaled;
    }
    return FScaled;
}

QImage ScaledPicture(const QImage& Picture, QSize Size) {
    return Picture.scaled(Size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage LayoutLedOff() {
    constexpr int Size = 15;
    QImage Led(Size, Size, QImage::Format_Indexed8);
    QList<QRgb> Palette;
    for (int G = 0; G < 256; ++G) Palette.append(qRgb(G, G, G));
    Led.setColorTable(Palette);
    Led.fill(192);
    // A dark rim, a mid-grey body lit from the upper left, one bright spot.
    const double C = (Size - 1) / 2.0;
    for (int Y = 0; Y < Size; ++Y)
        for (int X = 0; X < Size; ++X) {
            const double R = std::hypot(X - C, Y - C);
            int Grey;
            if (R > 7.0) continue;
            if (R > 6.0)
                Grey = 20 + int((R - 6.0) * 60);
            else {
                const double Light = std::hypot(X - (C - 2.5), Y - (C - 2.5));
                Grey = std::clamp(int(234 - Light * 20), 96, 234);
            }
            Led.setPixel(X, Y, uint(std::clamp(Grey, 20, 234)));
        }
    return Led;
}
