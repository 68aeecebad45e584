// The program: the command line, the application object, the folder it works
// in, the three windows created hidden, the settings, then the event loop
// until the control window closes.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "AboutWindow.h"
#include "CommandLine.h"
#include "ControlWindow.h"
#include "EndSignals.h"
#include "ExitStatus.h"
#include "Forms.h"
#include "ListPorts.h"
#include "Logo.h"
#include "RelaisConfig.h"
#include "Screens.h"
#include "SettingsWindow.h"
#include "UserFolder.h"

namespace {

// "Init.txt" and the bitmaps are read relative to the working folder, at
// every access; the options only choose which folder that is.
void EnterFolder(const TStartOptions& Options) {
    std::string Folder = Options.Dir;
    if (Options.Folder == TStartOptions::TFolder::User) {
        Folder = MakeUserFolder(ExampleFolders(QCoreApplication::applicationDirPath().toStdString()));
    }
    if (Options.Folder == TStartOptions::TFolder::Working) return;
    // The name is UTF-8, as everywhere in the program (on Windows the narrow
    // calls would take it in the ANSI code page).
    std::error_code Error;
    std::filesystem::current_path(std::filesystem::path(std::u8string(Folder.begin(), Folder.end())), Error);
    if (Error) throw std::runtime_error("Kann Ordner " + Folder + " nicht öffnen");
}

}  // namespace

namespace {

// The serial devices and what COM1..COM4 mean, from the Init.txt of the
// folder the options choose; needs no display and makes no folder.
int ListPorts(const TStartOptions& Options) {
    std::string InitTxt = "Init.txt";
    if (Options.Folder == TStartOptions::TFolder::User) {
        const std::string Folder = UserSettingsFolder();
        // Not "/Init.txt": the folder names no file then.
        if (Folder.empty()) {
            std::fprintf(stderr, "rs232-relais: %s\n", NoUserFolderText.c_str());
            return ExitFailure;
        }
        InitTxt = Folder + "/Init.txt";
    }
    if (Options.Folder == TStartOptions::TFolder::Given) InitTxt = Options.Dir + "/Init.txt";
    // Its COMn= lines are relative to its folder, as in the window.
    const std::string Folder = InitTxt.substr(0, InitTxt.size() - std::string("Init.txt").size());
    TSettingsList Settings;
    bool Loaded = false;
    try {
        Loaded = Settings.LoadIfReadable(InitTxt);
    } catch (const Exception& E) {
        std::fprintf(stderr, "%s\n", E.Message().c_str());
    }
    std::fputs(ListPortsText(Loaded ? &Settings : nullptr, Folder).c_str(), stdout);
    return 0;
}

// The windows and the event loop; EndSignal tells the signal that ended it.
int RunWindows(TStartOptions& Options, int& EndSignal) {
    PreferXWayland();
    std::vector<char*> QtArgv;
    for (std::string& Arg : Options.QtArguments) QtArgv.push_back(Arg.data());
    QtArgv.push_back(nullptr);
    int QtArgc = static_cast<int>(QtArgv.size()) - 1;

    // Before QApplication starts the first thread.
    BlockEndSignals();
    QApplication Qt(QtArgc, QtArgv.data());
    // The desktop matches windows to the menu entry by this name (Wayland's
    // app id); the title bars show the installed icon, else the card drawn here.
    QGuiApplication::setDesktopFileName(QStringLiteral(RELAIS_APP_ID));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral(RELAIS_APP_ID), QIcon(QPixmap::fromImage(RelayCardLogo()))));
    TApplication App;
    // As "Beenden": a box that is open closes with the event loop. Without a
    // control window (a box about a failed start-up) only the loop ends.
    TEndSignals EndSignals([] {
        if (Form1)
            Application->Guard([] { Form1->ButtonByeClick(nullptr); });
        else
            QCoreApplication::exit(0);
    });
    int Result = 0;
    try {
        Application->SetTitle(QStringLiteral("RS232-Relais-Velmora"));
        EnterFolder(Options);
        Form1 = new TForm1;
        FormEinstellungen = new TFormEinstellungen;
        FormAbout = new TFormAbout;
        LoadSettings("Init.txt");
        Result = Application->Run();
    } catch (...) {
        // A failure that escapes start-up ends the program once it is shown.
        Application->HandleException(std::current_exception());
        Result = 1;
    }
    // Form1 goes last: the other windows may still refer to it.
    delete FormAbout;
    delete FormEinstellungen;
    delete Form1;
    EndSignal = EndSignals.Received();
    return Result;
}

}  // namespace

int main(int argc, char** argv) {
    const bool OutputClosed = FillClosedStandardDescriptors();
    TStartOptions Options = ParseCommandLine(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    if (Options.ExitCode) return *Options.ExitCode ? *Options.ExitCode : FinishStandardOutput(0, OutputClosed);
    if (Options.ListPorts) return FinishStandardOutput(ListPorts(Options), OutputClosed);

    int EndSignal = 0;
    const int Result = RunWindows(Options, EndSignal);
    EndBySignal(EndSignal);
    return Result;
}
