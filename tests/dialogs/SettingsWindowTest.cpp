// The settings window driven like a user: focus changes, typing, "OK",
// "Abbruch", the title bar; checked against "Init.txt", the store, the
// control window's captions and the bytes the card received.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <sys/stat.h>
#include <unistd.h>

#include "DialogFixture.h"
#include "Forms.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"

using Lines = std::vector<std::string>;

namespace {

class SettingsWindowTest : public DialogTest {
protected:
    // Drains the card first, so later CardReceived calls count only bytes sent after the window
    // opens.
    void Open() {
        CardReceivedNow();
        Click(Form1->ButtonKonfiguration);
        ASSERT_TRUE(FormEinstellungen->isVisible());
        ASSERT_TRUE(FormEinstellungen->IsFocusedForm());
    }
};

TEST_F(SettingsWindowTest, OkRightAfterOpeningRewritesTheFileAndTheCardGetsZeroTwice) {
    // Enter works too because "OK" is the default button.
    for (const bool ByEnter : {true, false}) {
        SCOPED_TRACE(ByEnter ? "Enter" : "mouse click on OK");
        // The file mixes "\n", "\r" and "\r\n" endings, a lower-case key, a comment with a
        // non-ASCII byte, an empty line and a last line without a break; "OK" writes every line
        // with "\r\n", gives the key "Relais1" its capital and leaves the other lines' bytes as
        // they were.
        StartProgram("relais1=Pumpe\n; Kommentar \xff\r\nRelais2=Licht\rComPort=1\n\nRelais3=L\xfc" "fter");
        EXPECT_EQ(CardReceived(1), "0");
        Open();
        EXPECT_EQ(QApplication::focusWidget(), Field(1));
        EXPECT_EQ(Field(1)->text(), "Pumpe");
        EXPECT_EQ(Field(3)->text(), QString::fromUtf8("Lüfter"));
        // "ComPort=1" checks choice index 0.
        EXPECT_TRUE(Choice(0)->isChecked());
        // Filling the fields is no exit: the key keeps its letter case so far.
        EXPECT_EQ(StoreLines().front(), "relais1=Pumpe");
        EXPECT_EQ(CardReceivedNow(), "") << "the port closes while the settings window is active";

        if (ByEnter)
            PressKey(Qt::Key_Return);
        else
            Click(FormEinstellungen->ButtonOK);

        EXPECT_EQ(FileBytes(),
                  "Relais1=Pumpe\r\n; Kommentar \xff\r\nRelais2=Licht\r\nComPort=1\r\n\r\nRelais3=L\xfc" "fter\r\n");
        EXPECT_EQ(CardReceived(2), "00") << "ApplySettings, then the activation of the control window";
        EXPECT_FALSE(FormEinstellungen->isVisible());
        EXPECT_TRUE(Form1->IsFocusedForm());
        EXPECT_EQ(Form1->ButtonRelais3->text(), QString::fromUtf8("Lüfter"));
        // The message after << is built only when the expectation fails, so front() runs only on a
        // non-empty list.
        EXPECT_TRUE(Messages.empty()) << Messages.front().Text.toStdString();
        // A fresh program for the second way of pressing "OK".
        TearDown();
        SetUp();
    }
}

TEST_F(SettingsWindowTest, AbbruchKeepsTheEditsInTheStoreAndTheFileAsItWas) {
    const std::string Init = "Relais1=Pumpe\r\nRelais2=Licht\r\n";
    StartProgram(Init);
    Open();
    // Field 1 has the focus on opening, so it needs no click; Tab then moves to field 2.
    TypeInto(Field(1), "Heizung");
    PressKey(Qt::Key_Tab);
    TypeInto(Field(2), QString::fromUtf8("Lüfter"));
    Click(FormEinstellungen->ButtonAbbruch);

    // "Abbruch" keeps the edits in the store, the new value as Windows-1252 bytes since the file
    // was plain ASCII, but writes no file.
    EXPECT_EQ(StoreLines(), (Lines{"Relais1=Heizung", "Relais2=L\xfc" "fter"}));
    EXPECT_EQ(FileBytes(), Init);
    EXPECT_FALSE(FormEinstellungen->isVisible());
    EXPECT_TRUE(Form1->IsFocusedForm());
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Heizung");
    EXPECT_EQ(Form1->ButtonRelais2->text(), QString::fromUtf8("Lüfter"));
    // One "0" only: "Abbruch" does not run ApplySettings.
    EXPECT_EQ(CardReceived(1), "0") << "only the activation on the return";

    // A later "OK" writes them.
    Open();
    Click(FormEinstellungen->ButtonOK);
    // The edits kept in the store reach the file at the next "OK".
    EXPECT_EQ(FileBytes(), "Relais1=Heizung\r\nRelais2=L\xfc" "fter\r\n");
}

TEST_F(SettingsWindowTest, ClearingAFieldDeletesItsLine) {
    StartProgram("Relais1=Pumpe\r\nRelais2=Licht\r\nRelais3=\r\nRelais4=Tor\r\n");
    Open();
    // Tab moves to field 2; emptying it and leaving with Tab removes the whole "Relais2" line.
    PressKey(Qt::Key_Tab);
    TypeInto(Field(2), "");
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(StoreLines(), (Lines{"Relais1=Pumpe", "Relais3=", "Relais4=Tor"}));
    PressKey(Qt::Key_Tab);  // field 3 was shown empty: its line goes too
    EXPECT_EQ(StoreLines(), (Lines{"Relais1=Pumpe", "Relais4=Tor"}));
    Click(FormEinstellungen->ButtonOK);

    EXPECT_EQ(FileBytes(), "Relais1=Pumpe\r\nRelais4=Tor\r\n");
    // The relay 2 button shows an empty caption once its line is gone.
    EXPECT_EQ(Form1->ButtonRelais2->text(), "");
    EXPECT_EQ(Form1->ButtonRelais4->text(), "Tor");
}

TEST_F(SettingsWindowTest, TypedTextIsKeptHoweverTheWindowIsLeft) {
    enum Way { EnterOnOk, TitleBar, ClickIntoControlWindow };
    // The store and the control window's captions take the typed text in each of the three ways,
    // but only "OK" writes the file, and only the click into the control window leaves the
    // settings window open behind it.
    for (const Way How : {EnterOnOk, TitleBar, ClickIntoControlWindow}) {
        SCOPED_TRACE(int(How));
        StartProgram("Relais1=Pumpe\r\nRelais2=Licht\r\n");
        Open();
        PressKey(Qt::Key_Tab);
        TypeInto(Field(2), "Garage");
        switch (How) {
        // Key_Enter is the keypad's key, unlike the Return used in the other tests; here it too
        // presses "OK".
        case EnterOnOk: PressKey(Qt::Key_Enter); break;
        case TitleBar: FormEinstellungen->close(); break;
        case ClickIntoControlWindow: Click(Form1->Memo1); break;
        }
        Settle();
        EXPECT_EQ(StoreLines(), (Lines{"Relais1=Pumpe", "Relais2=Garage"}));
        EXPECT_EQ(FileBytes(), How == EnterOnOk ? "Relais1=Pumpe\r\nRelais2=Garage\r\n"
                                                : "Relais1=Pumpe\r\nRelais2=Licht\r\n");
        EXPECT_TRUE(Form1->IsFocusedForm());
        EXPECT_EQ(Form1->ButtonRelais2->text(), "Garage");
        EXPECT_EQ(FormEinstellungen->isVisible(), How == ClickIntoControlWindow);
        TearDown();
        SetUp();
    }
}

TEST_F(SettingsWindowTest, ShowingAgainBringsTheWindowToTheFrontAndRefillsTheFields) {
    StartProgram("Relais1=Pumpe\r\n");
    Open();
    TypeInto(Field(1), "Heizung");
    // "Konfiguration" again: the click first activates the control window.
    Click(Form1->ButtonKonfiguration);
    // The activation of the control window sends "0" and the caption typed into field 1 already
    // shows on the relay 1 button.
    EXPECT_EQ(CardReceived(1), "0");
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Heizung");
    EXPECT_TRUE(FormEinstellungen->IsFocusedForm());
    EXPECT_EQ(QApplication::activeWindow(), FormEinstellungen);
    EXPECT_EQ(QApplication::focusWidget(), Field(1)) << "the focus returns where it was";
    EXPECT_EQ(Field(1)->text(), "Heizung");

    // A store value that changed meanwhile shows at the next activation.
    SettingsList->PutValue("Relais5", "Neu");
    // Clicking Memo1 makes the settings window inactive and clicking field 3 activates it again,
    // which fills the fields from the store.
    Click(Form1->Memo1);
    Click(Field(3));
    EXPECT_EQ(Field(5)->text(), "Neu");
}

TEST_F(SettingsWindowTest, EscapeDoesNothing) {
    StartProgram("Relais1=Pumpe\r\n");
    Open();
    TypeInto(Field(1), "Heizung");
    PressKey(Qt::Key_Escape);
    EXPECT_TRUE(FormEinstellungen->isVisible());
    EXPECT_TRUE(FormEinstellungen->IsFocusedForm());
    // Escape neither closes the window nor writes the typed text into the store.
    EXPECT_EQ(StoreLines(), Lines{"Relais1=Pumpe"});
    EXPECT_EQ(Field(1)->text(), "Heizung");
}

TEST_F(SettingsWindowTest, PastedLineBreaksStayInsideTheOneLine) {
    StartProgram("Relais1=Pumpe\r\n");
    Open();
    TypeInto(Field(1), "");
    // A const char* reaching QString stops at the embedded "\0", so the clipboard holds
    // "Pumpe\r\nComPort=3\nx" without the "y".
    QApplication::clipboard()->setText("Pumpe\r\nComPort=3\nx\0y");
    PressKey(Qt::Key_V, Qt::ControlModifier);
    PressKey(Qt::Key_Tab);
    // "\r\n" and "\n" each become one space, so "ComPort=3" stays part of the caption and adds no
    // line of its own.
    EXPECT_EQ(StoreLines(), Lines{"Relais1=Pumpe ComPort=3 x"});
    EXPECT_EQ(Field(1)->text(), "Pumpe ComPort=3 x");
}

// Without "Init.txt" the settings window shows what the control window uses,
// and "OK" writes all of it.
TEST_F(SettingsWindowTest, WithoutInitTxtTheWindowShowsTheBuiltInSettingsAndOkWritesThemAll) {
    // The five built-in captions and port 1, each line ending in "\r\n".
    const std::string BuiltIn =
        "Relais1=Relais1\r\nRelais2=Relais2\r\nRelais3=Relais3\r\nRelais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n";
    struct Row {
        const char* Name;
        const char* Typed;  // into field 2; nullptr: nothing changed
        bool Cancel;        // "Abbruch" first, then open again and "OK"
        std::string Saved;
    };
    const Row Rows[] = {
        {"OK untouched", nullptr, false, BuiltIn},
        {"one field edited, OK", "Licht", false,
         "Relais1=Relais1\r\nRelais2=Licht\r\nRelais3=Relais3\r\nRelais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n"},
        {"one field edited, Abbruch, OK", "Licht", true,
         "Relais1=Relais1\r\nRelais2=Licht\r\nRelais3=Relais3\r\nRelais4=Relais4\r\nRelais5=Relais5\r\nComPort=1\r\n"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        // With nullopt no "Init.txt" exists, so the start shows exactly one message box, which is
        // then cleared.
        StartProgram(std::nullopt);
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, "Kann Datei Init.txt nicht öffnen");
        Messages.clear();
        EXPECT_EQ(CardReceived(1), "0") << "COM1";
        Open();
        for (int N = 1; N <= 5; ++N) EXPECT_EQ(Field(N)->text(), QString("Relais%1").arg(N));
        EXPECT_EQ(FormEinstellungen->RadioGroupComPortItemIndex(), 0) << "Com 1";

        if (R.Typed) {
            Click(Field(2));
            TypeInto(Field(2), R.Typed);
            PressKey(Qt::Key_Tab);
        }
        if (R.Cancel) {
            Click(FormEinstellungen->ButtonAbbruch);
            EXPECT_EQ(CardReceived(1), "0");
            // Only the row with both Cancel and a typed text reaches this, so R.Typed is never
            // null here.
            const QString Captions[] = {"Relais1", R.Typed, "Relais3", "Relais4", "Relais5"};
            const QPushButton* Buttons[] = {Form1->ButtonRelais1, Form1->ButtonRelais2, Form1->ButtonRelais3,
                                            Form1->ButtonRelais4, Form1->ButtonRelais5};
            for (int I = 0; I < 5; ++I) EXPECT_EQ(Buttons[I]->text(), Captions[I]) << "the others are kept";
            // "Abbruch" still writes no file.
            EXPECT_FALSE(QFile::exists("Init.txt"));
            Open();
            EXPECT_EQ(Field(2)->text(), R.Typed);
            EXPECT_EQ(Field(3)->text(), "Relais3");
        }
        // "OK" writes all six lines, even when nothing was changed.
        Click(FormEinstellungen->ButtonOK);
        EXPECT_EQ(FileBytes(), R.Saved);
        // ApplySettings and the activation of the control window each send one "0".
        EXPECT_EQ(CardReceived(2), "00");
        EXPECT_TRUE(Messages.empty());
        TearDown();
        SetUp();
    }
}

// A caption longer than a field holds (a damaged or hand-made file): "OK"
// with the field unchanged writes back the very bytes the file had.
TEST_F(SettingsWindowTest, AnUnchangedFieldWritesBackACaptionOfAnyLength) {
    std::string Long(2 * 1024 * 1024, 'x');
    // 2 MiB of "x" with every thousandth byte a letter that varies, so a shortened or shifted copy
    // differs from the original.
    for (size_t I = 0; I < Long.size(); I += 1000) Long[I] = char('a' + I % 26);
    Long += "\xe4";  // one Windows-1252 umlaut: the whole value reads as Windows-1252
    const std::string Init = "Relais1=" + Long + "\r\nRelais2=Licht\r\nComPort=1\r\n";
    StartProgram(Init);
    Open();
    ASSERT_EQ(QApplication::focusWidget(), Field(1));
    // The field holds only the first maxLength characters of the value.
    EXPECT_EQ(Field(1)->text().size(), Field(1)->maxLength()) << "the field holds the beginning";
    Click(FormEinstellungen->ButtonOK);  // field 1 is left for "OK", unchanged
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints the two sizes and not two 2 MiB
    // strings.
    EXPECT_TRUE(FileBytes() == Init) << "the file holds " << FileBytes().size() << " bytes, not " << Init.size();
    EXPECT_TRUE(Messages.empty());
}

TEST_F(SettingsWindowTest, ASaveFailureShowsAndLeavesTheWindowOpenWithTheStoreKept) {
    StartProgram("Relais1=Pumpe\r\n");
    EXPECT_EQ(CardReceived(1), "0");
    Open();
    TypeInto(Field(1), "Heizung");
    PressKey(Qt::Key_Tab);

    // A read-only file in a read-only folder makes the save fail.
    ASSERT_EQ(chmod("Init.txt", 0444), 0);
    ASSERT_EQ(chmod(Dir.c_str(), 0555), 0);
    // Root writes anyway: click "OK" as an ordinary user.
    const bool AsRoot = geteuid() == 0;
    if (AsRoot) {
        // A non-root effective user id for the click only; the id is set back to 0 right after it.
        ASSERT_EQ(seteuid(65534), 0);
    }
    Click(FormEinstellungen->ButtonOK);
    if (AsRoot) {
        ASSERT_EQ(seteuid(0), 0);
    }

    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].Error);
    EXPECT_EQ(Messages[0].Caption, "RS232-Relais-Velmora");
    EXPECT_EQ(Messages[0].Text, "Datei Init.txt kann nicht erstellt werden.");
    EXPECT_TRUE(FormEinstellungen->isVisible());
    EXPECT_TRUE(FormEinstellungen->IsFocusedForm());
    // The store keeps "Heizung", written when field 1 was left with Tab, while the file, the relay
    // 1 caption and the card are untouched.
    EXPECT_EQ(StoreLines(), Lines{"Relais1=Heizung"});
    EXPECT_EQ(FileBytes(), "Relais1=Pumpe\r\n");
    EXPECT_EQ(CardReceivedNow(), "") << "ApplySettings must not run";
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Pumpe");

    // Once the file can be written, the same "OK" succeeds. (A read-only
    // Init.txt stays refused for an ordinary user even in a writable folder.)
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod("Init.txt", 0644), 0);
    // The window stayed open, so its same "OK" button is clicked again.
    Click(FormEinstellungen->ButtonOK);
    EXPECT_EQ(FileBytes(), "Relais1=Heizung\r\n");
    EXPECT_EQ(CardReceived(2), "00");
    EXPECT_FALSE(FormEinstellungen->isVisible());
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Heizung");
}

