// How the windows meet the screens they are shown on.
#pragma once

#include <QRect>

// On a Wayland session with XWayland (DISPLAY set), the windows go through
// XWayland: only X11 lets a program place its windows and hand the focus
// between them as this program does. Native Wayland remains the fallback.
// A platform the user chose (QT_QPA_PLATFORM, -platform) is left alone.
void PreferXWayland();

// Where a window whose outer rectangle is Outer goes so that all of it lies
// in Available (the screen without panels): unchanged when it fits, else
// moved by the least distance; a window larger than Available keeps its
// top-left corner (title bar) inside.
QPoint FitOnScreen(const QRect& Outer, const QRect& Available);
