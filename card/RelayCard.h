// The relay card as every program sees it: its relays, the digits that
// switch them, the pulse lengths the programs take, the checks of a relay
// number and a pulse length with the one wording each, and what can become
// of a command. No port, no protocol: rs232-relais-ctl, the bridge's HTTP
// and MQTT sides and the bridge's card service all take it from here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int RelayCount = 5;
inline constexpr char AllOffCommand[] = "0";

// The shortest and the longest pulse the programs accept.
inline constexpr std::chrono::milliseconds MinPulse{10};
inline constexpr std::chrono::milliseconds MaxPulse{std::chrono::hours(1)};

bool IsRelay(int N);
bool IsPulseLength(std::chrono::milliseconds Length);

// A relay's number as a user writes it: decimal digits without a leading
// zero, 1 to RelayCount; nothing for anything else ("03", "x", "6").
std::optional<int> ParseRelay(std::string_view Text);

// "1 to 5".
std::string RelayRange();
// "no relay 6: the card has relays 1 to 5", with Given as the user wrote it
// (quoted by the caller where its messages quote).
std::string NoRelayText(std::string_view Given);
// "a pulse lasts 10 ms to 1 h (3600000 ms)".
std::string PulseRangeText();

// The digits of the given relays, in the order given, as one command.
// Throws std::invalid_argument (NoRelayText) for a number outside
// 1..RelayCount, or for no relay at all.
std::string RelayCommand(const std::vector<int>& Relays);

// One command for one card.
struct TCardCommand {
    enum class TKind { Toggle, Set, AllOff, Pulse };
    TKind Kind = TKind::Toggle;
    int Relay = 0;                        // Toggle, Set, Pulse: 1..RelayCount
    bool On = false;                      // Set: sends the digit only when the state differs
    std::chrono::milliseconds Length{0};  // Pulse: MinPulse..MaxPulse
};

// Why Command cannot be carried out by any card (NoRelayText,
// PulseRangeText); nothing when it can.
std::optional<std::string> CommandFault(const TCardCommand& Command);

// What became of a command. Each front end maps it to its own terms (HTTP
// to a status, MQTT to a log line); the card's side knows no protocol.
enum class TCommandOutcome {
    Done,         // carried out
    Invalid,      // no such relay, a pulse out of range (CommandFault)
    UnknownCard,  // no card of that id
    Busy,         // too much queued ahead of it
    Unavailable,  // the card's device is lost, or the line takes no bytes
    Stopping,     // the program is stopping
    EndedEarly,   // a pulse ended (or was dropped) by an off before its time
};
