// The control window driven as a user drives it, with a pseudo-terminal as
// the relay card: the bytes the card receives, the indicators, the captions.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "ProgramFixture.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

namespace {

// The five indicators in relay order, so index i matches RelayOn[i] and ButtonRelais(i+1).
std::array<QLabel*, 5> Indicators() {
    return {Form1->Image1, Form1->Image2, Form1->Image3, Form1->Image4, Form1->Image5};
}

std::array<bool, 5> NoneOn() { return {false, false, false, false, false}; }

}  // namespace

// The first activation sends exactly one "0", connects the port, shows the stored captions and
// shows every indicator as ledoff.bmp, with no message box.
TEST_F(ProgramTest, FirstActivationTakesSettingsOpensPortAndSendsZero) {
    Start();
    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_TRUE(Form1->IsFocusedForm());
    EXPECT_TRUE(Form1->ComPort1->Connected());
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Pumpe");
    EXPECT_EQ(Form1->ButtonRelais5->text(), "Alarm");
    EXPECT_EQ(RelayOn, NoneOn());
    const QImage Off = Expected("ledoff.bmp");
    for (QLabel* Indicator : Indicators()) EXPECT_EQ(Shown(Indicator), Off);
    EXPECT_EQ(Form1->focusWidget(), Form1->ButtonRelais1);
    EXPECT_TRUE(Boxes->Boxes.empty());
    // The window system's own report of the activation changes nothing.
    ASSERT_TRUE(WaitFor([] { return QGuiApplication::focusWindow() == Form1->windowHandle(); }));
    // No second "0" may follow within 100 ms.
    EXPECT_EQ(Card->ReadFor(100), "");
}

// A relay click sends that relay's digit for both on and off; only RelayOn and the picture tell
// the two apart. Clicking 1 and then 4 sends "14".
TEST_F(ProgramTest, RelayButtonsToggleTheirFlagAndIndicator) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    const QImage On = Expected("ledon.bmp"), Off = Expected("ledoff.bmp");

    Click(Form1->ButtonRelais3);
    EXPECT_EQ(Card->Read(1), "3");
    EXPECT_TRUE(RelayOn[2]);
    EXPECT_EQ(Shown(Form1->Image3), On);
    Click(Form1->ButtonRelais3);
    EXPECT_EQ(Card->Read(1), "3");
    EXPECT_FALSE(RelayOn[2]);
    EXPECT_EQ(Shown(Form1->Image3), Off);

    Click(Form1->ButtonRelais1);
    Click(Form1->ButtonRelais4);
    EXPECT_EQ(Card->Read(2), "14");
    EXPECT_EQ(RelayOn, (std::array<bool, 5>{true, false, false, true, false}));
    EXPECT_EQ(Shown(Form1->Image1), On);
    EXPECT_EQ(Shown(Form1->Image4), On);

    // ButtonAlleAus sends "0" and clears every flag and picture.
    Click(Form1->ButtonAlleAus);
    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_EQ(RelayOn, NoneOn());
    for (QLabel* Indicator : Indicators()) EXPECT_EQ(Shown(Indicator), Off);
    EXPECT_TRUE(Form1->ComPort1->Connected());  // all off neither reopens nor reads settings

    Click(Form1->ButtonRelais4);
    EXPECT_EQ(Card->Read(1), "4");
    EXPECT_TRUE(RelayOn[3]);
    EXPECT_EQ(Shown(Form1->Image4), On);
    EXPECT_TRUE(Boxes->Boxes.empty());
}

// Opening the information window closes the port. Its OK activates the control window again, which
// reopens the port, sends "0" and clears relay 2, which had been set before.
TEST_F(ProgramTest, InformationWindowClosesThePortAndItsReturnResets) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    Click(Form1->ButtonRelais2);
    ASSERT_EQ(Card->Read(1), "2");

    Click(Form1->ButtonAbout);
    EXPECT_TRUE(FormAbout->isVisible());
    EXPECT_TRUE(FormAbout->IsFocusedForm());
    EXPECT_FALSE(Form1->ComPort1->Connected());

    Click(FormAbout->ButtonOK);
    EXPECT_FALSE(FormAbout->isVisible());
    EXPECT_TRUE(Form1->IsFocusedForm());
    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_EQ(RelayOn, NoneOn());
    const QImage Off = Expected("ledoff.bmp");
    for (QLabel* Indicator : Indicators()) EXPECT_EQ(Shown(Indicator), Off);
    // Late reports of the window system about the hidden window change nothing.
    RunEventsFor(200);
    EXPECT_EQ(Card->ReadFor(50), "");
    EXPECT_TRUE(Form1->ComPort1->Connected());
}

