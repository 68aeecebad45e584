// Helpers for the program's tests: one QApplication per process, waiting on a
// condition while Qt runs, recording the message boxes, a pseudo-terminal as
// the relay card.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Forms.h"

void EnsureQApplication();

// Runs the event loop until Condition holds; false after TimeoutMs.
bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs = 5000);
// Runs the event loop for a while: for "nothing happens" checks.
void RunEventsFor(int Milliseconds);

struct ShownBox {
    TMessageKind Kind;
    QString Caption;
    QString Text;
    QString Informative;
};

// Records every box instead of showing it, while it lives.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    std::vector<ShownBox> Boxes;
    std::vector<QString> Texts() const;
    // Called as each box would show, e.g. to look at the windows then.
    std::function<void(const ShownBox&)> OnShow;
};

// A relay card at the master side of a pseudo-terminal. The test keeps the
// slave open as well, so the master sees no hang-up while the program has its
// port closed, and the slave's input queue can be looked at.
class PtyCard {
public:
    PtyCard();
    ~PtyCard();
    const std::string& Path() const { return FPath; }

    // Waits until Count bytes have arrived and returns them (fewer on time-out).
    std::string Read(size_t Count, int TimeoutMs = 5000);
    // Whatever arrives within Milliseconds.
    std::string ReadFor(int Milliseconds);
    // Whatever has arrived so far, without waiting.
    std::string ReadNow();
    void Write(const std::string& Bytes);
    // Writes Bytes and, without running Qt's events (so no reception handler
    // reads meanwhile), waits until all of them wait in the port's queue.
    void WriteAndWaitQueued(const std::string& Bytes);
    // Bytes waiting in the program's input queue.
    int SlaveInputCount() const;
    // The card is unplugged: both sides go away.
    void Unplug();

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FPath;
};
