// The exit statuses of the programs, one meaning per number across them, so
// that a script or the service manager reads a number the same whichever
// program gave it. Each program uses the rows its manual page lists
// (ExitStatuses below); a new status gets a new number.
//
// rs232-relais-ctl's numbers came first and scripts test them ("4: try
// again later"); the bridge's "device can never appear", once 7 beside ctl's
// 7 "output failed", is 10: only the shipped unit file named it.
#pragma once

#include <string_view>

enum TExitStatus : int {
    ExitOk = 0,           // done; the bridge: stopped by a stop signal
    ExitFailure = 1,      // failed without a status of its own: the bridge cannot listen or failed
                          // while running; the window program cannot start or write its output
    ExitUsage = 2,        // the call or its settings are wrong
    ExitCannotOpen = 3,   // a port cannot be opened or set up
    ExitBusy = 4,         // another program holds a port (code 16)
    ExitWrite = 5,        // a write failed, timed out or was ended by a signal
    ExitLost = 6,         // the open port failed: the device went away, reading failed
    ExitOutput = 7,       // standard output or the log cannot be written
    ExitNoAnswer = 8,     // --reply: no answer ended by a line end in time
    ExitMaySwitched = 9,  // pulse: the way back failed, relays may still be switched
    ExitNoDevice = 10,    // a port's device can never appear (code 20), or cannot be watched
};

// A pulse or --reply ended early by a stop signal, as a shell reports a
// process that signal ended (130 for Ctrl-C).
inline int ExitSignal(int Signal) { return 128 + Signal; }

// Which program gives which status.
enum TExitProgram : unsigned { ExitFromCtl = 1, ExitFromBridge = 2, ExitFromWindow = 4 };

struct TExitRow {
    TExitStatus Status;
    unsigned Programs;  // TExitProgram bits
    std::string_view Meaning;
};

inline constexpr TExitRow ExitStatuses[] = {
    {ExitOk, ExitFromCtl | ExitFromBridge | ExitFromWindow, "done (the bridge: stopped by a signal)"},
    {ExitFailure, ExitFromBridge | ExitFromWindow, "failed, without a status of its own"},
    {ExitUsage, ExitFromCtl | ExitFromBridge | ExitFromWindow, "wrong call or settings"},
    {ExitCannotOpen, ExitFromCtl | ExitFromBridge, "a port cannot be opened or set up"},
    {ExitBusy, ExitFromCtl | ExitFromBridge, "a port is busy: try again later"},
    {ExitWrite, ExitFromCtl, "a write failed, timed out or was ended by a signal"},
    {ExitLost, ExitFromCtl, "the open port failed"},
    {ExitOutput, ExitFromCtl, "standard output or the log cannot be written"},
    {ExitNoAnswer, ExitFromCtl, "--reply: no answer in time"},
    {ExitMaySwitched, ExitFromCtl, "pulse: switching back failed"},
    {ExitNoDevice, ExitFromBridge, "a port's device can never appear"},
};