// A click into the control window while the settings window is active first activates the control
// window, which resets, and only then presses the button.
TEST_F(ProgramTest, SettingsOkResetsTwiceAndAClickIntoTheControlWindowActivatesFirst) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    Click(Form1->ButtonKonfiguration);
    ASSERT_TRUE(FormEinstellungen->IsFocusedForm());
    EXPECT_FALSE(Form1->ComPort1->Connected());

    // A relay button clicked while the settings window is active: "0", then "5".
    Click(Form1->ButtonRelais5);
    EXPECT_EQ(Card->Read(2), "05");
    EXPECT_TRUE(Form1->IsFocusedForm());
    EXPECT_TRUE(RelayOn[4]);

    Click(Form1->ButtonKonfiguration);
    ASSERT_TRUE(FormEinstellungen->IsFocusedForm());
    Click(FormEinstellungen->ButtonOK);
    EXPECT_EQ(Card->Read(2), "00");  // ApplySettings, then the activation
    EXPECT_TRUE(Form1->IsFocusedForm());
    EXPECT_FALSE(FormEinstellungen->isVisible());
    EXPECT_TRUE(Boxes->Boxes.empty());
}

// Activation that comes back from a window outside the program sends nothing, and the port stays
// open.
TEST_F(ProgramTest, SwitchingToAnotherWindowAndBackSendsNothing) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    ASSERT_TRUE(WaitFor([] { return QGuiApplication::focusWindow() == Form1->windowHandle(); }));

    QWidget Other;  // stands for a window the program does not know
    Other.setWindowTitle("another application");
    Other.show();
    Other.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QGuiApplication::focusWindow() == Other.windowHandle(); }));
    Other.hide();
    Form1->activateWindow();
    ASSERT_TRUE(WaitFor([] { return QGuiApplication::focusWindow() == Form1->windowHandle(); }));

    EXPECT_EQ(Card->ReadFor(200), "");
    EXPECT_TRUE(Form1->ComPort1->Connected());
    EXPECT_TRUE(Form1->IsFocusedForm());
}

// Enter in Memo1 presses ButtonRelais1, since the memo is no button. Keypad Enter on a focused
// relay button presses that button.
TEST_F(ProgramTest, EnterPressesTheFocusedButtonElseRelais1) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    ASSERT_TRUE(WaitFor([] { return QGuiApplication::focusWindow() == Form1->windowHandle(); }));

    FocusOn(Form1->Memo1);
    QTest::keyClick(Form1->Memo1, Qt::Key_Return);
    EXPECT_EQ(Card->Read(1), "1");
    EXPECT_TRUE(Form1->Memo1->toPlainText().isEmpty());  // Enter is no input there

    FocusOn(Form1->ButtonRelais3);
    QTest::keyClick(Form1->ButtonRelais3, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(Card->Read(1), "3");

    // Later activations return the focus where it was.
    Click(Form1->ButtonAbout);
    Click(FormAbout->ButtonOK);
    ASSERT_EQ(Card->Read(1), "0");
    ASSERT_TRUE(WaitFor([] { return QApplication::focusWidget() == Form1->ButtonAbout; }));
}

// One ComPort value under test and whether it must select COM3.
struct PortCase {
    const char* Value;  // nullptr: no "ComPort" line
    bool OpensCom3;
};

// Lets googletest print the parameter in failure messages: the quoted value, or a note that the
// line is absent.
void PrintTo(const PortCase& Case, std::ostream* Out) {
    *Out << (Case.Value ? "\"" + std::string(Case.Value) + "\"" : std::string("no ComPort line"));
}

// Builds a test name out of letters and digits: a null value gives "Absent", an empty one "Empty",
// and each space becomes "Blank", so " 3" gives "ValueBlank3" and "3 " gives "Value3Blank".
std::string PortCaseName(const ::testing::TestParamInfo<PortCase>& Info) {
    if (!Info.param.Value) return "Absent";
    if (!*Info.param.Value) return "Empty";
    std::string Name = "Value";
    for (const char* C = Info.param.Value; *C; ++C) Name += *C == ' ' ? std::string("Blank") : std::string(1, *C);
    return Name;
}

class ComPortSetting : public ProgramTest, public ::testing::WithParamInterface<PortCase> {};

