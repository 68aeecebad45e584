// The program: the application object, the three windows created hidden, the
// settings, then the event loop until the control window closes.
#include <QApplication>
#include <exception>
#include <memory>

#include "Forms.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

int main(int argc, char** argv) {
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
