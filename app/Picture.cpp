#include "Picture.h"

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "SettingsStore.h"

namespace {

std::string ReadWholeFile(const std::string& FileName) {
    std::unique_ptr<FILE, int (*)(FILE*)> File(std::fopen(FileName.c_str(), "rb"), &std::fclose);
    if (!File) throw EFOpenError("Datei " + FileName + " kann nicht geöffnet werden");
    std::string Bytes;
    char Buffer[65536];
    size_t N;
    while ((N = std::fread(Buffer, 1, sizeof Buffer, File.get())) > 0) Bytes.append(Buffer, N);
    // A directory opens but does not read; that is no file to open either.
    if (std::ferror(File.get())) throw EFOpenError("Datei " + FileName + " kann nicht geöffnet werden");
    return Bytes;
}

}  // namespace

void TPicture::LoadFromFile(const std::string& FileName) {
    const std::string Bytes = ReadWholeFile(FileName);
    if (Bytes.size() < 2 || Bytes[0] != 'B' || Bytes[1] != 'M') throw EInvalidGraphic("Bitmap ist ungültig");
    QImage Decoded;
    if (!Decoded.loadFromData(QByteArray::fromRawData(Bytes.data(), qsizetype(Bytes.size())), "BMP"))
        throw EInvalidGraphic("Bitmap ist ungültig");
    // The raw data goes with Bytes; keep a deep copy.
    FImage = Decoded.copy();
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
            if (R > 6.0) Grey = 20 + int((R - 6.0) * 60);
            else {
                const double Light = std::hypot(X - (C - 2.5), Y - (C - 2.5));
                Grey = std::clamp(int(234 - Light * 20), 96, 234);
            }
            Led.setPixel(X, Y, uint(std::clamp(Grey, 20, 234)));
        }
    return Led;
}
