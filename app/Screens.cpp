#include "Screens.h"

#include <algorithm>
#include <cstdlib>

void PreferXWayland() {
    const auto Set = [](const char* Name) {
        const char* Value = std::getenv(Name);
        return Value && *Value;
    };
    // Fallback list: should XWayland fail to answer, Qt tries Wayland.
    if (!Set("QT_QPA_PLATFORM") && Set("WAYLAND_DISPLAY") && Set("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "xcb;wayland", 1);
}

QPoint FitOnScreen(const QRect& Outer, const QRect& Available) {
    const int Left = std::max(Available.left(), std::min(Outer.left(), Available.right() + 1 - Outer.width()));
    const int Top = std::max(Available.top(), std::min(Outer.top(), Available.bottom() + 1 - Outer.height()));
    return {Left, Top};
}
