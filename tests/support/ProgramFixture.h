// The program as main() builds it, in a temporary working directory with the
// indicator bitmaps, and a pseudo-terminal as the card on COM1. Message boxes
// are recorded, not shown.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <memory>
#include <optional>
#include <string>

#include "ProgramTestSupport.h"

class QLabel;
class QWidget;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes "Init.txt" (none for nullopt), creates the windows in the
    // program's order, loads the settings and shows the control window.
    void Start(const std::optional<std::string>& InitText = DefaultInit());
    static std::string DefaultInit();

    // Puts "ledon.bmp" and "ledoff.bmp" into the working directory during
    // SetUp: copies of the example ones unless a fixture wants its own.
    virtual void PutLedPictures();

    void WriteFile(const std::string& Name, const std::string& Bytes) const;
    bool FileExists(const std::string& Name) const;

    // What an indicator would show after LedPicture held File (a bitmap of
    // the working directory), and what it shows now.
    static QImage IndicatorPicture(const QImage& Source);
    static QImage Shown(const QLabel* Indicator);
    QImage Expected(const std::string& File) const;

    static void Click(QWidget* Control);
    // Sets the focus inside the program's active window, as the user would.
    static void FocusOn(QWidget* Control);

    std::unique_ptr<BoxRecorder> Boxes;
    std::unique_ptr<PtyCard> Card;
    std::string Dir;

private:
    std::string OldDir;
    std::unique_ptr<TApplication> App;
};
