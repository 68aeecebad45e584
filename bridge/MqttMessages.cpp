/*
 * Builds the bridge's MQTT topic strings and its Home Assistant discovery documents, and parses
 * what arrives on the command topics. TMqttTopics joins its Topic and Prefix with card ids and
 * relay numbers into state, set and config topics. ParseCommandTopic takes an incoming set or
 * all-off topic back apart into a card and an optional relay. Both config documents start from the
 * shared device and availability block of CardEntity and are written out through Dump.
 * ParseRelayCommand turns a set payload into a set, toggle or pulse command, and fills Reason when
 * it refuses the payload.
 */
#include "MqttMessages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "RelayPulse.h"

namespace {

using nlohmann::json;

// Compares letter by letter without regard to case, so "on", "On" and "ON" all match. The sizes
// are checked first so that std::equal never reads past the end of B. The cast to unsigned char
// keeps toupper defined for bytes above 127.
bool SameWord(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
           });
}

// A caption may hold anything the settings file held; HA gets valid UTF-8.
std::string Dump(const json& Document) { return Document.dump(-1, ' ', false, json::error_handler_t::replace); }

// Takes the first level off Rest and returns it. With no slash left, the whole rest is the level
// and Rest becomes empty. Example: "kitchen/relay/3/set" returns "kitchen" and leaves
// "relay/3/set".
std::string_view NextLevel(std::string_view& Rest) {
    const std::size_t Slash = Rest.find('/');
    const std::string_view Level = Rest.substr(0, Slash);
    Rest = Slash == std::string_view::npos ? std::string_view() : Rest.substr(Slash + 1);
    return Level;
}

}  // namespace

// Example: Topic "rs232-relais/host", card "com1" and relay 3 give
// "rs232-relais/host/com1/relay/3/state".
std::string TMqttTopics::RelayState(const std::string& Card, int N) const {
    return Topic + "/" + Card + "/relay/" + std::to_string(N) + "/state";
}

std::string TMqttTopics::RelaySet(const std::string& Card, int N) const {
    return Topic + "/" + Card + "/relay/" + std::to_string(N) + "/set";
}

// The single-level "+" wildcards let one subscription per filter cover every card and relay. Each
// message that matches is then checked by ParseCommandTopic, which also refuses relay numbers
// outside 1..RelayCount.
std::vector<std::string> TMqttTopics::CommandFilters() const {
    return {Topic + "/+/relay/+/set", Topic + "/+/all-off", HomeAssistantStatus()};
}

// Every byte other than a letter, a digit, "_" or "-" becomes "_", so "rs232-relais/host" gives
// "rs232-relais_host". The result is used as a single topic level and as the start of unique ids
// and device identifiers.
std::string TMqttTopics::Node() const {
    std::string Out = Topic;
    for (char& C : Out)
        if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_' && C != '-') C = '_';
    return Out;
}

std::string TMqttTopics::SwitchConfigTopic(const std::string& Card, int N) const {
    return Prefix + "/switch/" + Node() + "/" + Card + "_relay" + std::to_string(N) + "/config";
}

std::string TMqttTopics::ButtonConfigTopic(const std::string& Card) const {
    return Prefix + "/button/" + Node() + "/" + Card + "_all_off/config";
}

namespace {

// What every entity of a card shares: the device it belongs to, and that it
// is there only while the bridge and the card's device both are.
json CardEntity(const TMqttTopics& Topics, const std::string& Node, const TCardState& Card,
                const std::string& Version) {
    // availability_mode "all" shows the entity as available only while both the bridge's topic and
    // the card's topic carry PayloadOnline. Node is part of the identifier, so the same card id
    // under two bridge topics makes two devices.
    return {
        {"availability",
         json::array({{{"topic", Topics.BridgeAvailability()}}, {{"topic", Topics.CardAvailability(Card.Id)}}})},
        {"availability_mode", "all"},
        {"payload_available", PayloadOnline},
        {"payload_not_available", PayloadOffline},
        {"device",
         {{"identifiers", json::array({Node + "_" + Card.Id})},
          {"name", "Relaiskarte " + Card.Id},
          {"manufacturer", "Das Velmora-Team"},
          {"model", "RS232-Velmora Relaiskarte"},
          {"sw_version", Version}}},
    };
}

}  // namespace

