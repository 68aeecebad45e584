#include "MqttMessages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "RelayPulse.h"

#ifndef RELAIS_HOMEPAGE
#define RELAIS_HOMEPAGE ""
#endif

namespace {

using nlohmann::json;

bool SameWord(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
           });
}

// A caption may hold anything the settings file held; HA gets valid UTF-8.
std::string Dump(const json& Document) { return Document.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view NextLevel(std::string_view& Rest) {
    const std::size_t Slash = Rest.find('/');
    const std::string_view Level = Rest.substr(0, Slash);
    Rest = Slash == std::string_view::npos ? std::string_view() : Rest.substr(Slash + 1);
    return Level;
}

}  // namespace

std::string TMqttTopics::RelayState(const std::string& Card, int N) const {
    return Topic + "/" + Card + "/relay/" + std::to_string(N) + "/state";
}

std::string TMqttTopics::RelaySet(const std::string& Card, int N) const {
    return Topic + "/" + Card + "/relay/" + std::to_string(N) + "/set";
}

std::vector<std::string> TMqttTopics::CommandFilters() const {
    return {Topic + "/+/relay/+/set", Topic + "/+/all-off", HomeAssistantStatus()};
}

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

std::string TMqttTopics::EventConfigTopic(const std::string& Card) const {
    return Prefix + "/event/" + Node() + "/" + Card + "_line/config";
}

std::string TMqttTopics::SensorConfigTopic(const std::string& Card) const {
    return Prefix + "/sensor/" + Node() + "/" + Card + "_last_line/config";
}

std::string TMqttTopics::BridgeConfigTopic() const { return Prefix + "/binary_sensor/" + Node() + "/bridge/config"; }

namespace {

// An entity id's object part as Home Assistant takes it: a to z, digits and
// single "_" inside (a unique_id may hold "-" and "." of the host's name).
std::string EntityId(const std::string& Platform, const std::string& UniqueId) {
    std::string Object;
    for (const char C : UniqueId) {
        const char L = char(std::tolower(static_cast<unsigned char>(C)));
        const bool Keep = (L >= 'a' && L <= 'z') || (L >= '0' && L <= '9');
        if (Keep)
            Object += L;
        else if (!Object.empty() && Object.back() != '_')
            Object += '_';
    }
    while (!Object.empty() && Object.back() == '_') Object.pop_back();
    return Platform + "." + Object;
}

// Who made the documents, as Home Assistant asks of every discovery message.
json Origin(const std::string& Version) {
    return {{"name", "rs232-relais-bridge"}, {"sw_version", Version}, {"support_url", RELAIS_HOMEPAGE}};
}

std::string HostSuffix(const TMqttTopics& Topics) {
    return Topics.HostId.empty() ? std::string() : " (" + Topics.HostId + ")";
}

// The host's device: the bridge itself, through which every card is reached.
json HostDevice(const TMqttTopics& Topics, const std::string& Version) {
    json Device = {{"identifiers", json::array({Topics.Node()})},
                   {"name", "rs232-relais-bridge" + HostSuffix(Topics)},
                   {"manufacturer", "Das Velmora-Team"},
                   {"model", "rs232-relais-bridge"},
                   {"sw_version", Version}};
    if (!Topics.PageUrl.empty()) Device["configuration_url"] = Topics.PageUrl;
    return Device;
}

// What every entity of a card shares: the device it belongs to, and that it
// is there only while the bridge and the card's device both are. Its
// unique_id is the node, the card and Object; its entity id stays what
// default_entity_id says, whatever the caption.
json CardEntity(const TMqttTopics& Topics, const TCardState& Card, const std::string& Platform,
                const std::string& Object, const std::string& Version) {
    const std::string Node = Topics.Node();
    const std::string UniqueId = Node + "_" + Card.Id + "_" + Object;
    json Device = {{"identifiers", json::array({Node + "_" + Card.Id})},
                   {"name", "Relaiskarte " + Card.Id + HostSuffix(Topics)},
                   {"manufacturer", "Das Velmora-Team"},
                   {"model", "RS232-Velmora Relaiskarte"},
                   {"sw_version", Version},
                   {"via_device", Node}};
    if (!Topics.PageUrl.empty()) Device["configuration_url"] = Topics.PageUrl;
    return {
        {"availability",
         json::array({{{"topic", Topics.BridgeAvailability()}}, {{"topic", Topics.CardAvailability(Card.Id)}}})},
        {"availability_mode", "all"},
        {"payload_available", PayloadOnline},
        {"payload_not_available", PayloadOffline},
        {"unique_id", UniqueId},
        {"default_entity_id", EntityId(Platform, UniqueId)},
        {"device", Device},
        {"origin", Origin(Version)},
    };
}

}  // namespace

