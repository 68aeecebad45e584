// What a card does at power-on and the rules its relays follow, whichever
// way a command comes in (HTTP, the page, MQTT): an interlock group lets
// only one of its relays be on, an auto-off relay is only ever on for a
// pulse. The card service applies them; the front ends know nothing of them.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RelayCard.h"

// What the bridge sends when it opens a card's port (at the start and when
// an unplugged adapter comes back).
enum class TPowerOn {
    Off,      // "0": every relay off
    Restore,  // "0", then the digits of the relays last known on
    Keep,     // nothing: the saved state is taken as the card's
};

struct TInterlock {
    std::string Card;
    std::vector<int> Relays;  // two or more, each once
};

struct TAutoOff {
    std::string Card;
    int Relay = 0;
    std::chrono::milliseconds Length{0};
};

// One card's share of the rules.
struct TRelayRules {
    TPowerOn PowerOn = TPowerOn::Restore;
    // For each relay the others of its interlock groups.
    std::array<std::vector<int>, RelayCount> Partners{};
    std::chrono::milliseconds InterlockWait{0};
    // For each relay its pulse length when it is an auto-off relay.
    std::array<std::optional<std::chrono::milliseconds>, RelayCount> AutoOff{};
};

// Card ids compare without regard to case everywhere.
bool SameCardId(const std::string& A, const std::string& B);

// "off", "restore" or "keep"; nothing for anything else.
std::optional<TPowerOn> ParsePowerOn(const std::string& Text);
const char* PowerOnName(TPowerOn Mode);

// "CARD/R1,R2[,...]" and "CARD/RELAY=MS"; throw std::invalid_argument with
// the reason.
TInterlock ParseInterlock(const std::string& Text);
TAutoOff ParseAutoOff(const std::string& Text);

// A card name as --port NAME=... gives it: [a-z0-9_-], 1 to 32 characters
// (upper case letters are taken as lower case). Nothing when it is not one.
std::optional<std::string> CardName(const std::string& Text);
// A stable id for a device named by its path: the path's last part reduced
// to [a-z0-9_-] (a /dev/serial/by-id name stays the same whichever USB port
// the adapter is in).
std::string CardIdOfPath(const std::string& Path);