std::string TMqttTopics::SwitchConfig(const TCardState& Card, const TRelayState& Relay,
                                      const std::string& Version) const {
    json Doc = CardEntity(*this, Node(), Card, Version);
    // Node, card id and relay number together keep the id stable for as long as Topic and the
    // card's id stay the same.
    Doc["unique_id"] = Node() + "_" + Card.Id + "_relay" + std::to_string(Relay.N);
    // An empty caption stays empty, as on the window's button: no name of its own (HA shows the card's).
    Doc["name"] = Relay.Caption.empty() ? json(nullptr) : json(Relay.Caption);
    Doc["command_topic"] = RelaySet(Card.Id, Relay.N);
    Doc["state_topic"] = RelayState(Card.Id, Relay.N);
    Doc["payload_on"] = PayloadOn;
    Doc["payload_off"] = PayloadOff;
    Doc["state_on"] = PayloadOn;
    Doc["state_off"] = PayloadOff;
    // With optimistic off, the switch shows only what arrives on state_topic, never the state it
    // just asked for.
    Doc["optimistic"] = false;
    Doc["retain"] = false;
    return Dump(Doc);
}

std::string TMqttTopics::ButtonConfig(const TCardState& Card, const std::string& Version) const {
    json Doc = CardEntity(*this, Node(), Card, Version);
    Doc["unique_id"] = Node() + "_" + Card.Id + "_all_off";
    Doc["name"] = "Alle Relais ausschalten";
    Doc["command_topic"] = AllOff(Card.Id);
    Doc["payload_press"] = PayloadPress;
    return Dump(Doc);
}

// Example with Topic "t": "t/kitchen/relay/3/set" gives card "kitchen" and relay 3, and
// "t/kitchen/all-off" gives the card with Relay left at its default. The size test comes first, so
// Text[Topic.size()] always exists, and a topic that merely begins with Topic, such as "tx/...",
// is refused.
std::optional<TMqttTopics::TTarget> TMqttTopics::ParseCommandTopic(std::string_view Text) const {
    if (Text.size() <= Topic.size() || Text.substr(0, Topic.size()) != Topic || Text[Topic.size()] != '/')
        return std::nullopt;
    std::string_view Rest = Text.substr(Topic.size() + 1);
    TTarget Target;
    Target.Card = std::string(NextLevel(Rest));
    if (Target.Card.empty()) return std::nullopt;
    const std::string_view Kind = NextLevel(Rest);
    if (Kind == "all-off" && Rest.empty()) return Target;
    if (Kind != "relay") return std::nullopt;
    const std::string_view Number = NextLevel(Rest);
    // Only one digit from 1 to RelayCount passes, so "03" and "10" are refused. Rest must be
    // exactly "set", so a longer tail also fails.
    if (Number.size() != 1 || Number[0] < '1' || Number[0] > '0' + RelayCount || Rest != "set") return std::nullopt;
    Target.Relay = Number[0] - '0';
    return Target;
}

// ON and OFF give a Set command and TOGGLE gives a Toggle, all matched without regard to case. A
// string of plain digits gives a Pulse of that many milliseconds.
std::optional<TCardCommand> ParseRelayCommand(int Relay, std::string_view Payload, std::string& Reason) {
    TCardCommand Command;
    Command.Relay = Relay;
    if (SameWord(Payload, PayloadOn) || SameWord(Payload, PayloadOff)) {
        Command.Kind = TCardCommand::TKind::Set;
        Command.On = SameWord(Payload, PayloadOn);
        return Command;
    }
    if (SameWord(Payload, "TOGGLE")) {
        Command.Kind = TCardCommand::TKind::Toggle;
        return Command;
    }
    // Only unsigned decimal digits reach from_chars, so signs, blanks and fractions get the
    // unknown-command reason instead.
    const bool Digits =
        !Payload.empty() && std::all_of(Payload.begin(), Payload.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (!Digits) {
        Reason = "unknown command (ON, OFF, TOGGLE or a pulse in milliseconds)";
        return std::nullopt;
    }
    long long Ms = 0;
    // A number too long for long long makes from_chars report an error, which lands in the same
    // range message. Example: "250" becomes a 250 ms pulse when it lies between MinPulse and
    // MaxPulse.
    const auto [End, Error] = std::from_chars(Payload.data(), Payload.data() + Payload.size(), Ms);
    if (Error != std::errc() || Ms < MinPulse.count() || Ms > MaxPulse.count()) {
        Reason = "a pulse takes " + std::to_string(MinPulse.count()) + " to " + std::to_string(MaxPulse.count()) +
                 " milliseconds";
        return std::nullopt;
    }
    Command.Kind = TCardCommand::TKind::Pulse;
    Command.Length = std::chrono::milliseconds(Ms);
    return Command;
}
