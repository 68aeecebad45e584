/*
 * Builds the program for each test inside a fresh temporary working directory. SetUp makes sure Qt
 * runs, moves into the directory, puts the LED bitmaps there, gives COM1 a pseudo-terminal card
 * and COM2 to COM4 paths that do not exist, then installs the box recorder and the application.
 * Start writes Init.txt and creates the windows. TearDown undoes all of this in roughly reverse
 * order, leaving the old working directory current again before the directory is deleted. The
 * picture helpers render a bitmap through a probe label so it can be compared with what an
 * indicator shows.
 */
#include "ProgramFixture.h"

#include <QLabel>
#include <QTest>
#include <QWidget>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "SettingsStore.h"
#include "ControlWindow.h"
#include "SettingsWindow.h"
#include "AboutWindow.h"

namespace fs = std::filesystem;

std::string ProgramTest::DefaultInit() {
    return "Relais1=Pumpe\r\nRelais2=Licht\r\nRelais3=Heizung\r\nRelais4=Tor\r\nRelais5=Alarm\r\nComPort=1\r\n";
}

void ProgramTest::SetUp() {
    EnsureQApplication();
    char Template[] = "/tmp/program-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    OldDir = fs::current_path().string();
    fs::current_path(Dir);
    PutLedPictures();
    // An ASSERT inside PutLedPictures returns only from that helper, so SetUp checks for it here
    // and builds nothing further.
    if (HasFatalFailure()) return;
    Card = std::make_unique<PtyCard>();
    setenv("COM1", Card->Path().c_str(), 1);
    // The other ports must not reach a real device either.
    for (const char* Name : {"COM2", "COM3", "COM4"}) setenv(Name, (Dir + "/no-" + Name).c_str(), 1);
    Boxes = std::make_unique<BoxRecorder>();
    App = std::make_unique<TApplication>();
    App->SetTitle(QStringLiteral("RS232-Relais-Velmora"));
}

void ProgramTest::TearDown() {
    // The three windows are deleted in the reverse of their creation order in Start, and each
    // pointer is cleared so a later test starts from null.
    delete FormAbout;
    FormAbout = nullptr;
    delete FormEinstellungen;
    FormEinstellungen = nullptr;
    delete Form1;
    Form1 = nullptr;
    SettingsList.reset();
    RelayOn.fill(false);
    App.reset();
    // Pending Qt events are handled while Boxes and Card still exist, so anything those events set
    // off still finds both.
    QCoreApplication::processEvents();
    Boxes.reset();
    Card.reset();
    for (const char* Name : {"COM1", "COM2", "COM3", "COM4"}) unsetenv(Name);
    // The working directory is restored first because the process is still inside Dir, which is
    // removed below.
    if (!OldDir.empty()) fs::current_path(OldDir);
    if (Dir.empty()) return;
    // A test may have left the directory read-only.
    std::error_code Ignored;
    // owner_all gives back read, write and search rights so remove_all can delete the contents;
    // errors are ignored because cleanup must go on.
    fs::permissions(Dir, fs::perms::owner_all, Ignored);
    fs::remove_all(Dir, Ignored);
}

void ProgramTest::PutLedPictures() {
    for (const char* File : {"ledon.bmp", "ledoff.bmp"})
        fs::copy_file(fs::path(RELAIS_EXAMPLE_DIR) / File, fs::path(Dir) / File);
}

void ProgramTest::Start(const std::optional<std::string>& InitText) {
    if (InitText) WriteFile("Init.txt", *InitText);
    Form1 = new TForm1;
    FormEinstellungen = new TFormEinstellungen;
    FormAbout = new TFormAbout;
    LoadSettings("Init.txt");
    Application->MainForm()->Show();
}

void ProgramTest::WriteFile(const std::string& Name, const std::string& Bytes) const {
    std::ofstream(fs::path(Dir) / Name, std::ios::binary) << Bytes;
}

bool ProgramTest::FileExists(const std::string& Name) const { return fs::exists(fs::path(Dir) / Name); }

QImage ProgramTest::IndicatorPicture(const QImage& Source) {
    QLabel Probe;
    // AssignPicture draws into a 17 by 17 label, and Shown reads back what that label displays.
    Probe.resize(17, 17);
    AssignPicture(&Probe, Source);
    return Shown(&Probe);
}

QImage ProgramTest::Shown(const QLabel* Indicator) {
    // Converting to RGB32 gives images from different sources one format, so they can be compared
    // pixel for pixel.
    return Indicator->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
}

QImage ProgramTest::Expected(const std::string& File) const {
    TPicture Picture;
    Picture.LoadFromFile((fs::path(Dir) / File).string());
    return IndicatorPicture(Picture.Image());
}

void ProgramTest::Click(QWidget* Control) { QTest::mouseClick(Control, Qt::LeftButton); }

void ProgramTest::FocusOn(QWidget* Control) {
    Control->setFocus(Qt::TabFocusReason);
    // The focus change may need Qt events before it shows, so WaitFor runs the event loop until
    // hasFocus holds.
    ASSERT_TRUE(WaitFor([&] { return Control->hasFocus(); }));
}
