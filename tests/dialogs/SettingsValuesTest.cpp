// What the settings window reads from and writes into the store: the port
// choice and the bytes of the captions.
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "DialogFixture.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"

using Lines = std::vector<std::string>;

namespace {

class SettingsValuesTest : public DialogTest {
protected:
    // Opens the settings window from the control window and requires it to be the focused form.
    void Open() {
        Click(Form1->ButtonKonfiguration);
        ASSERT_TRUE(FormEinstellungen->IsFocusedForm());
    }
    // Tab from the first field to the port group.
    void TabIntoGroup() {
        // Field 5 is the last field before the port group, so the one Tab below enters the group.
        Click(Field(5));
        PressKey(Qt::Key_Tab);
    }
};

TEST_F(SettingsValuesTest, ThePortLineSelectsAChoiceAndLeavingTheGroupWritesIt) {
    struct Row {
        // Line is the whole "ComPort" line written into the file, Selected the expected choice
        // index or -1 for none, and StoredAfterLeaving the store line expected after the group is
        // left.
        const char* Line;  // nullptr: no "ComPort" line
        int Selected;
        const char* StoredAfterLeaving;
    };
    // Only a key matching "ComPort" in any letter case, directly followed by "=" and a single
    // digit 1 to 4, selects a choice, and then the line is stored back as "ComPort=" plus the
    // index plus 1; "5", "01", " 1", an empty value or a space before "=" select nothing, and the
    // line is kept as it was.
    const Row Rows[] = {
        {"ComPort=4", 3, "ComPort=4"}, {"comport=2", 1, "ComPort=2"}, {"ComPort=1", 0, "ComPort=1"},
        {"ComPort=5", -1, "ComPort=5"}, {"ComPort=01", -1, "ComPort=01"}, {"ComPort= 1", -1, "ComPort= 1"},
        {"ComPort=", -1, "ComPort="},    {"ComPort =3", -1, "ComPort =3"}, {nullptr, -1, nullptr},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Line ? R.Line : "no ComPort line");
        // The "Relais1" line is always present, so the expected store always starts with it.
        StartProgram(std::string("Relais1=Pumpe\r\n") + (R.Line ? std::string(R.Line) + "\r\n" : ""));
        Open();
        EXPECT_EQ(FormEinstellungen->RadioGroupComPortItemIndex(), R.Selected);
        TabIntoGroup();
        EXPECT_TRUE(FormEinstellungen->RadioGroupComPort->isAncestorOf(QApplication::focusWidget()));
        // With no choice selected the focus still enters the group, as the isAncestorOf check
        // above shows, but no choice to land on is known.
        if (R.Selected >= 0) {
            EXPECT_EQ(QApplication::focusWidget(), Choice(R.Selected)) << "Tab lands on the choice";
        }
        // The second Tab leaves the group for "OK"; leaving the group is when the port line is
        // written.
        PressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), FormEinstellungen->ButtonOK);
        Lines Expected{"Relais1=Pumpe"};
        if (R.StoredAfterLeaving) Expected.push_back(R.StoredAfterLeaving);
        EXPECT_EQ(StoreLines(), Expected);
        // A fresh program for the next row.
        TearDown();
        SetUp();
    }
}

TEST_F(SettingsValuesTest, MovingBetweenTheChoicesWritesNothingUntilTheGroupIsLeft) {
    StartProgram("ComPort=1\r\n");
    Open();
    TabIntoGroup();
    ASSERT_EQ(QApplication::focusWidget(), Choice(0));
    // Two presses of Down from choice 0 move the selection to index 2.
    PressKey(Qt::Key_Down);
    PressKey(Qt::Key_Down);
    EXPECT_EQ(FormEinstellungen->RadioGroupComPortItemIndex(), 2);
    Click(Choice(3));
    Click(Choice(1));
    // Arrow keys and clicks inside the group change the selection, but the store keeps "ComPort=1"
    // while the focus stays in the group.
    EXPECT_EQ(StoreLines(), Lines{"ComPort=1"});
    // Shift+Tab leaves the group for field 5 and writes the last choice, index 1, as "ComPort=2".
    PressKey(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), Field(5));
    EXPECT_EQ(StoreLines(), Lines{"ComPort=2"});
}

TEST_F(SettingsValuesTest, AnInvalidPortValueLaterKeepsThePreviousChoice) {
    StartProgram("ComPort=2\r\n");
    Open();
    EXPECT_EQ(FormEinstellungen->RadioGroupComPortItemIndex(), 1);
    Click(FormEinstellungen->ButtonAbbruch);
    // "9" lies outside 1 to 4, so it selects no choice.
    SettingsList->PutValue("ComPort", "9");
    Open();
    // An invalid value leaves the choice made at the previous opening instead of clearing it.
    EXPECT_EQ(FormEinstellungen->RadioGroupComPortItemIndex(), 1);
}

TEST_F(SettingsValuesTest, LeavingTheGroupWithoutAChoiceWritesNoPortLine) {
    StartProgram("Relais1=Pumpe\r\n");
    Open();
    TabIntoGroup();
    PressKey(Qt::Key_Tab);
    PressKey(Qt::Key_Return);  // "OK" has the focus
    // With no choice selected no "ComPort" line is added, and the one line keeps its "\r\n".
    EXPECT_EQ(FileBytes(), "Relais1=Pumpe\r\n");
}

