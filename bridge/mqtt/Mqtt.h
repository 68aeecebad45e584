// The bridge on an MQTT broker, for Home Assistant: discovery, the relays'
// states (retained), availability with a last will, and commands from the
// broker into the cards' queues. Topics and payloads: MqttMessages.h.
// It lives on the program's poll loop, with no thread of its own: the
// broker's socket is one of the loop's descriptors, its keep-alive and
// reconnects the loop's timers. Only the connect to a broker given by name
// runs on a short-lived thread, for the lookup that blocks.
#pragma once

#include <memory>
#include <stdexcept>

#include "CardHub.h"
#include "PollLoop.h"

class TMqttSide {
public:
    // Publishes "offline" for the bridge and disconnects cleanly (the last
    // will then stays unsent), at once, also when the loop turns no more.
    virtual ~TMqttSide() = default;
    // Whether the bridge is connected to the broker right now. Any thread.
    virtual bool Connected() const = 0;
    // SIGHUP: reads the password file again and, when it changed, connects
    // again with it. A file that cannot be read keeps the password in use.
    virtual void Reload() {}
};

// The port used when Options.Port is 0: 8883 with a CA file (TLS), else 1883.
int MqttPort(const TMqttOptions& Options);

// Throws std::runtime_error, as StartMqtt does, for options that cannot
// work; touches nothing but the files named. For a check before anything
// starts.
void CheckMqttOptions(const TMqttOptions& Options);

// Starts the MQTT side on Loop, on the loop's thread, where the side is also
// used and destroyed. It connects while the loop turns and reconnects with a
// growing pause (1 s to 60 s) while the broker is away, so an absent broker
// is no error here. The hub's events are published at the end of the loop's
// turn that made them (posted to the loop when they come from another
// thread). Throws std::runtime_error with the message for the user for
// options that cannot work: a password file others may read or that cannot
// be read, a password without a user, a CA file that cannot be read.
std::unique_ptr<TMqttSide> StartMqtt(TCardHub& Hub, TPollLoop& Loop, const TMqttOptions& Options);
