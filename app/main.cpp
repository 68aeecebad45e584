// The program: the application object, the three windows created hidden, the
// settings, then the event loop until the control window closes.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "Forms.h"
#include "ListPorts.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

namespace {

// The serial devices and what COM1..COM4 mean, from the Init.txt of the
// working directory; needs no display.
int ListPorts() {
    TSettingsList Settings;
    bool Loaded = false;
    if (FileReadable("Init.txt")) {
        try {
            Settings.LoadFile("Init.txt");
            Loaded = true;
        } catch (const Exception& E) {
            std::fprintf(stderr, "%s\n", E.Message().c_str());
        }
    }
    std::fputs(ListPortsText(Loaded ? &Settings : nullptr).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list-ports") == 0) return ListPorts();
    QApplication Qt(argc, argv);
    TApplication App;
    int Result = 0;
    try {
        Application->SetTitle(QStringLiteral("RS232-Relais-Velmora"));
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
    return Result;
}
