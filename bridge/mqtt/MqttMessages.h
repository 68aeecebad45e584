// What the bridge says and understands on MQTT, without a connection: the
// topics, Home Assistant's discovery documents and the command payloads.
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
// every other consumer of these documents, and a changed caption re-sends one
// small document instead of the card's whole set.
//   P/status                          Home Assistant's own: "online" asks for discovery again
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CardHub.h"

// Longer command payloads are refused before they are looked at.
inline constexpr std::size_t MaxCommandPayload = 64;

struct TMqttTopics {
    std::string Topic;    // T
    std::string Prefix;   // P
    std::string HostId;   // the host's name in device names; empty: none
    std::string PageUrl;  // configuration_url; empty: none

    std::string BridgeAvailability() const { return Topic + "/availability"; }
    std::string CardAvailability(const std::string& Card) const { return Topic + "/" + Card + "/availability"; }
    std::string RelayState(const std::string& Card, int N) const;
    std::string RelaySet(const std::string& Card, int N) const;
    std::string AllOff(const std::string& Card) const { return Topic + "/" + Card + "/all-off"; }
    std::string Line(const std::string& Card) const { return Topic + "/" + Card + "/line"; }
    std::string LastLine(const std::string& Card) const { return Topic + "/" + Card + "/line/last"; }
    std::string HomeAssistantStatus() const { return Prefix + "/status"; }
    // The subscriptions that bring every command.
    std::vector<std::string> CommandFilters() const;

    // Discovery: the config topics and their retained documents.
    std::string SwitchConfigTopic(const std::string& Card, int N) const;
    std::string ButtonConfigTopic(const std::string& Card) const;
    std::string SwitchConfig(const TCardState& Card, const TRelayState& Relay, const std::string& Version) const;
    std::string ButtonConfig(const TCardState& Card, const std::string& Version) const;
    std::string EventConfigTopic(const std::string& Card) const;
    std::string EventConfig(const TCardState& Card, const std::string& Version) const;
    std::string SensorConfigTopic(const std::string& Card) const;
    std::string SensorConfig(const TCardState& Card, const std::string& Version) const;
    std::string BridgeConfigTopic() const;
    std::string BridgeConfig(const std::string& Version) const;
    // A line the card sent, as the event entity takes it.
    static std::string LineEvent(const std::string& Text);
    // The sensor's state: the line cut to what Home Assistant keeps (255
    // characters, whole UTF-8 sequences).
    static std::string LastLineState(const std::string& Text);

    // Every retained topic the bridge publishes for a card, and for itself:
    // what an empty retained message clears when the card is gone.
    std::vector<std::string> CardRetainedTopics(const std::string& Card) const;
    std::vector<std::string> BridgeRetainedTopics() const;

    // A command topic taken apart: the card and the command's target, or
    // nothing when the topic is not one of ours.
    struct TTarget {
        std::string Card;
        int Relay = 0;  // 0: all-off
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
