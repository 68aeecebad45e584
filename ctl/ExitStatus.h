// The exit status of rs232-relais-ctl, one per class of failure, so that a
// script can tell "try again later" (busy) from "fix the setup".
#pragma once

enum TExitStatus : int {
    ExitOk = 0,
    ExitUsage = 2,        // the call or its settings are wrong
    ExitCannotOpen = 3,   // the port cannot be opened or set up
    ExitBusy = 4,         // another program holds the port (code 16)
    ExitWrite = 5,        // a write failed, timed out or was ended by a signal
    ExitLost = 6,         // the open port failed: the device went away, reading failed
    ExitOutput = 7,       // standard output or the log cannot be written
    ExitNoAnswer = 8,     // --reply: no answer ended by a line end in time
    ExitMaySwitched = 9,  // pulse: the way back failed, relays may still be switched
};

// A pulse or --reply ended early by a stop signal, as a shell reports a
// process that signal ended (130 for Ctrl-C).
inline int ExitSignal(int Signal) { return 128 + Signal; }
