// What the bridge says and understands on MQTT, without a connection: the
// topics, Home Assistant's entities with their discovery documents, and the
// command payloads.
//
// Topics under the bridge's topic T (default "rs232-relais/HOST"):
//   T/availability                    the bridge: online / offline (last will)
//   T/<card>/line                     each line the card sent: {"event_type": "line", "line": "..."}
//   T/<card>/line/last                the last of them, retained
//   T/<card>/availability             the card: offline while its device is lost
//   T/<card>/relay/<n>/state          ON / OFF, retained
//   T/<card>/relay/<n>/set            ON, OFF, TOGGLE, or a pulse in milliseconds ("500")
//   T/<card>/all-off                  PRESS: every relay off
// and under the discovery prefix P (default "homeassistant"):
//   P/switch/<node>/<card>_relay<n>/config, P/button/<node>/<card>_all_off/config,
//   P/event/<node>/<card>_line/config, P/sensor/<node>/<card>_last_line/config,
//   P/binary_sensor/<node>/bridge/config (the host's device: the bridge connected)
// where <node> is T with "/" as "_". Discovery per entity rather than per
// device (P/device/...): it works with Home Assistant before 2024.11 and with
// every other consumer of these documents.
//   P/status                          Home Assistant's own: "online" asks for discovery again
//
// The entities are one table (HaEntities): discovery, the states, the
// subscriptions, the commands and the retained topics cleared for a card no
// longer served all walk it, so an entity is one row.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CardHub.h"

// Longer command payloads are refused before they are looked at.
inline constexpr std::size_t MaxCommandPayload = 64;

// Where an entity belongs: the bridge's host (one), each card, or each relay
// of each card.
enum class TEntityScope { Host, Card, Relay };

// What an entity's state topic carries, and so when it is published.
enum class TEntityState {
    None,          // no state topic
    BridgeOnline,  // online after each connect, offline at a clean stop and as the last will; retained
    RelayOn,       // ON / OFF after each connect and when the relay changes; retained
    LineEvent,     // each line the card sent, as it comes; not retained
    LastLine,      // the last of those lines, as it comes; retained
};

// One kind of Home Assistant entity. Topic patterns are below the bridge's
// topic, with "{card}" for the card's id and "{n}" for the relay's number.
struct THaEntity {
    std::string_view Component;  // switch, button, event, sensor, binary_sensor
    TEntityScope Scope;
    // The object id: "<card>_" before it for a card's or relay's entity, the
    // relay's number after it for a relay's.
    std::string_view Object;
    const char* Name;                  // nullptr: the relay's caption (none when it has none)
    std::string_view StateTopic = {};  // empty: none
    TEntityState State = TEntityState::None;
    std::string_view CommandTopic = {};  // empty: takes no commands
    // The command topic's payload as a card command, or nothing for a
    // payload the bridge does not know (Reason then says why, for the log).
    std::optional<TCardCommand> (*Command)(int Relay, std::string_view Payload, std::string& Reason) = nullptr;
    // The component's own keys in the discovery document, beside the ones
    // every entity has (name, ids, device, origin, availability, topics).
    void (*AddKeys)(nlohmann::json& Document);
};

// Every entity, in the order each card's (and the host's) are published.
const std::vector<THaEntity>& HaEntities();

// A message for the broker.
struct TPublication {
    std::string Topic;
    std::string Payload;
    bool Retained = true;
};

struct TMqttTopics {
    std::string Topic;    // T
    std::string Prefix;   // P
    std::string HostId;   // the host's name in device names; empty: none
    std::string PageUrl;  // configuration_url; empty: none

    std::string BridgeAvailability() const { return Topic + "/availability"; }
    std::string CardAvailability(const std::string& Card) const { return Topic + "/" + Card + "/availability"; }
    std::string HomeAssistantStatus() const { return Prefix + "/status"; }
    // The subscriptions that bring every command, and Home Assistant's status.
    std::vector<std::string> CommandFilters() const;

    // An entity's topics for a card and relay (ignored where its scope has none).
    std::string ConfigTopic(const THaEntity& Entity, const std::string& Card = {}, int N = 0) const;
    std::string StateTopic(const THaEntity& Entity, const std::string& Card = {}, int N = 0) const;
    std::string CommandTopic(const THaEntity& Entity, const std::string& Card = {}, int N = 0) const;
    // Its retained discovery document; Card is not looked at for the host's.
    std::string Config(const THaEntity& Entity, const TCardState& Card, int N, const std::string& Version) const;

    // The table walked: the discovery documents of the host's entities, and
    // of a card's (each relay's in turn where an entity is per relay).
    std::vector<TPublication> HostDiscovery(const std::string& Version) const;
    std::vector<TPublication> CardDiscovery(const TCardState& Card, const std::string& Version) const;
    // The states: the bridge online or not; relay N's (0: every relay's);
    // a line the card sent.
    std::vector<TPublication> BridgeStates(bool Online) const;
    std::vector<TPublication> RelayStates(const TCardState& Card, int N = 0) const;
    std::vector<TPublication> LineStates(const std::string& Card, const std::string& Text) const;

    // A line the card sent, as the event entity takes it.
    static std::string LineEvent(const std::string& Text);
    // The sensor's state: the line cut to what Home Assistant keeps (255
    // characters, whole UTF-8 sequences).
    static std::string LastLineState(const std::string& Text);

    // Every retained topic the bridge publishes for a card, and for itself:
    // what an empty retained message clears when the card is gone.
    std::vector<std::string> CardRetainedTopics(const std::string& Card) const;
    std::vector<std::string> BridgeRetainedTopics() const;

    // A command topic taken apart: the entity, the card and the relay, or
    // nothing when the topic is not one of ours.
    struct TTarget {
        const THaEntity* Entity = nullptr;
        std::string Card;
        int Relay = 0;  // 0: not a relay's entity
    };
    std::optional<TTarget> ParseCommandTopic(std::string_view Topic) const;

    // The discovery node: T with every character HA does not take there as "_".
    std::string Node() const;
};

// The payload of a relay's set topic as a card command, or nothing for a
// payload the bridge does not know (Reason then says why, for the log).
std::optional<TCardCommand> ParseRelayCommand(int Relay, std::string_view Payload, std::string& Reason);

inline constexpr char PayloadOn[] = "ON";
inline constexpr char PayloadOff[] = "OFF";
inline constexpr char PayloadPress[] = "PRESS";
inline constexpr char PayloadOnline[] = "online";
inline constexpr char PayloadOffline[] = "offline";
inline constexpr char LineEventType[] = "line";