std::string TMqttTopics::SwitchConfig(const TCardState& Card, const TRelayState& Relay,
                                      const std::string& Version) const {
    json Doc = CardEntity(*this, Card, "switch", "relay" + std::to_string(Relay.N), Version);
    // An empty caption stays empty, as on the window's button: no name of its own (HA shows the card's).
    Doc["name"] = Relay.Caption.empty() ? json(nullptr) : json(Relay.Caption);
    Doc["command_topic"] = RelaySet(Card.Id, Relay.N);
    Doc["state_topic"] = RelayState(Card.Id, Relay.N);
    Doc["payload_on"] = PayloadOn;
    Doc["payload_off"] = PayloadOff;
    Doc["state_on"] = PayloadOn;
    Doc["state_off"] = PayloadOff;
    Doc["optimistic"] = false;
    Doc["retain"] = false;
    return Dump(Doc);
}

std::string TMqttTopics::ButtonConfig(const TCardState& Card, const std::string& Version) const {
    json Doc = CardEntity(*this, Card, "button", "all_off", Version);
    Doc["name"] = "Alle Relais ausschalten";
    Doc["command_topic"] = AllOff(Card.Id);
    Doc["payload_press"] = PayloadPress;
    return Dump(Doc);
}

std::string TMqttTopics::EventConfig(const TCardState& Card, const std::string& Version) const {
    json Doc = CardEntity(*this, Card, "event", "line", Version);
    Doc["name"] = "Zeile der Karte";
    Doc["state_topic"] = Line(Card.Id);
    Doc["event_types"] = json::array({LineEventType});
    return Dump(Doc);
}

std::string TMqttTopics::SensorConfig(const TCardState& Card, const std::string& Version) const {
    json Doc = CardEntity(*this, Card, "sensor", "last_line", Version);
    Doc["name"] = "Letzte Zeile der Karte";
    Doc["state_topic"] = LastLine(Card.Id);
    Doc["entity_category"] = "diagnostic";
    Doc["icon"] = "mdi:message-text-outline";
    return Dump(Doc);
}

std::string TMqttTopics::BridgeConfig(const std::string& Version) const {
    const std::string UniqueId = Node() + "_bridge";
    json Doc = {
        {"name", "Verbunden"},
        {"unique_id", UniqueId},
        {"default_entity_id", EntityId("binary_sensor", UniqueId)},
        {"state_topic", BridgeAvailability()},
        {"payload_on", PayloadOnline},
        {"payload_off", PayloadOffline},
        {"device_class", "connectivity"},
        {"entity_category", "diagnostic"},
        {"device", HostDevice(*this, Version)},
        {"origin", Origin(Version)},
    };
    return Dump(Doc);
}

std::string TMqttTopics::LineEvent(const std::string& Text) {
    return Dump({{"event_type", LineEventType}, {"line", Text}});
}

std::string TMqttTopics::LastLineState(const std::string& Text) {
    // Home Assistant refuses a state longer than 255 characters.
    size_t Chars = 0, At = 0;
    while (At < Text.size() && Chars < 255) {
        const auto Lead = static_cast<unsigned char>(Text[At]);
        At += Lead < 0x80 ? 1 : Lead < 0xe0 ? 2 : Lead < 0xf0 ? 3 : 4;
        ++Chars;
    }
    return Text.substr(0, std::min(At, Text.size()));
}

std::vector<std::string> TMqttTopics::CardRetainedTopics(const std::string& Card) const {
    std::vector<std::string> Topics = {ButtonConfigTopic(Card), EventConfigTopic(Card), SensorConfigTopic(Card),
                                       CardAvailability(Card), LastLine(Card)};
    for (int N = 1; N <= RelayCount; ++N) {
        Topics.push_back(SwitchConfigTopic(Card, N));
        Topics.push_back(RelayState(Card, N));
    }
    return Topics;
}

std::vector<std::string> TMqttTopics::BridgeRetainedTopics() const {
    return {BridgeConfigTopic(), BridgeAvailability()};
}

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
    if (Number.size() != 1 || Number[0] < '1' || Number[0] > '0' + RelayCount || Rest != "set") return std::nullopt;
    Target.Relay = Number[0] - '0';
    return Target;
}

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
    const bool Digits =
        !Payload.empty() && std::all_of(Payload.begin(), Payload.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (!Digits) {
        Reason = "unknown command (ON, OFF, TOGGLE or a pulse in milliseconds)";
        return std::nullopt;
    }
    long long Ms = 0;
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
