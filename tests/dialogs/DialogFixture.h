// The program's three windows on the offscreen platform, with a real
// "Init.txt" in a temporary working directory and a pseudo-terminal as the
// relay card on COM1.
#pragma once

#include <gtest/gtest.h>

#include <QString>

class QLineEdit;
class QRadioButton;
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;
class TApplication;

struct ShownMessage {
    bool Error;
    QString Caption;
    QString Text;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes "Init.txt" (none for nullopt), creates the windows in the
    // program's order, loads the settings and shows the control window.
    void StartProgram(const std::optional<std::string>& InitText);

    std::string FileBytes() const;
    std::vector<std::string> StoreLines() const;

    // Processes events until Condition holds (bounded); false on time-out.
    static bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs = 5000);
    // Waits until the focused form's window is the active one, so that key
    // presses reach it.
    static void Settle();

    // Waits until the card has received Count bytes more and returns all it
    // received since the last call.
    std::string CardReceived(size_t Count);
    // What has arrived at the card so far, without waiting.
    std::string CardReceivedNow();

    // The settings window's fields 1..5 and port choices 0..3.
    static QLineEdit* Field(int Number);
    static QRadioButton* Choice(int Index);

    // A user's actions.
    static void PressKey(int Key, int Modifiers = 0);
    static void Click(QWidget* Control);
    static void TypeInto(QWidget* Field, const QString& Text);  // replaces the text

    std::vector<ShownMessage> Messages;
    std::string Dir;

private:
    void CloseCard();

    TApplication* App = nullptr;
    std::string OldDir;
    int Master = -1;
    int Slave = -1;
    std::string CardBuffer;
};

std::string CaptionBytes(const QString& Text);
