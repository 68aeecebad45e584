// The information window's picture: a sketch of the relay card.
#pragma once

#include <QImage>

class QPainter;

// Draws the card into the 121 x 73 box at the painter's origin, on whatever
// background is there; the program's icons are drawn from it at any size.
void PaintRelayCard(QPainter& P);

// 121 x 73 pixels, 8 bits per pixel with a palette.
QImage RelayCardLogo();
