// What one run of rs232-relais-bridge serves, from its command line and its
// --config file (the same settings as "key = value" lines).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CardHub.h"
#include "RelayRules.h"

inline constexpr char DefaultHttp[] = "127.0.0.1:8080";

struct TBridgeOptions {
    enum class TAction { Run, Help, Version };
    TAction Action = TAction::Run;
    // --port as given, one card each, COMn in upper case; empty: ComPort of
    // the Init.txt.
    std::vector<std::string> Ports;
    // The card's name for each of Ports (--port NAME=...), lower case; empty
    // where none was given.
    std::vector<std::string> PortNames;
    // --dir DIR or --user: whose Init.txt (captions, COMn mapping); empty Dir
    // and no User means the working folder.
    std::string Dir;
    bool User = false;
    std::string HttpHost = "127.0.0.1";
    int HttpPort = 8080;
    std::string TokenFile;
    std::string ReadTokenFile;              // a token that may only read
    std::vector<std::string> AllowOrigins;  // CORS: "https://host:port", repeatable
    std::string TlsCert, TlsKey;            // HTTPS
    TMqttOptions Mqtt;
    // --state-dir: where the relays' last states and what the bridge
    // published are kept; empty: $STATE_DIRECTORY (systemd), else
    // ~/.local/state/rs232-relais.
    std::string StateDir;
    // --power-on: for every card, and per card name.
    TPowerOn PowerOn = TPowerOn::Restore;
    std::vector<std::pair<std::string, TPowerOn>> CardPowerOn;
    // --interlock, --interlock-wait, --auto-off.
    std::vector<TInterlock> Interlocks;
    std::chrono::milliseconds InterlockWait{0};
    std::vector<TAutoOff> AutoOffs;
};

// A call that cannot be carried out as written; the message says why.
struct TBridgeUsageError {
    std::string Message;
};

// Reads the arguments (without the program name) and the --config file
// they name, with CLI11: a setting the command line gives replaces the
// file's (all its lines of a repeatable one). Throws TBridgeUsageError.
TBridgeOptions ParseBridgeOptions(const std::vector<std::string>& Args);

// The --help text.
std::string BridgeUsageText();

// Splits "HOST:PORT", "[V6]:PORT" or (DefaultPort given) a bare "HOST";
// nothing when it is malformed or the port is outside 1..65535 (0 allowed
// when AllowZero: any free port). A bare HOST gets DefaultPort as it is.
std::optional<std::pair<std::string, int>> SplitHostPort(const std::string& Text, std::optional<int> DefaultPort,
                                                         bool AllowZero);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& Host);
