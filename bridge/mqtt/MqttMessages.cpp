/*
 * Turns one table of Home Assistant entities into everything the MQTT side sends and reads:
 * discovery documents, state publications, the retained topics of a card or of the host, the
 * subscription filters, and the parsing of incoming commands. Each table row carries topic
 * patterns with "{card}" and "{n}" fields. Fill substitutes these fields to build outgoing topics,
 * and Levels splits incoming topics so ParseCommandTopic can match them back to a row. Config
 * assembles one JSON discovery document per host entity, per card entity and per relay, and links
 * each card's device to the host's device through via_device. A matched command row's Command
 * function turns the payload into a TCardCommand or into a reason for refusal.
 */
#include "MqttMessages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "RelayPulse.h"

#ifndef RELAIS_HOMEPAGE
// Without the define, support_url in every origin document is an empty string.
#define RELAIS_HOMEPAGE ""
#endif

namespace {

using nlohmann::json;

// Sizes are compared first, then each pair of characters through toupper on unsigned char, which
// avoids undefined behaviour for bytes above 0x7f; so "toggle", "Toggle" and "TOGGLE" are all the
// same word.
bool SameWord(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
           });
}

// A caption may hold anything the settings file held; HA gets valid UTF-8.
std::string Dump(const json& Document) { return Document.dump(-1, ' ', false, json::error_handler_t::replace); }

// A topic's levels, the empty ones too ("a//b", "a/").
std::vector<std::string_view> Levels(std::string_view Text) {
    // Each level is a view into Text, so Text must outlive the result. "a//b" gives "a", "", "b";
    // "a/" gives "a", ""; an empty Text gives one empty level.
    std::vector<std::string_view> Out;
    for (;;) {
        const std::size_t Slash = Text.find('/');
        Out.push_back(Text.substr(0, Slash));
        if (Slash == std::string_view::npos) return Out;
        Text.remove_prefix(Slash + 1);
    }
}

// Matched literally inside patterns by Fill, and as whole levels by ParseCommandTopic.
constexpr std::string_view CardField = "{card}";
constexpr std::string_view RelayField = "{n}";

// A topic pattern of the table with the card's id and the relay's number.
std::string Fill(std::string_view Pattern, const std::string& Card, const std::string& N) {
    // Scans left to right, replacing each field where it starts: "{card}/relay/{n}/set" with Card
    // "k1" and N "3" gives "k1/relay/3/set". An empty N makes "{n}" vanish, and CommandFilters
    // passes "+" for both fields to get single-level wildcards.
    std::string Out;
    while (!Pattern.empty()) {
        if (Pattern.substr(0, CardField.size()) == CardField) {
            Out += Card;
            Pattern.remove_prefix(CardField.size());
        } else if (Pattern.substr(0, RelayField.size()) == RelayField) {
            Out += N;
            Pattern.remove_prefix(RelayField.size());
        } else {
            Out += Pattern.front();
            Pattern.remove_prefix(1);
        }
    }
    return Out;
}

// The relay number is ignored, and unlike relay commands the payload must equal PayloadPress
// exactly, case included.
std::optional<TCardCommand> ParseAllOffCommand(int, std::string_view Payload, std::string& Reason) {
    if (Payload != PayloadPress) {
        Reason = "unknown command (PRESS)";
        return std::nullopt;
    }
    TCardCommand Command;
    Command.Kind = TCardCommand::TKind::AllOff;
    return Command;
}

}  // namespace

