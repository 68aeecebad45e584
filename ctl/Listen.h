// listen: what the card sends goes to standard output (and the log) as it
// arrives.
#pragma once

#include <optional>
#include <string>

#include "ListenFormat.h"

class TCallLoop;
class TComPort;
class TLogFile;

struct TListenOptions {
    std::optional<double> Seconds;  // none: until a stop signal
    bool Stamps = false;
    bool Hex = false;
    bool Visible = false;  // standard output is a terminal
};

// Runs until Seconds have passed, on a stop signal (SIGHUP only reopens a
// log, when there is one), when standard output is closed, or when the port
// has failed (Loop.PortFailed()). Port must be open with OnRxChar
// unassigned; this assigns it for the time of the loop only. A failed wait
// throws std::system_error, a failed output TOutputError.
void ListenLoop(TComPort& Port, TCallLoop& Loop, const TListenOptions& Options, TLogFile* Log);
