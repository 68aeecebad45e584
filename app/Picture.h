// Pictures of the indicators: a load buffer that reads Windows bitmap files,
// and the layout's own unlit LED.
#pragma once

#include <QImage>
#include <string>

#include "comms/Comms.h"

// "Bitmap ist ungültig": the file is not a Windows bitmap.
class EInvalidGraphic : public Exception { using Exception::Exception; };

class TPicture {
public:
    // Reads FileName (relative names against the working directory). Fails
    // with "Datei <name> kann nicht geöffnet werden" or "Bitmap ist ungültig";
    // a failed load keeps the picture held before.
    void LoadFromFile(const std::string& FileName);
    const QImage& Image() const { return FImage; }

private:
    QImage FImage;
};

// The layout's starting picture: a grey, unlit LED of 15 x 15 pixels, 8 bits
// per pixel with a grey palette, on the window grey 192, 192, 192.
QImage LayoutLedOff();