const std::vector<THaEntity>& HaEntities() {
    // Row order matters: discovery is published in this order, and ParseCommandTopic returns the
    // first row that matches. Rows without a CommandTopic get no subscription, and a row whose
    // Name is nullptr takes the relay's caption in Config.
    static const std::vector<THaEntity> Entities = {
        {.Component = "switch",
         .Scope = TEntityScope::Relay,
         .Object = "relay",
         .Name = nullptr,
         .StateTopic = "{card}/relay/{n}/state",
         .State = TEntityState::RelayOn,
         .CommandTopic = "{card}/relay/{n}/set",
         .Command = ParseRelayCommand,
         .AddKeys =
             [](json& Doc) {
                 // Because optimistic is false, HA shows the switch's state only from the state
                 // topic, not from the command it sent; retain false makes HA send its commands
                 // unretained.
                 Doc["payload_on"] = PayloadOn;
                 Doc["payload_off"] = PayloadOff;
                 Doc["state_on"] = PayloadOn;
                 Doc["state_off"] = PayloadOff;
                 Doc["optimistic"] = false;
                 Doc["retain"] = false;
             }},
        {.Component = "button",
         .Scope = TEntityScope::Card,
         .Object = "all_off",
         .Name = "Alle Relais ausschalten",
         .CommandTopic = "{card}/all-off",
         .Command = ParseAllOffCommand,
         .AddKeys = [](json& Doc) { Doc["payload_press"] = PayloadPress; }},
        {.Component = "event",
         .Scope = TEntityScope::Card,
         .Object = "line",
         .Name = "Zeile der Karte",
         .StateTopic = "{card}/line",
         .State = TEntityState::LineEvent,
         .AddKeys = [](json& Doc) { Doc["event_types"] = json::array({LineEventType}); }},
        {.Component = "sensor",
         .Scope = TEntityScope::Card,
         .Object = "last_line",
         .Name = "Letzte Zeile der Karte",
         .StateTopic = "{card}/line/last",
         .State = TEntityState::LastLine,
         .AddKeys =
             [](json& Doc) {
                 Doc["entity_category"] = "diagnostic";
                 Doc["icon"] = "mdi:message-text-outline";
             }},
        // The host's device: whether the bridge is connected.
        {.Component = "binary_sensor",
         .Scope = TEntityScope::Host,
         .Object = "bridge",
         .Name = "Verbunden",
         .StateTopic = "availability",
         .State = TEntityState::BridgeOnline,
         .AddKeys =
             [](json& Doc) {
                 // The sensor reads the same online and offline payloads that BridgeStates
                 // publishes to Topic + "/availability".
                 Doc["payload_on"] = PayloadOnline;
                 Doc["payload_off"] = PayloadOffline;
                 Doc["device_class"] = "connectivity";
                 Doc["entity_category"] = "diagnostic";
             }},
    };
    return Entities;
}

std::vector<std::string> TMqttTopics::CommandFilters() const {
    // One wildcard filter per row with a command topic: with Topic "relais" these are
    // "relais/+/relay/+/set" and "relais/+/all-off", followed by the HomeAssistantStatus topic.
    std::vector<std::string> Filters;
    for (const THaEntity& Entity : HaEntities())
        if (!Entity.CommandTopic.empty()) Filters.push_back(Topic + "/" + Fill(Entity.CommandTopic, "+", "+"));
    Filters.push_back(HomeAssistantStatus());
    return Filters;
}

std::string TMqttTopics::Node() const {
    // Replaces every character other than letters, digits, "_" and "-" with "_", so "home/relais"
    // becomes "home_relais". A slash would otherwise add a level to the config topic and break the
    // unique ids.
    std::string Out = Topic;
    for (char& C : Out)
        if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_' && C != '-') C = '_';
    return Out;
}

namespace {

// The object id: the card's and the relay's part in it where the entity has them.
std::string ObjectId(const THaEntity& Entity, const std::string& Card, int N) {
    // A relay row with card "k1" and N 3 gives "k1_relay3", a card row gives "k1_all_off", and the
    // host row gives just "bridge".
    std::string Id(Entity.Object);
    if (Entity.Scope == TEntityScope::Relay) Id += std::to_string(N);
    if (Entity.Scope != TEntityScope::Host) Id = Card + "_" + Id;
    return Id;
}

std::string RelayText(const THaEntity& Entity, int N) {
    // Empty for card and host rows, so their N never reaches a topic.
    return Entity.Scope == TEntityScope::Relay ? std::to_string(N) : std::string();
}

}  // namespace

