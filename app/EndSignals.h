// The end of the session and the user's interrupt end the program the way
// "Beenden" does: the port is closed, so that its exclusive mark and lock go
// with it, and nothing else happens.
//
// POSIX (EndSignals_posix.cpp): SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C
// in the starting terminal, a plain kill), blocked for the whole process
// before any thread starts (every thread inherits the mask, so none of them
// takes the signal) and read in the main thread's event loop from a signalfd.
//
// Windows (EndSignals_win32.cpp): the end of the session (Qt's
// commitDataRequest, from WM_QUERYENDSESSION) and the console's Ctrl-C,
// Ctrl-Break and close, when the program was started from a console.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

// Blocks the three signals in the calling thread; call it in main() before
// anything starts a thread (QApplication does). Nothing to do on Windows.
void BlockEndSignals();

// After the program has cleaned up: ends the process as the event would
// have (by the signal, so that a shell loop stops on Ctrl-C; on Windows with
// the interrupt's exit status). Returns at once for 0.
void EndBySignal(int Signal);

class TEndSignals : public QObject {
    Q_OBJECT
public:
    // Calls OnEnd from the event loop once one of the events has come. On
    // POSIX the signals must have been blocked (BlockEndSignals).
    explicit TEndSignals(std::function<void()> OnEnd);
    ~TEndSignals() override;

    // The event that ended the program (the signal's number on POSIX); 0 if
    // none came.
    int Received() const { return FReceived; }

private:
    // The first event only: a second while the first is handled changes
    // nothing.
    void Deliver(int Event);
    std::function<void()> FOnEnd;
    int FReceived = 0;
    struct TSource;
    std::unique_ptr<TSource> FSource;
};
