// What one call of rs232-relais-ctl asks for, read from its arguments.
#pragma once

#include "Escapes.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

enum class TCtlCommand { Send, Pulse, Listen, Help, Version };

// listen --seconds: at most a year and a day, far from what a double of
// seconds can hold as clock ticks.
inline constexpr double MaxListenSeconds = 31622400;

struct TCtlCall {
    TCtlCommand Command = TCtlCommand::Help;
    // The bytes to send (reset, all-off and toggle are sends of digits).
    std::string Bytes;
    // pulse: the relays, in the order given, and how long they stay switched.
    std::vector<int> Relays;
    std::chrono::milliseconds PulseLength{0};
    // send, toggle, all-off --reply: wait this long for the card's answer.
    bool Reply = false;
    std::chrono::milliseconds ReplyTimeout{1000};
    // listen: how long (none: until interrupted), and how it shows what arrives.
    std::optional<double> Seconds;
    bool Timestamps = false;
    bool Hex = false;
    std::string LogFile;  // empty: no log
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