std::string TMqttTopics::ConfigTopic(const THaEntity& Entity, const std::string& Card, int N) const {
    // With Prefix "ha" and Node "relais" this gives "ha/switch/relais/k1_relay3/config".
    return Prefix + "/" + std::string(Entity.Component) + "/" + Node() + "/" + ObjectId(Entity, Card, N) + "/config";
}

std::string TMqttTopics::StateTopic(const THaEntity& Entity, const std::string& Card, int N) const {
    return Topic + "/" + Fill(Entity.StateTopic, Card, RelayText(Entity, N));
}

std::string TMqttTopics::CommandTopic(const THaEntity& Entity, const std::string& Card, int N) const {
    return Topic + "/" + Fill(Entity.CommandTopic, Card, RelayText(Entity, N));
}

namespace {

// An entity id's object part as Home Assistant takes it: a to z, digits and
// single "_" inside (a unique_id may hold "-" and "." of the host's name).
std::string EntityId(std::string_view Platform, const std::string& UniqueId) {
    // Lowercases, and collapses each run of other characters into one "_" with none leading;
    // trailing ones are stripped below. "Relais.Host-1_k1_relay3" becomes
    // "switch.relais_host_1_k1_relay3".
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
    return std::string(Platform) + "." + Object;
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
    // Node() is the identifier that each card's via_device names, so both must derive from the
    // same Node().
    json Device = {{"identifiers", json::array({Topics.Node()})},
                   {"name", "rs232-relais-bridge" + HostSuffix(Topics)},
                   {"manufacturer", "Das Velmora-Team"},
                   {"model", "rs232-relais-bridge"},
                   {"sw_version", Version}};
    if (!Topics.PageUrl.empty()) Device["configuration_url"] = Topics.PageUrl;
    return Device;
}

// A card's device, reached through the host's.
json CardDevice(const TMqttTopics& Topics, const TCardState& Card, const std::string& Version) {
    const std::string Node = Topics.Node();
    // Prefixing the node keeps a card's device distinct when two hosts drive cards with the same
    // id.
    json Device = {{"identifiers", json::array({Node + "_" + Card.Id})},
                   {"name", "Relaiskarte " + Card.Id + HostSuffix(Topics)},
                   {"manufacturer", "Das Velmora-Team"},
                   {"model", "RS232-Velmora Relaiskarte"},
                   {"sw_version", Version},
                   {"via_device", Node}};
    if (!Topics.PageUrl.empty()) Device["configuration_url"] = Topics.PageUrl;
    return Device;
}

}  // namespace

std::string TMqttTopics::Config(const THaEntity& Entity, const TCardState& Card, int N,
                                const std::string& Version) const {
    // For host rows Card is an empty TCardState and N is 0.
    const bool OfHost = Entity.Scope == TEntityScope::Host;
    // Its entity id stays what default_entity_id says, whatever the caption.
    const std::string UniqueId = Node() + "_" + ObjectId(Entity, Card.Id, N);
    json Doc = {
        {"unique_id", UniqueId},
        {"default_entity_id", EntityId(Entity.Component, UniqueId)},
        {"device", OfHost ? HostDevice(*this, Version) : CardDevice(*this, Card, Version)},
        {"origin", Origin(Version)},
    };
    if (Entity.Name) {
        Doc["name"] = Entity.Name;
    } else {
        // An empty caption stays empty, as on the window's button: no name of
        // its own (HA shows the card's).
        const std::string& Caption = Card.Relays.at(std::size_t(N - 1)).Caption;
        Doc["name"] = Caption.empty() ? json(nullptr) : json(Caption);
    }
    // A card's entity is there only while the bridge and the card's device
    // both are.
    if (!OfHost) {
        // With availability_mode "all", HA counts the entity available only while both topics last
        // carried payload_available.
        Doc["availability"] = json::array({{{"topic", BridgeAvailability()}}, {{"topic", CardAvailability(Card.Id)}}});
        Doc["availability_mode"] = "all";
        Doc["payload_available"] = PayloadOnline;
        Doc["payload_not_available"] = PayloadOffline;
    }
    if (!Entity.StateTopic.empty()) Doc["state_topic"] = StateTopic(Entity, Card.Id, N);
    if (!Entity.CommandTopic.empty()) Doc["command_topic"] = CommandTopic(Entity, Card.Id, N);
    // Runs last, so a row's keys may add to or overwrite what was set above.
    Entity.AddKeys(Doc);
    return Dump(Doc);
}

