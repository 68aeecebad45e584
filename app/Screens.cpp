/*
 * Prefers XWayland under Wayland and clamps a window's rectangle into a screen's available area.
 */
#include "Screens.h"

#include <QtGlobal>
#include <algorithm>

void PreferXWayland() {
    const auto Set = [](const char* Name) { return !qEnvironmentVariableIsEmpty(Name); };
    // Fallback list: should XWayland fail to answer, Qt tries Wayland.
    if (!Set("QT_QPA_PLATFORM") && Set("WAYLAND_DISPLAY") && Set("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb;wayland");
}

QPoint FitOnScreen(const QRect& Outer, const QRect& Available) {
    // right() is inclusive, hence +1: left 1800, width 300 on 0..1919 gives 1620; a wider window
    // lands at Available's left.
    const int Left = std::max(Available.left(), std::min(Outer.left(), Available.right() + 1 - Outer.width()));
    const int Top = std::max(Available.top(), std::min(Outer.top(), Available.bottom() + 1 - Outer.height()));
    return {Left, Top};
}
