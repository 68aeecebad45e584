// The cards the bridge serves, as its network front ends (HTTP, the page,
// MQTT) see them. Every call is safe from any thread; a card's commands run
// one after another on that card's queue, so their bytes never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RelayCard.h"

struct TRelayState {
    int N = 0;  // 1..RelayCount
    std::string Caption;
    bool On = false;
};

struct TCardState {
    std::string Id;      // NAME of --port NAME=..., "com1".."com4" for a COMn, else from the path's name
    std::string Port;    // as given: "COM1" or a path
    std::string Device;  // the device path it maps to
    bool Available = false;
    std::vector<TRelayState> Relays;  // always RelayCount
};

// One line of what the card sent: split at CR LF, CR or LF, control bytes
// made visible. Sequence numbers rise by one per line, per card.
struct TReceivedLine {
    uint64_t Seq = 0;
    std::string Text;
};

struct TCardEvent {
    enum class TKind { Relays, Received, Availability };
    TKind Kind = TKind::Relays;
    std::string CardId;
    TCardState State;    // Relays, Availability: the card after the change
    TReceivedLine Line;  // Received
};

// A command's outcome (card/RelayCard.h) and, unless Done, a message for the
// user.
struct TCommandResult {
    TCommandOutcome Outcome = TCommandOutcome::Done;
    std::string Error;
    bool Ok() const { return Outcome == TCommandOutcome::Done; }
};
using TCommandDone = std::function<void(const TCommandResult&)>;

class TCardHub {
public:
    virtual ~TCardHub() = default;
    virtual std::vector<TCardState> Cards() const = 0;
    // Queues Command on the card. Done is called exactly once, when the
    // command was carried out or failed; at once (before Submit returns) for
    // an unknown card, an unavailable card or an invalid command.
    // Done must not block: it may run on the card's thread.
    virtual void Submit(const std::string& CardId, const TCardCommand& Command, TCommandDone Done) = 0;
    // The kept lines (the newest 1,000) with a sequence number above After.
    virtual std::vector<TReceivedLine> Received(const std::string& CardId, uint64_t After) const = 0;
    // Listener gets every event, in order per card, and must not block.
    virtual int Subscribe(std::function<void(const TCardEvent&)> Listener) = 0;
    virtual void Unsubscribe(int Id) = 0;
};

// The MQTT side's settings, as the command line and --config give them.
struct TMqttOptions {
    std::string Host;  // empty: no MQTT
    int Port = 0;      // 0: the default, 8883 with a CA file (TLS), else 1883
    std::string User;
    std::string PasswordFile;
    std::string CaFile;
    std::string DiscoveryPrefix = "homeassistant";
    // The whole base of the bridge's topics; the command line's default is
    // "rs232-relais/HOST" (ThisHostId), so bridges on many hosts share a
    // broker without a setting.
    std::string Topic = "rs232-relais";
    // This host in Home Assistant: the bridge's device, which each card's
    // device names as via_device; empty: the topic's node alone.
    std::string HostId;
    // The page, for Home Assistant's "visit" link; empty: none.
    std::string PageUrl;
    // Where the topics published last time are kept, so that those of a card
    // no longer served are cleared; empty: not kept.
    std::string StateDir;
};

// This host's name (gethostname) reduced to [a-z0-9_-], "localhost" when it
// has none.
std::string ThisHostId();