TEST_F(SettingsValuesTest, ACaptionKeepsItsBytesAndANewOneFollowsTheFile) {
    struct Row {
        const char* Name;
        std::string Init;
        int FieldNumber;
        // Shown and Typed are UTF-8; Init and Saved are the raw file bytes.
        const char* Shown;  // what the field shows, UTF-8
        const char* Typed;  // nullptr: left unchanged
        std::string Saved;
    };
    const std::string Cp1252Line = "Relais1=L\xfc" "fter\r\n";
    const std::string Utf8Line = "Relais1=L\xc3\xbc" "fter\r\n";
    // Windows Notepad's "Unicode": a mark, then UTF-16 little-endian.
    auto Utf16 = [](const char* Utf8) {
        // After the "\xff\xfe" mark each UTF-16 unit is written low byte first: "ü" (U+00FC)
        // becomes 0xFC, 0x00.
        std::string Bytes = "\xff\xfe";
        for (char16_t U : QString::fromUtf8(Utf8).toStdU16String()) Bytes += {char(U & 0xFF), char(U >> 8)};
        return Bytes;
    };
    // The rows fix these rules: a value left unchanged keeps its bytes; an edited value keeps the
    // encoding it was read in; a new value follows the file (its mark, UTF-8 or Windows-1252), an
    // ASCII-only file takes Windows-1252 unless a character such as "Ω" needs UTF-8; only the
    // first "=" splits key and value; every other line stays as it was.
    const Row Rows[] = {
        {"new value in a file with a UTF-8 mark", "\xef\xbb\xbfRelais1=Pumpe\r\n", 2, "", "Küche",
         "\xef\xbb\xbfRelais1=Pumpe\r\nRelais2=K\xc3\xbc" "che\r\n"},
        {"UTF-16 file", Utf16("Relais1=Lüfter\r\nComPort=2\r\n"), 2, "", "Küche €",
         Utf16("Relais1=Lüfter\r\nComPort=2\r\nRelais2=Küche €\r\n")},
        {"UTF-16 file, edited", Utf16("Relais1=Lüfter\r\n"), 1, "Lüfter", "Lüfter Ω", Utf16("Relais1=Lüfter Ω\r\n")},
        {"Windows-1252 umlaut unchanged", Cp1252Line, 1, "Lüfter", nullptr, Cp1252Line},
        {"UTF-8 umlaut unchanged", Utf8Line, 1, "Lüfter", nullptr, Utf8Line},
        {"an equals sign is part of the text", "Relais1=A=B\r\n", 1, "A=B", "A=B=C", "Relais1=A=B=C\r\n"},
        {"edited Windows-1252 value stays Windows-1252", Cp1252Line + "Relais2=K\xc3\xbc" "che\r\n", 1, "Lüfter",
         "Lüfter 2", "Relais1=L\xfc" "fter 2\r\nRelais2=K\xc3\xbc" "che\r\n"},
        {"edited UTF-8 value stays UTF-8", Utf8Line + "Relais2=K\xfc" "che\r\n", 1, "Lüfter", "Lüfter 2",
         "Relais1=L\xc3\xbc" "fter 2\r\nRelais2=K\xfc" "che\r\n"},
        {"new value in a Windows-1252 file", Cp1252Line, 2, "", "Küche € 5",
         Cp1252Line + "Relais2=K\xfc" "che \x80 5\r\n"},
        {"new value in a UTF-8 file", Utf8Line, 2, "", "Küche", Utf8Line + "Relais2=K\xc3\xbc" "che\r\n"},
        {"new value in an ASCII file", "Relais1=Pumpe\r\n", 2, "", "Küche",
         "Relais1=Pumpe\r\nRelais2=K\xfc" "che\r\n"},
        {"a character Windows-1252 lacks", "Relais1=Pumpe\r\n", 2, "", "Ω-Relais",
         "Relais1=Pumpe\r\nRelais2=\xce\xa9-Relais\r\n"},
        {"an ASCII value takes the file's encoding", Utf8Line + "Relais2=Tor\r\n", 2, "Tor", "Tür",
         Utf8Line + "Relais2=T\xc3\xbcr\r\n"},
        {"other lines stay byte for byte", "; \xff\xfe Kommentar\r\n\r\nohne Gleichheitszeichen \x81\r\nRelais3=x\r\n",
         3, "x", "y", "; \xff\xfe Kommentar\r\n\r\nohne Gleichheitszeichen \x81\r\nRelais3=y\r\n"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        StartProgram(R.Init);
        Open();
        // The field's text is compared as UTF-8 with what the row expects to be shown.
        EXPECT_EQ(CaptionBytes(Field(R.FieldNumber)->text()), R.Shown);
        Click(Field(R.FieldNumber));
        // With Typed null the field is only clicked and left unchanged for "OK".
        if (R.Typed) TypeInto(Field(R.FieldNumber), QString::fromUtf8(R.Typed));
        Click(FormEinstellungen->ButtonOK);
        EXPECT_EQ(FileBytes(), R.Saved);
        // Read back: the field shows what was typed.
        Open();
        // The field shows the typed text, or the original one if nothing was typed.
        EXPECT_EQ(CaptionBytes(Field(R.FieldNumber)->text()), R.Typed ? R.Typed : R.Shown);
        TearDown();
        SetUp();
    }
}

}  // namespace
