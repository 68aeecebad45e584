// The information window's picture: a sketch of the relay card.
#pragma once

#include <QImage>

// 121 x 73 pixels, 8 bits per pixel with a palette.
QImage RelayCardLogo();
