/*
 * Checks and wording for relay numbers and pulse lengths, shared so that every program rejects the
 * same input with the same text. RelayCommand and CommandFault build on IsRelay, NoRelayText and
 * PulseRangeText; nothing here touches a port.
 */
#include "RelayCard.h"

#include <stdexcept>

bool IsRelay(int N) { return N >= 1 && N <= RelayCount; }

bool IsPulseLength(std::chrono::milliseconds Length) { return Length >= MinPulse && Length <= MaxPulse; }

std::optional<int> ParseRelay(std::string_view Text) {
    // Two digits at most: enough for any count up to 99, and no overflow.
    if (Text.empty() || Text.size() > 2 || Text[0] == '0' || Text.find_first_not_of("0123456789") != Text.npos)
        return std::nullopt;
    // The checks above leave one or two digits with no leading zero: "12" gives 12, which IsRelay
    // then refuses.
    int N = 0;
    for (const char C : Text) N = N * 10 + (C - '0');
    if (!IsRelay(N)) return std::nullopt;
    return N;
}

std::string RelayRange() { return "1 to " + std::to_string(RelayCount); }

std::string NoRelayText(std::string_view Given) {
    // Appended, not one expression: g++ 12 warns (-Wrestrict, wrongly) about
    // the temporaries of "literal" + string + "literal".
    std::string Text = "no relay ";
    Text += Given;
    Text += ": the card has relays ";
    Text += RelayRange();
    return Text;
}

std::string PulseRangeText() {
    return "a pulse lasts " + std::to_string(MinPulse.count()) + " ms to 1 h (" + std::to_string(MaxPulse.count()) +
           " ms)";
}

std::string RelayCommand(const std::vector<int>& Relays) {
    if (Relays.empty()) throw std::invalid_argument("no relay given");
    std::string Command;
    for (const int N : Relays) {
        if (!IsRelay(N)) throw std::invalid_argument(NoRelayText(std::to_string(N)));
        // IsRelay keeps N to a single digit, so {3, 1} gives "31".
        Command += char('0' + N);
    }
    return Command;
}

std::optional<std::string> CommandFault(const TCardCommand& Command) {
    // AllOff names no relay, so its Relay is not checked; a pulse is checked for its relay first,
    // then for its length.
    if (Command.Kind != TCardCommand::TKind::AllOff && !IsRelay(Command.Relay))
        return NoRelayText(std::to_string(Command.Relay));
    if (Command.Kind == TCardCommand::TKind::Pulse && !IsPulseLength(Command.Length)) return PulseRangeText();
    return std::nullopt;
}
