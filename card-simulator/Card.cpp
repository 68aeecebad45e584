/*
 * Turns each command byte into new relay states and the card's answer text, and sums up every
 * relay on one line.
 */
#include "Card.h"

std::optional<std::string> RelayCard::Apply(unsigned char byte) {
    if (byte == '0') {
        on_.fill(false);
        return std::string("Alle Relais AUS\r\n");
    }
    // Bytes '1' to '5' pick relays 1 to 5; for example, '3' flips on_[2] and answers "Relais 3
    // EIN" if that relay was off.
    if (byte >= '1' && byte <= '0' + kRelays) {
        const int relay = byte - '0';
        bool& on = on_[relay - 1];
        on = !on;
        return "Relais " + std::to_string(relay) + (on ? " EIN\r\n" : " AUS\r\n");
    }
    return std::nullopt;
}

std::string RelayCard::Summary() const {
    std::string text;
    for (int relay = 1; relay <= kRelays; ++relay) {
        if (relay > 1) text += ' ';
        text += std::to_string(relay) + (On(relay) ? ":EIN" : ":AUS");
    }
    return text;
}
