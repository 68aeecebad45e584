// Windows kept on their screen, and the platform chosen on a Wayland session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Screens.h"

TEST(Screens, AWindowThatDoesNotFitIsMovedByTheLeastDistance) {
    const QRect Screen(0, 0, 640, 400);
    const struct {
        QRect Outer;
        QPoint Expected;
    } Rows[] = {
        {{249, 155, 432, 329}, {208, 71}},   // the control window at scale 2 on 1280 x 800
        {{249, 155, 300, 200}, {249, 155}},  // fits: stays
        {{0, 0, 640, 400}, {0, 0}},          // exactly the screen
        {{-50, -20, 100, 100}, {0, 0}},      // off the top-left
        {{600, 380, 100, 100}, {540, 300}},  // off the bottom-right
        {{100, 100, 800, 500}, {0, 0}},      // larger than the screen: top-left inside
    };
    for (const auto& Row : Rows)
        EXPECT_EQ(FitOnScreen(Row.Outer, Screen), Row.Expected)
            << Row.Outer.x() << "," << Row.Outer.y() << " " << Row.Outer.width() << "x" << Row.Outer.height();
    // A second screen to the right, below a panel.
    EXPECT_EQ(FitOnScreen({1800, 900, 432, 329}, QRect(1280, 30, 1024, 738)), QPoint(1800, 439));
}

TEST(Screens, XWaylandIsPreferredOnlyWhenThereAndNothingWasChosen) {
    const struct {
        const char* Platform;
        const char* Wayland;
        const char* Display;
        std::string Expected;  // "(unset)" when left unset
    } Rows[] = {
        {nullptr, "wayland-0", ":0", "xcb;wayland"},
        {nullptr, "wayland-0", nullptr, "(unset)"},
        {nullptr, "wayland-0", "", "(unset)"},
        {nullptr, nullptr, ":0", "(unset)"},
        {"wayland", "wayland-0", ":0", "wayland"},
        {"offscreen", nullptr, nullptr, "offscreen"},
    };
    const auto Put = [](const char* Name, const char* Value) {
        if (Value) setenv(Name, Value, 1); else unsetenv(Name);
    };
    const char* Before = std::getenv("QT_QPA_PLATFORM");
    const std::string Saved = Before ? Before : "";
    const bool WasSet = Before != nullptr;
    for (const auto& Row : Rows) {
        Put("QT_QPA_PLATFORM", Row.Platform);
        Put("WAYLAND_DISPLAY", Row.Wayland);
        Put("DISPLAY", Row.Display);
        PreferXWayland();
        const char* Chosen = std::getenv("QT_QPA_PLATFORM");
        EXPECT_EQ(Chosen ? Chosen : "(unset)", Row.Expected)
            << (Row.Wayland ? Row.Wayland : "-") << " " << (Row.Display ? Row.Display : "-");
    }
    Put("QT_QPA_PLATFORM", WasSet ? Saved.c_str() : nullptr);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
}
