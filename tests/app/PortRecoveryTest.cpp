// The control window with a device mapping from Init.txt, the hints of its
// error boxes, and its recovery when an unplugged card comes back: a link in
// the working directory plays the adapter's stable name.
#include <QPushButton>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "PortHints.h"
#include "ProgramFixture.h"
#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

namespace fs = std::filesystem;

namespace {

// What the card receives while the program runs its events: a recovery needs
// the event loop, which PtyCard::Read does not run.
std::string ReceivedWhileRunning(PtyCard& Card, size_t Count) {
    std::string Got;
    WaitFor([&] {
        Got += Card.ReadNow();
        return Got.size() >= Count;
    });
    return Got;
}

std::string ReadFile(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

}  // namespace

class PortRecovery : public ProgramTest {
protected:
    // The card behind the link "adapter", as udev's by-id link would be.
    void PlugIn(const std::string& Target) {
        std::error_code Ignored;
        fs::remove(Link(), Ignored);
        fs::create_symlink(Target, Link());
    }
    std::string Link() const { return Dir + "/adapter"; }

    void StartOnTheLink() {
        PlugIn(Card->Path());
        setenv("COM1", Link().c_str(), 1);
        Start();
        ASSERT_EQ(Card->Read(1), "0");
    }
    void UnplugAndSeeTheBox() {
        Card->Unplug();
        fs::remove(Link());
        ASSERT_TRUE(WaitFor([&] { return !Boxes->Boxes.empty(); }));
        ASSERT_EQ(Boxes->Boxes.size(), 1u);
        EXPECT_EQ(Boxes->Boxes[0].Text, "Unable to read com status: 5.");
        EXPECT_TRUE(Boxes->Boxes[0].Informative.contains("Die Verbindung zum Gerät ist abgerissen"))
            << Boxes->Boxes[0].Informative.toStdString();
    }
};

TEST_F(PortRecovery, InitTxtNamesTheDeviceAndKeepsItsLinesThroughASave) {
    // An empty variable counts as unset.
    setenv("COM1", "", 1);
    auto Second = std::make_unique<PtyCard>();
    unsetenv("COM2");
    const std::string Init = "; Karte im Keller\r\nRelais1=Pumpe\r\nCOM1=" + Card->Path() + "\r\nCOM2=" +
                             Second->Path() + "\r\nComPort=1\r\nUnbekannt=x\r\n";
    Start(Init);
    EXPECT_EQ(Card->Read(1), "0");
    EXPECT_EQ(Form1->ComPort1->DeviceName(), Card->Path());
    EXPECT_TRUE(Boxes->Boxes.empty());

    Click(Form1->ButtonKonfiguration);
    Click(FormEinstellungen->ButtonOK);
    EXPECT_EQ(ReadFile("Init.txt"), Init);

    SettingsList->PutValue("ComPort", "2");
    Click(Form1->ButtonAbout);
    Click(FormAbout->ButtonOK);
    EXPECT_EQ(Second->Read(1), "0");
    EXPECT_EQ(Form1->ComPort1->DeviceName(), Second->Path());
    EXPECT_TRUE(Boxes->Boxes.empty());
    Form1->ComPort1->Close();
}

TEST_F(PortRecovery, TheErrorBoxKeepsTheMessageAndAddsTheHint) {
    const std::string Missing = Dir + "/ttyUSB0";
    setenv("COM1", "", 1);
    Start(DefaultInit() + "COM1=" + Missing + "\r\n");
    ASSERT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_EQ(Boxes->Boxes[0].Text, "Unable to open com port: 2.");
    EXPECT_EQ(Boxes->Boxes[0].Informative.toStdString(), PortHint({1, Missing, TMappingSource::SettingsFile}, ENOENT));
    EXPECT_TRUE(Boxes->Boxes[0].Informative.startsWith(QString::fromStdString("COM1 ist das Gerät " + Missing + ".\n")));
}

TEST_F(PortRecovery, AFailureWithoutASystemErrorCodeGetsNoHint) {
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    fs::remove("ledon.bmp");
    Click(Form1->ButtonRelais2);
    ASSERT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_EQ(Boxes->Boxes[0].Text, QString::fromUtf8("Datei ledon.bmp kann nicht geöffnet werden."));
    EXPECT_EQ(Boxes->Boxes[0].Informative, "");
    Form1->ComPort1->Close();
}

TEST_F(PortRecovery, AnUnpluggedCardIsResetWhenItComesBackWithoutAClick) {
    StartOnTheLink();
    Click(Form1->ButtonRelais3);
    ASSERT_EQ(Card->Read(1), "3");
    UnplugAndSeeTheBox();
    // Nothing to do while it is away.
    RunEventsFor(200);
    EXPECT_EQ(Boxes->Boxes.size(), 1u);

    auto NewCard = std::make_unique<PtyCard>();
    PlugIn(NewCard->Path());
    EXPECT_EQ(ReceivedWhileRunning(*NewCard, 1), "0");
    ASSERT_TRUE(WaitFor([] { return RelayOn == std::array<bool, 5>{}; }));
    EXPECT_TRUE(Form1->ComPort1->Connected());
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    Click(Form1->ButtonRelais1);
    EXPECT_EQ(NewCard->Read(1), "1");
    // Back once, reset once.
    RunEventsFor(200);
    EXPECT_EQ(NewCard->ReadNow(), "");
    Form1->ComPort1->Close();
}

// The user's own link to the adapter's stable name: the card comes back
// behind the second link, in a folder udev removes and makes again, and the
// user's link never changes.
TEST_F(PortRecovery, ACardBehindALinkToTheAdaptersLinkIsResetWhenItComesBack) {
    const std::string ById = Dir + "/dev/serial/by-id/usb-Relais_A1-port0";
    auto PlugInById = [&](const std::string& Target) {
        fs::create_directories(fs::path(ById).parent_path());
        fs::create_symlink(Target, ById);
    };
    fs::create_directories(Dir + "/home");
    fs::create_symlink("../dev/serial/by-id/usb-Relais_A1-port0", Dir + "/home/relaycard");
    PlugInById(Card->Path());
    setenv("COM1", (Dir + "/home/relaycard").c_str(), 1);
    Start();
    ASSERT_EQ(Card->Read(1), "0");
    fs::remove_all(Dir + "/dev/serial");
    UnplugAndSeeTheBox();
    RunEventsFor(200);

    auto NewCard = std::make_unique<PtyCard>();
    PlugInById(NewCard->Path());
    EXPECT_EQ(ReceivedWhileRunning(*NewCard, 1), "0");
    EXPECT_TRUE(Form1->ComPort1->Connected());
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    Form1->ComPort1->Close();
}

// No inotify instance when the card is lost (every descriptor taken while the
// window handles the loss, as with the per-user limit of instances): the
// program says so once on stderr, the box is as always, and the next
// activation opens the card that came back.
TEST_F(PortRecovery, WithoutAWatchTheNextActivationOpensTheCardThatCameBack) {
    StartOnTheLink();
    Application->ExceptionHint = [](const std::string&, int Code) {
        rlimit Old{};
        ::getrlimit(RLIMIT_NOFILE, &Old);
        rlimit Low = Old;
        Low.rlim_cur = std::min<rlim_t>(Old.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &Low);
        std::vector<int> Taken;
        for (int Fd; (Fd = ::dup(0)) >= 0;) Taken.push_back(Fd);
        Form1->PortFailed(Code);
        std::string Hint = Form1->FailureHint(Code);
        for (int Fd : Taken) ::close(Fd);
        ::setrlimit(RLIMIT_NOFILE, &Old);
        return Hint;
    };
    testing::internal::CaptureStderr();
    UnplugAndSeeTheBox();
    EXPECT_FALSE(Form1->DeviceReturn.Watching());

    auto NewCard = std::make_unique<PtyCard>();
    PlugIn(NewCard->Path());
    RunEventsFor(200);
    EXPECT_EQ(NewCard->ReadNow(), "");
    Click(Form1->ButtonAbout);
    Click(FormAbout->ButtonOK);
    EXPECT_EQ(NewCard->Read(1), "0");
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    const std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_NE(Said.find("Geräte werden nicht überwacht"), std::string::npos) << Said;
    EXPECT_EQ(Said.find("überwacht"), Said.rfind("überwacht")) << "once: " << Said;
    Form1->ComPort1->Close();
}

TEST_F(PortRecovery, AFailedRecoveryShowsOneBox) {
    StartOnTheLink();
    UnplugAndSeeTheBox();
    WriteFile("plain", "");
    PlugIn(Dir + "/plain");
    ASSERT_TRUE(WaitFor([&] { return Boxes->Boxes.size() == 2; }));
    EXPECT_EQ(Boxes->Boxes[1].Text, "Unable to open com port: 25.");
    RunEventsFor(200);
    EXPECT_EQ(Boxes->Boxes.size(), 2u);
}

TEST_F(PortRecovery, AnAdapterMissingAtTheStartIsUsedWhenItIsPluggedIn) {
    setenv("COM1", Link().c_str(), 1);
    Start();
    ASSERT_EQ(Boxes->Boxes.size(), 1u);
    EXPECT_EQ(Boxes->Boxes[0].Text, "Unable to open com port: 2.");
    PlugIn(Card->Path());
    EXPECT_EQ(ReceivedWhileRunning(*Card, 1), "0");
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    Form1->ComPort1->Close();
}

TEST_F(PortRecovery, OnlyTheActiveControlWindowRecovers) {
    StartOnTheLink();
    UnplugAndSeeTheBox();
    Click(Form1->ButtonAbout);
    auto NewCard = std::make_unique<PtyCard>();
    PlugIn(NewCard->Path());
    RunEventsFor(300);
    EXPECT_EQ(NewCard->ReadNow(), "");
    // The activation resets it, once.
    Click(FormAbout->ButtonOK);
    EXPECT_EQ(NewCard->Read(1), "0");
    RunEventsFor(200);
    EXPECT_EQ(NewCard->ReadNow(), "");
    EXPECT_EQ(Boxes->Boxes.size(), 1u);
    Form1->ComPort1->Close();
}
