// What one call of rs232-relais-ctl asks for, read from its arguments.
#pragma once

#include "Escapes.h"

#include <optional>
#include <string>
#include <vector>

enum class TCtlCommand { Send, Listen, Help, Version };

struct TCtlCall {
    TCtlCommand Command = TCtlCommand::Help;
    // The bytes to send (reset, all-off and toggle are sends of one byte).
    std::string Bytes;
    // listen: how long; none means until interrupted.
    std::optional<double> Seconds;
    // --port as given: COM1..COM4 or a device path; empty when not given.
    std::string Port;
    // --dir DIR or --user: where Init.txt is; empty means the working folder.
    std::string Dir;
    bool User = false;
};

// A call that cannot be carried out as written; the message says why.
struct TUsageError {
    std::string Message;
};

struct TParsedCall {
    std::optional<TCtlCall> Call;
    TUsageError Error;
};

TParsedCall ParseCommandLine(const std::vector<std::string>& Args);

// The --help text.
std::string UsageText();