std::vector<TPublication> TMqttTopics::HostDiscovery(const std::string& Version) const {
    std::vector<TPublication> Out;
    for (const THaEntity& Entity : HaEntities())
        if (Entity.Scope == TEntityScope::Host) Out.push_back({ConfigTopic(Entity), Config(Entity, {}, 0, Version)});
    return Out;
}

std::vector<TPublication> TMqttTopics::CardDiscovery(const TCardState& Card, const std::string& Version) const {
    std::vector<TPublication> Out;
    for (const THaEntity& Entity : HaEntities()) {
        // Card rows yield one document per card; relay rows yield one per relay actually in
        // Card.Relays, using each relay's own N.
        if (Entity.Scope == TEntityScope::Card)
            Out.push_back({ConfigTopic(Entity, Card.Id), Config(Entity, Card, 0, Version)});
        if (Entity.Scope == TEntityScope::Relay)
            for (const TRelayState& Relay : Card.Relays)
                Out.push_back({ConfigTopic(Entity, Card.Id, Relay.N), Config(Entity, Card, Relay.N, Version)});
    }
    return Out;
}

// One publication per row with the BridgeOnline state, carrying the online or offline payload.
std::vector<TPublication> TMqttTopics::BridgeStates(bool Online) const {
    std::vector<TPublication> Out;
    for (const THaEntity& Entity : HaEntities())
        if (Entity.State == TEntityState::BridgeOnline)
            Out.push_back({StateTopic(Entity), Online ? PayloadOnline : PayloadOffline});
    return Out;
}

// N 0 selects every relay of the card. An N that the card does not have gives an empty list.
std::vector<TPublication> TMqttTopics::RelayStates(const TCardState& Card, int N) const {
    std::vector<TPublication> Out;
    for (const THaEntity& Entity : HaEntities())
        if (Entity.State == TEntityState::RelayOn)
            for (const TRelayState& Relay : Card.Relays)
                if (N == 0 || Relay.N == N)
                    Out.push_back({StateTopic(Entity, Card.Id, Relay.N), Relay.On ? PayloadOn : PayloadOff});
    return Out;
}

std::vector<TPublication> TMqttTopics::LineStates(const std::string& Card, const std::string& Text) const {
    std::vector<TPublication> Out;
    for (const THaEntity& Entity : HaEntities()) {
        // Each line once, as it comes: an event is not retained.
        if (Entity.State == TEntityState::LineEvent) Out.push_back({StateTopic(Entity, Card), LineEvent(Text), false});
        if (Entity.State == TEntityState::LastLine) Out.push_back({StateTopic(Entity, Card), LastLineState(Text)});
    }
    return Out;
}

