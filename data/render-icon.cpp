// Draws the program's icon, the relay card of the information window, as a
// square PNG of the given size with a transparent background. Run at build
// time: render-icon SIZE FILE.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

#include "Logo.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render-icon SIZE FILE\n");
        return 2;
    }
    const int Size = std::atoi(argv[1]);
    if (Size < 8 || Size > 1024) {
        std::fprintf(stderr, "render-icon: size %s is not from 8 to 1024\n", argv[1]);
        return 2;
    }
    QGuiApplication App(argc, argv);  // the card's digits need the font system

    QImage Icon(Size, Size, QImage::Format_ARGB32_Premultiplied);
    Icon.fill(Qt::transparent);
    QPainter P(&Icon);
    P.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // The card is 121 x 73; it spans the width and sits in the middle.
    const double Scale = Size / 121.0;
    P.translate(0, (Size - 73 * Scale) / 2);
    P.scale(Scale, Scale);
    PaintRelayCard(P);
    P.end();
    if (!Icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "render-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
