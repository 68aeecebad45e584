// The program's three windows on the offscreen platform, with a real
// "Init.txt" in a temporary working directory and a pseudo-terminal as the
// relay card on COM1: the program's fixture, plus a user's actions on the
// settings and information windows.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ProgramFixture.h"

class QLineEdit;
class QRadioButton;
class QWidget;

struct ShownMessage {
    bool Error;
    QString Caption;
    QString Text;
};

class DialogTest : public ProgramTest {
protected:
    void SetUp() override;
    // Plain 15 x 15 LEDs of the test's own.
    void PutLedPictures() override;

    // Starts the program as Start() does and waits until its window is active.
    void StartProgram(const std::optional<std::string>& InitText);

    std::string FileBytes() const;
    std::vector<std::string> StoreLines() const;

    // Processes events (and deferred deletes) until Condition holds, bounded;
    // false on time-out.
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

    // The message boxes shown so far.
    std::vector<ShownMessage> Messages;
};

std::string CaptionBytes(const QString& Text);