// COM3 is pointed at a second pseudo-terminal through its environment variable. Only "3" opens it.
// Every other case, "5" included, is expected on COM1, with nothing at all sent to COM3.
TEST_P(ComPortSetting, OnlyExactDigitsSelectAPort) {
    PtyCard Com3;
    setenv("COM3", Com3.Path().c_str(), 1);
    std::string Init = "Relais1=A\r\n";
    if (GetParam().Value) Init += std::string("ComPort=") + GetParam().Value + "\r\n";
    Start(Init);
    if (GetParam().OpensCom3) {
        EXPECT_EQ(Com3.Read(1), "0");
        EXPECT_EQ(Form1->ComPort1->Port(), COM3);
        EXPECT_EQ(Card->ReadFor(50), "");
    } else {
        EXPECT_EQ(Card->Read(1), "0");
        EXPECT_EQ(Form1->ComPort1->Port(), COM1);
        EXPECT_EQ(Com3.ReadFor(50), "");
    }
    EXPECT_TRUE(Boxes->Boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ComPortSetting,
                         ::testing::Values(PortCase{"3", true}, PortCase{"5", false}, PortCase{"03", false},
                                           PortCase{" 3", false}, PortCase{"3 ", false}, PortCase{"", false},
                                           PortCase{nullptr, false}),
                         PortCaseName);

// Keys match without regard to case ("relais1"). Each caption keeps its own bytes, shown as
// Windows-1252 or as UTF-8. A missing key gives an empty caption, and "&" is doubled so that Qt
// shows it rather than making a shortcut.
TEST_F(ProgramTest, CaptionsComeFromTheStoreAsPlainText) {
    // Relais2 in Windows-1252, Relais3 in UTF-8, a "&" in Relais5, no Relais4.
    Start("relais1=Pumpe\r\nRelais2=M\xfcller\r\nRelais3=Gr\xc3\xbc\x6e\r\nRelais5=A&B\r\n");
    ASSERT_EQ(Card->Read(1), "0");
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Pumpe");
    EXPECT_EQ(Form1->ButtonRelais2->text(), QString::fromUtf8("Müller"));
    EXPECT_EQ(Form1->ButtonRelais3->text(), QString::fromUtf8("Grün"));
    EXPECT_EQ(Form1->ButtonRelais4->text(), "");
    EXPECT_EQ(Form1->ButtonRelais5->text(), "A&&B");  // shown as "A&B", no shortcut
}

// Without Init.txt exactly one information box appears, before any window is visible. The store
// holds the built-in lines, and a later reactivation neither writes the file nor shows a second
// box.
TEST_F(ProgramTest, WithoutSettingsFileTheBuiltInCaptionsAndCom1AreUsed) {
    std::vector<bool> VisibleAtMessage;
    Boxes->OnShow = [&](const ShownBox&) {
        VisibleAtMessage.push_back(Form1->isVisible() || FormEinstellungen->isVisible() || FormAbout->isVisible());
    };
    Start(std::nullopt);
    ASSERT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_EQ(Boxes->Boxes[0].Kind, TMessageKind::Information);
    EXPECT_EQ(Boxes->Boxes[0].Caption, "Information");
    EXPECT_EQ(Boxes->Boxes[0].Text, QString::fromUtf8("Kann Datei Init.txt nicht öffnen"));
    EXPECT_EQ(VisibleAtMessage, std::vector<bool>{false});
    ASSERT_NE(SettingsList, nullptr);
    EXPECT_EQ(SettingsList->Lines(), (std::vector<std::string>{"Relais1=Relais1", "Relais2=Relais2", "Relais3=Relais3",
                                                               "Relais4=Relais4", "Relais5=Relais5", "ComPort=1"}));

    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Relais1");
    EXPECT_EQ(Form1->ButtonRelais5->text(), "Relais5");
    EXPECT_EQ(Form1->ComPort1->Port(), COM1);
    Click(Form1->ButtonAbout);
    Click(FormAbout->ButtonOK);
    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_EQ(Form1->ButtonRelais3->text(), "Relais3");
    EXPECT_FALSE(FileExists("Init.txt"));
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
}

// With COM1 pointing at a path that does not exist, one error box appears. The indicators keep the
// layout picture instead of ledoff.bmp.
TEST_F(ProgramTest, DeviceAbsentShowsOneErrorAndRelayPressesChangeNothing) {
    setenv("COM1", "/nonexistent/ttyRelais", 1);
    Start();
    ASSERT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_EQ(Boxes->Boxes[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Boxes->Boxes[0].Caption, "RS232-Relais-Velmora");
    EXPECT_EQ(Boxes->Boxes[0].Text, "Unable to open com port: 2.");
    EXPECT_EQ(Form1->ButtonRelais1->text(), "Pumpe");  // captions came first
    const QImage Layout = IndicatorPicture(LayoutLedOff());
    for (QLabel* Indicator : Indicators()) EXPECT_EQ(Shown(Indicator), Layout);
    // The box closing does not activate the window again.
    RunEventsFor(200);
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_TRUE(Form1->IsFocusedForm());

    // A relay press on the closed port shows a write error and leaves the flag and the picture
    // unchanged.
    Click(Form1->ButtonRelais2);
    ASSERT_EQ(Boxes->Boxes.size(), 2u);
    EXPECT_TRUE(Boxes->Boxes[1].Text.startsWith("Unable to write to port: ")) << Boxes->Boxes[1].Text.toStdString();
    EXPECT_TRUE(Boxes->Boxes[1].Text.endsWith("."));
    EXPECT_EQ(RelayOn, NoneOn());
    EXPECT_EQ(Shown(Form1->Image2), Layout);
}

// Each case replaces ledon.bmp. The relay still sends "2" and sets its flag, but exactly one box
// names the failure and the picture stays ledoff.bmp. The second click switches the relay off and
// loads ledoff.bmp without a new box.
TEST_F(ProgramTest, MissingOrInvalidBitmapStillSendsAndFlipsButKeepsThePicture) {
    struct Case {
        const char* Name;
        std::optional<std::string> LedOn;  // nullopt: no file
        const char* Message;
    };
    const Case Cases[] = {
        {"absent", std::nullopt, "Datei ledon.bmp kann nicht geöffnet werden."},
        {"text file", std::string("no bitmap"), "Bitmap ist ungültig."},
        {"broken bitmap", std::string("BM\x01\x02garbage", 11), "Bitmap ist ungültig."},
        {"empty", std::string(), "Bitmap ist ungültig."},
    };
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    const QImage Off = Expected("ledoff.bmp");
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::filesystem::remove("ledon.bmp");
        if (C.LedOn) WriteFile("ledon.bmp", *C.LedOn);
        Boxes->Boxes.clear();
        Click(Form1->ButtonRelais2);
        EXPECT_EQ(Card->Read(1), "2");
        EXPECT_TRUE(RelayOn[1]);
        ASSERT_EQ(Boxes->Boxes.size(), 1u);
        EXPECT_EQ(Boxes->Boxes[0].Text, QString::fromUtf8(C.Message));
        EXPECT_EQ(Shown(Form1->Image2), Off);
        Click(Form1->ButtonRelais2);  // off again: "ledoff.bmp" loads fine
        EXPECT_EQ(Card->Read(1), "2");
        EXPECT_FALSE(RelayOn[1]);
        EXPECT_EQ(Shown(Form1->Image2), Off);
        EXPECT_EQ(Boxes->Boxes.size(), 1u);
    }
}

TEST_F(ProgramTest, ExitClosesThePortAndEndsTheEventLoop) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    // The zero-delay timer runs the click inside Application->Run, so Run returns 0 once ButtonBye
    // ends the event loop.
    QTimer::singleShot(0, [] { Click(Form1->ButtonBye); });
    EXPECT_EQ(Application->Run(), 0);
    EXPECT_FALSE(Form1->ComPort1->Connected());
    EXPECT_FALSE(Form1->isVisible());
}

// Unplugging gives one error box, and still only one after 300 ms more. The failure message shows
// the second box's text if one came.
TEST_F(ProgramTest, UnpluggingTheCardShowsOneErrorAndTheNextActivationReopens) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    Card->Unplug();
    ASSERT_TRUE(WaitFor([&] { return !Boxes->Boxes.empty(); }));
    RunEventsFor(300);
    ASSERT_EQ(Boxes->Boxes.size(), 1u) << Boxes->Boxes[1].Text.toStdString();
    EXPECT_EQ(Boxes->Boxes[0].Kind, TMessageKind::Error);

    auto NewCard = std::make_unique<PtyCard>();
    // COM1 is pointed at the new card, so the information window round trip reopens the port on
    // that device.
    setenv("COM1", NewCard->Path().c_str(), 1);
    Click(Form1->ButtonAbout);
    Click(FormAbout->ButtonOK);
    EXPECT_EQ(NewCard->Read(1), "0");
    Click(Form1->ButtonRelais1);
    EXPECT_EQ(NewCard->Read(1), "1");
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    // Closes the port while NewCard, which ends with this test, still exists.
    Form1->ComPort1->Close();
}
