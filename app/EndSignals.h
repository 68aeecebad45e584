// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C in the starting terminal, a
// plain kill) end the program the way "Beenden" does: the port is closed, so
// that its exclusive mark and lock go with it, and nothing else happens.
//
// The signals are blocked for the whole process before any thread starts
// (every thread inherits the mask, so none of them takes the signal), and
// read in the main thread's event loop from a signalfd.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

// Blocks the three signals in the calling thread; call it in main() before
// anything starts a thread (QApplication does).
void BlockEndSignals();

// After the program has cleaned up: ends the process by Signal, so that the
// caller sees what it saw before (a shell loop stops on Ctrl-C). Returns at
// once for 0.
void EndBySignal(int Signal);

class TEndSignals : public QObject {
    Q_OBJECT
public:
    // Calls OnEnd from the event loop once one of the signals is pending. The
    // signals must have been blocked (BlockEndSignals).
    explicit TEndSignals(std::function<void()> OnEnd);
    ~TEndSignals() override;

    // The signal that ended the program; 0 if none came.
    int Received() const { return FReceived; }

private:
    void ReadSignal();
    std::function<void()> FOnEnd;
    int FFd = -1;
    int FReceived = 0;
    QSocketNotifier* FNotifier = nullptr;
};
