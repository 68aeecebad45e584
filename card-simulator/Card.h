#pragma once
#include <array>
#include <optional>
#include <string>

// The five relays of the card and its answer to each command byte.
class RelayCard {
public:
    static constexpr int kRelays = 5;

    // "0" switches all relays off, "1".."5" switch one over; any other byte
    // is no command and gets no answer.
    std::optional<std::string> Apply(unsigned char byte);

    bool On(int relay) const { return on_.at(relay - 1); }
    // "EIN"/"AUS" for each relay, as in the answers: "1:EIN 2:AUS ...".
    std::string Summary() const;

private:
    std::array<bool, kRelays> on_{};
};