std::string TMqttTopics::LineEvent(const std::string& Text) {
    // Dump replaces invalid UTF-8, so any line text yields valid JSON.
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

namespace {

bool Retained(TEntityState State) {
    // LineEvent is missing on purpose of the code's rule that events are sent once, so its topic
    // is not listed among a card's retained topics.
    return State == TEntityState::BridgeOnline || State == TEntityState::RelayOn || State == TEntityState::LastLine;
}

}  // namespace

std::vector<std::string> TMqttTopics::CardRetainedTopics(const std::string& Card) const {
    // Relay rows are listed for N 1 to RelayCount whatever the card has, card rows once with N 0,
    // so every retained topic a card could have is covered.
    std::vector<std::string> Topics = {CardAvailability(Card)};
    for (const THaEntity& Entity : HaEntities()) {
        if (Entity.Scope == TEntityScope::Host) continue;
        const int Last = Entity.Scope == TEntityScope::Relay ? RelayCount : 0;
        for (int N = Last ? 1 : 0; N <= Last; ++N) {
            Topics.push_back(ConfigTopic(Entity, Card, N));
            if (Retained(Entity.State)) Topics.push_back(StateTopic(Entity, Card, N));
        }
    }
    return Topics;
}

std::vector<std::string> TMqttTopics::BridgeRetainedTopics() const {
    std::vector<std::string> Topics;
    for (const THaEntity& Entity : HaEntities()) {
        if (Entity.Scope != TEntityScope::Host) continue;
        Topics.push_back(ConfigTopic(Entity));
        if (Retained(Entity.State)) Topics.push_back(StateTopic(Entity));
    }
    return Topics;
}

std::optional<TMqttTopics::TTarget> TMqttTopics::ParseCommandTopic(std::string_view Text) const {
    // Text must be Topic followed by "/". With Topic "relais", "relais/k1/all-off" passes, while
    // "relaisx/k1/all-off" and "relais" alone fail.
    if (Text.size() <= Topic.size() || Text.substr(0, Topic.size()) != Topic || Text[Topic.size()] != '/')
        return std::nullopt;
    const std::vector<std::string_view> Given = Levels(Text.substr(Topic.size() + 1));
    for (const THaEntity& Entity : HaEntities()) {
        if (Entity.CommandTopic.empty()) continue;
        const std::vector<std::string_view> Wanted = Levels(Entity.CommandTopic);
        // Levels must match one to one, so "k1/relay/3/set/x" fits no row.
        if (Wanted.size() != Given.size()) continue;
        TTarget Target{&Entity, "", 0};
        bool Matches = true;
        for (std::size_t I = 0; Matches && I < Wanted.size(); ++I) {
            const std::string_view Level = Given[I];
            if (Wanted[I] == CardField) {
                Target.Card = std::string(Level);
                // Any non-empty level is taken as the card id.
                Matches = !Level.empty();
            } else if (Wanted[I] == RelayField) {
                // Only a single digit from 1 to RelayCount is accepted, so "0", "03" and "10"
                // never match.
                Matches = Level.size() == 1 && Level[0] >= '1' && Level[0] <= '0' + RelayCount;
                if (Matches) Target.Relay = Level[0] - '0';
            } else {
                Matches = Level == Wanted[I];
            }
        }
        // The first matching row in table order wins.
        if (Matches) return Target;
    }
    return std::nullopt;
}

std::optional<TCardCommand> ParseRelayCommand(int Relay, std::string_view Payload, std::string& Reason) {
    TCardCommand Command;
    Command.Relay = Relay;
    // Matched case-insensitively, so "on" sets the relay on just as "ON" does.
    if (SameWord(Payload, PayloadOn) || SameWord(Payload, PayloadOff)) {
        Command.Kind = TCardCommand::TKind::Set;
        Command.On = SameWord(Payload, PayloadOn);
        return Command;
    }
    if (SameWord(Payload, "TOGGLE")) {
        Command.Kind = TCardCommand::TKind::Toggle;
        return Command;
    }
    // Only plain digits pass, so "+500", "-5" and " 500" are refused here with the general reason.
    const bool Digits =
        !Payload.empty() && std::all_of(Payload.begin(), Payload.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (!Digits) {
        Reason = "unknown command (ON, OFF, TOGGLE or a pulse in milliseconds)";
        return std::nullopt;
    }
    long long Ms = 0;
    const auto [End, Error] = std::from_chars(Payload.data(), Payload.data() + Payload.size(), Ms);
    // from_chars fails on a value too large for long long, and any value outside MinPulse to
    // MaxPulse (both inclusive) is refused with the range in the reason.
    if (Error != std::errc() || Ms < MinPulse.count() || Ms > MaxPulse.count()) {
        Reason = "a pulse takes " + std::to_string(MinPulse.count()) + " to " + std::to_string(MaxPulse.count()) +
                 " milliseconds";
        return std::nullopt;
    }
    Command.Kind = TCardCommand::TKind::Pulse;
    Command.Length = std::chrono::milliseconds(Ms);
    return Command;
}
