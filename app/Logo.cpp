#include "Logo.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int LogoWidth = 121;
constexpr int LogoHeight = 73;

void DrawConnector(QPainter& P) {
    // A nine-pin plug on the left edge: the shell, then two rows of pins.
    QPainterPath Shell;
    Shell.moveTo(2, 18);
    Shell.lineTo(14, 21);
    Shell.lineTo(14, 52);
    Shell.lineTo(2, 55);
    Shell.closeSubpath();
    P.setPen(QColor(70, 70, 70));
    P.setBrush(QColor(170, 170, 175));
    P.drawPath(Shell);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(200, 160, 40));
    for (int I = 0; I < 5; ++I) P.drawRect(6, 24 + I * 6, 2, 2);
    for (int I = 0; I < 4; ++I) P.drawRect(10, 27 + I * 6, 2, 2);
}

void DrawRelay(QPainter& P, int Left, int Number) {
    // A sealed relay block with its number, and its screw terminal below.
    P.setPen(QColor(10, 20, 60));
    P.setBrush(QColor(40, 70, 160));
    P.drawRect(Left, 14, 16, 26);
    P.setPen(QColor(230, 230, 240));
    P.drawLine(Left + 3, 18, Left + 12, 18);
    QFont F = P.font();
    F.setPixelSize(10);
    F.setBold(true);
    P.setFont(F);
    P.drawText(QRect(Left, 22, 17, 16), Qt::AlignCenter, QString::number(Number));
    P.setPen(QColor(20, 60, 20));
    P.setBrush(QColor(40, 150, 60));
    P.drawRect(Left + 1, 55, 14, 9);
    P.setBrush(QColor(190, 190, 190));
    P.drawEllipse(Left + 2, 57, 4, 4);
    P.drawEllipse(Left + 9, 57, 4, 4);
}

}  // namespace

void PaintRelayCard(QPainter& P) {
    // The board with its mounting holes.
    P.setPen(QColor(0, 70, 20));
    P.setBrush(QColor(0, 128, 40));
    P.drawRoundedRect(QRect(8, 6, 110, 63), 4, 4);
    P.setPen(QColor(0, 70, 20));
    P.setBrush(QColor(192, 192, 192));
    for (const QPoint& Hole : {QPoint(13, 11), QPoint(113, 11), QPoint(13, 64), QPoint(113, 64)})
        P.drawEllipse(Hole, 2, 2);

    // One copper track from the plug to each relay. Relays further right take
    // lower lanes and tracks turn down further left, so no two tracks cross.
    P.setPen(QPen(QColor(200, 150, 60), 1));
    for (int I = 0; I < 5; ++I) {
        const int PinY = 24 + 4 * I, Turn = 26 - 2 * I, Lane = 43 + 2 * I, Riser = 36 + 18 * I;
        P.drawLine(14, PinY, Turn, PinY);
        P.drawLine(Turn, PinY, Turn, Lane);
        P.drawLine(Turn, Lane, Riser, Lane);
        P.drawLine(Riser, Lane, Riser, 40);
    }
    DrawConnector(P);
    for (int I = 0; I < 5; ++I) DrawRelay(P, 28 + I * 18, I + 1);

    // The card's power LED.
    P.setPen(QColor(90, 0, 0));
    P.setBrush(QColor(230, 30, 30));
    P.drawEllipse(QPoint(21, 61), 2, 2);
}

QImage RelayCardLogo() {
    QImage Canvas(LogoWidth, LogoHeight, QImage::Format_RGB32);
    Canvas.fill(QColor(192, 192, 192));
    QPainter P(&Canvas);
    PaintRelayCard(P);
    P.end();
    return Canvas.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}
