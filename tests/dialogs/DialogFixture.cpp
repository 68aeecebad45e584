/*
 * Turns a user's actions into Qt test events and waits for the program to settle after each one.
 * SetUp routes every shown message box into Messages. Click and StartProgram end with Settle,
 * which waits until the focused form's window is active, so that PressKey, which sends to
 * whichever widget has the focus, reaches the intended window. Card output is read through Card,
 * either at once or by waiting for a given number of bytes. Field and Choice map the settings
 * window's field numbers and port choices to its controls.
 */
#include "DialogFixture.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QWidget>

#include <fstream>
#include <sstream>
#include <utility>

#include "Forms.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

// Captions are compared as UTF-8 bytes, so a failing comparison prints as a std::string.
std::string CaptionBytes(const QString& Text) { return Text.toUtf8().toStdString(); }

void DialogTest::SetUp() {
    ProgramTest::SetUp();
    // After a fatal failure in the base SetUp no box hook is installed.
    if (HasFatalFailure()) return;
    // Each box is recorded with whether it was an error, its caption and its text, so tests can
    // check both that none appeared and exactly what appeared.
    Boxes->OnShow = [this](const ShownBox& Box) {
        Messages.push_back({Box.Kind == TMessageKind::Error, Box.Caption, Box.Text});
    };
}

void DialogTest::PutLedPictures() {
    // The indicator pictures the control window loads on every reset.
    for (const auto& [Name, Colour] : {std::pair{"ledon.bmp", Qt::red}, std::pair{"ledoff.bmp", Qt::darkGray}}) {
        QImage Led(15, 15, QImage::Format_RGB32);
        Led.fill(Colour);
        // The pictures go into the working directory; the ASSERT stops at the first one that
        // cannot be saved.
        ASSERT_TRUE(Led.save(Name, "BMP"));
    }
}

void DialogTest::StartProgram(const std::optional<std::string>& InitText) {
    Start(InitText);
    Settle();
}

std::string DialogTest::FileBytes() const {
    // Binary mode keeps "\r\n" and every encoding byte exactly as written.
    std::ifstream In("Init.txt", std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

std::vector<std::string> DialogTest::StoreLines() const {
    // With no store an empty list.
    return SettingsList ? SettingsList->Lines() : std::vector<std::string>{};
}

bool DialogTest::WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
    return QTest::qWaitFor(Condition, TimeoutMs);
}

void DialogTest::Settle() {
    WaitFor([] {
        // Returns false after the default 5000 ms without failing the test; the processEvents
        // afterwards still runs whatever is queued.
        TForm* Focused = Application->FocusedForm();
        return Focused && QApplication::activeWindow() == Focused;
    });
    QCoreApplication::processEvents();
}

std::string DialogTest::CardReceivedNow() { return Card->ReadNow(); }

std::string DialogTest::CardReceived(size_t Count) {
    std::string Got;
    // Each read returns only what arrived since the previous one, so the reads are appended; on
    // time-out the shorter string comes back and the caller's EXPECT shows it.
    WaitFor([&] {
        Got += CardReceivedNow();
        return Got.size() >= Count;
    });
    // A last read takes in bytes that arrived after Count was reached: with Count 1 and "00"
    // already sent, "00" is returned.
    return Got + CardReceivedNow();
}

QLineEdit* DialogTest::Field(int Number) {
    QLineEdit* Fields[] = {FormEinstellungen->EditButtonTextRelais1, FormEinstellungen->EditButtonTextRelais2,
                           FormEinstellungen->EditButtonTextRelais3, FormEinstellungen->EditButtonTextRelais4,
                           FormEinstellungen->EditButtonTextRelais5};
    // Numbers count from 1, so field 1 is index 0.
    return Fields[Number - 1];
}

QRadioButton* DialogTest::Choice(int Index) { return FormEinstellungen->RadioGroupComPortItems[size_t(Index)]; }

void DialogTest::PressKey(int Key, int Modifiers) {
    QWidget* Target = QApplication::focusWidget();
    // The ASSERT returns from PressKey, so no key is sent when nothing has the focus.
    ASSERT_NE(Target, nullptr) << "no control has the focus";
    QTest::keyClick(Target, Qt::Key(Key), Qt::KeyboardModifiers(Modifiers));
    QCoreApplication::processEvents();
}

void DialogTest::Click(QWidget* Control) {
    QTest::mouseClick(Control, Qt::LeftButton, Qt::NoModifier, Control->rect().center());
    QCoreApplication::processEvents();
    // Processing events and then Settle finishes any focus or activation change the click causes
    // before the caller checks.
    Settle();
}

void DialogTest::TypeInto(QWidget* Field, const QString& Text) {
    // Ctrl+A and Delete empty the field first, so the text replaces what was there; an empty Text
    // only clears the field.
    QTest::keyClick(Field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Field, Qt::Key_Delete);
    // Key presses carrying each character, as a keyboard layout would send
    // them (QTest's own typing knows only ASCII).
    for (QChar C : Text) {
        // Key_unknown with the character as the event's text lets the line edit insert characters
        // such as "ü" or "€".
        QTest::sendKeyEvent(QTest::Press, Field, Qt::Key_unknown, QString(C), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, Field, Qt::Key_unknown, QString(C), Qt::NoModifier);
    }
}
