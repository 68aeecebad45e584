/*
 * Parses the relay rules given as text (power-on modes, interlock groups "CARD/R1,R2", auto-off
 * pulses "CARD/RELAY=MS") and derives card ids. SplitCard splits each rule into a card name and a
 * rest. CardName vets the name and lowers it, and RelayNumber bounds each relay number in the rest
 * to 1..RelayCount. Every parse failure throws std::invalid_argument quoting the offending text.
 */
#include "RelayRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace {

// The cast keeps bytes above 127 out of std::tolower's undefined range.
char Lower(char C) { return char(std::tolower(static_cast<unsigned char>(C))); }

bool NameChar(char C) { return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' || C == '-'; }

// A whole decimal number, nothing else.
std::optional<long long> Number(const std::string& Text) {
    long long Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    // The end check refuses trailing text: "12a" stops at 'a' and gives nothing. "-3" parses, and
    // the callers' bounds refuse it.
    if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
    return Value;
}

// "CARD/REST": the card's name and the rest.
std::pair<std::string, std::string> SplitCard(const std::string& Text, const std::string& Form) {
    // Only the first slash splits: "Kitchen/1,2" gives "kitchen" and "1,2".
    const size_t Slash = Text.find('/');
    if (Slash == std::string::npos) throw std::invalid_argument("\"" + Text + "\" is not " + Form);
    const auto Card = CardName(Text.substr(0, Slash));
    if (!Card) throw std::invalid_argument("\"" + Text.substr(0, Slash) + "\" is not a card's id");
    return {*Card, Text.substr(Slash + 1)};
}

int RelayNumber(const std::string& Text) {
    const auto N = Number(Text);
    if (!N || *N < 1 || *N > RelayCount) throw std::invalid_argument(NoRelayText("\"" + Text + "\""));
    return int(*N);
}

}  // namespace

bool SameCardId(const std::string& A, const std::string& B) {
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return Lower(X) == Lower(Y); });
}

std::optional<TPowerOn> ParsePowerOn(const std::string& Text) {
    if (Text == "off") return TPowerOn::Off;
    if (Text == "restore") return TPowerOn::Restore;
    if (Text == "keep") return TPowerOn::Keep;
    return std::nullopt;
}

const char* PowerOnName(TPowerOn Mode) {
    switch (Mode) {
        case TPowerOn::Off:
            return "off";
        case TPowerOn::Keep:
            return "keep";
        case TPowerOn::Restore:
            break;
    }
    return "restore";
}

TInterlock ParseInterlock(const std::string& Text) {
    const std::string Form = "CARD/R1,R2[,...]";
    auto [Card, Rest] = SplitCard(Text, Form);
    TInterlock Group{Card, {}};
    size_t Start = 0;
    for (;;) {
        // For "1,3" the first pass takes "1". The second pass finds no comma and takes "3" through
        // npos. An empty piece, as in "1,,", fails in RelayNumber.
        const size_t Comma = Rest.find(',', Start);
        const int N = RelayNumber(Rest.substr(Start, Comma - Start));
        if (std::count(Group.Relays.begin(), Group.Relays.end(), N))
            throw std::invalid_argument("relay " + std::to_string(N) + " is named twice in \"" + Text + "\"");
        Group.Relays.push_back(N);
        if (Comma == std::string::npos) break;
        Start = Comma + 1;
    }
    // A single relay passes the loop and is refused only here.
    if (Group.Relays.size() < 2)
        throw std::invalid_argument("\"" + Text + "\" is not " + Form + " (two relays or more)");
    return Group;
}

TAutoOff ParseAutoOff(const std::string& Text) {
    const std::string Form = "CARD/RELAY=MS";
    auto [Card, Rest] = SplitCard(Text, Form);
    const size_t Eq = Rest.find('=');
    if (Eq == std::string::npos) throw std::invalid_argument("\"" + Text + "\" is not " + Form);
    // The relay is checked before the length, so a bad relay's error comes first.
    TAutoOff Rule{Card, RelayNumber(Rest.substr(0, Eq)), {}};
    const auto Ms = Number(Rest.substr(Eq + 1));
    if (!Ms || *Ms < MinPulse.count() || *Ms > MaxPulse.count())
        throw std::invalid_argument("\"" + Text + "\": a pulse lasts " + std::to_string(MinPulse.count()) + " to " +
                                    std::to_string(MaxPulse.count()) + " ms");
    Rule.Length = std::chrono::milliseconds(*Ms);
    return Rule;
}

std::optional<std::string> CardName(const std::string& Text) {
    if (Text.empty() || Text.size() > 32) return std::nullopt;
    std::string Name;
    for (const char C : Text) {
        if (!NameChar(Lower(C))) return std::nullopt;
        Name += Lower(C);
    }
    return Name;
}

std::string CardIdOfPath(const std::string& Path) {
    // With no slash, npos + 1 wraps to 0 and the whole path is kept, while a trailing '/' leaves
    // an empty part, named "card". Unlike CardName, other characters become '_' and no length
    // bound applies: "/dev/ttyUSB0" gives "ttyusb0".
    std::string Last = Path.substr(Path.find_last_of('/') + 1);
    if (Last.empty()) Last = "card";
    std::string Id;
    for (const char C : Last) Id += NameChar(Lower(C)) ? Lower(C) : '_';
    return Id;
}
