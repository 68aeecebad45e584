// The exit status of rs232-relais-ctl, one per class of failure, so that a
// script can tell "try again later" (busy) from "fix the setup".
#pragma once

enum TExitStatus : int {
    ExitOk = 0,
    ExitUsage = 2,       // the call or its settings are wrong
    ExitCannotOpen = 3,  // the port cannot be opened or set up
    ExitBusy = 4,        // another program holds the port (code 16)
    ExitWrite = 5,       // a write failed or timed out
    ExitLost = 6,        // the open port failed: the device went away, reading failed
};