// "Init.txt" that stopped being a regular file (a FIFO, a link to one):
// "OK" writes nothing anywhere, hangs on nothing and leaves the window open.
TEST_F(SettingsWindowTest, OkRefusesAnInitTxtThatIsNoRegularFile) {
    StartProgram("Relais1=Pumpe\r\n");
    Open();
    // "Init.txt" is removed while the window is open; "card.fifo" serves as the link target in the
    // second pass.
    ASSERT_EQ(unlink("Init.txt"), 0);
    ASSERT_EQ(mkfifo("card.fifo", 0666), 0);
    for (const bool ThroughLink : {false, true}) {
        SCOPED_TRACE(ThroughLink ? "a link to a FIFO" : "a FIFO");
        // Its result is not checked: in the first pass the file is already gone.
        unlink("Init.txt");
        if (ThroughLink) {
            ASSERT_EQ(symlink("card.fifo", "Init.txt"), 0);
        } else {
            ASSERT_EQ(mkfifo("Init.txt", 0666), 0);
        }
        Messages.clear();
        Click(FormEinstellungen->ButtonOK);
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, "Datei Init.txt kann nicht erstellt werden.");
        EXPECT_TRUE(FormEinstellungen->isVisible());
        struct stat St {};
        // stat follows the link, so in both passes "Init.txt" still resolves to a FIFO, showing
        // that the save did not replace it.
        ASSERT_EQ(stat("Init.txt", &St), 0);
        EXPECT_TRUE(S_ISFIFO(St.st_mode));
        EXPECT_EQ(CardReceivedNow(), "") << "ApplySettings must not run";
    }
}

TEST_F(SettingsWindowTest, AFailingApplySettingsShowsAfterTheSaveAndLeavesTheWindowOpen) {
    StartProgram("Relais1=Pumpe\r\nComPort=1\r\n");
    Open();
    // Choice index 2 stands for COM3.
    Click(Choice(2));  // COM3: no such device here
    Click(FormEinstellungen->ButtonOK);

    // The file is saved with "ComPort=3" first; the failure of ApplySettings shows afterwards as
    // the only message, and the window stays open.
    EXPECT_EQ(FileBytes(), "Relais1=Pumpe\r\nComPort=3\r\n");
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].Text.startsWith("Unable to open com port: ")) << Messages[0].Text.toStdString();
    EXPECT_TRUE(FormEinstellungen->isVisible());
    EXPECT_TRUE(FormEinstellungen->IsFocusedForm());
}

}  // namespace
