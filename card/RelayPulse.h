// The relay pulse: relays switched over, held, and switched back (the
// commands themselves are in RelayCard.h).
// No serial port and no Qt: the caller hands in how bytes are written and
// how it waits, so rs232-relais-ctl (a blocking call) and the bridge (an
// event loop with many cards) share one pulse.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "RelayCard.h"

// Writes bytes to the card; throws when they may not have gone out.
using TRelayWrite = std::function<void(const std::string& Bytes)>;

// One pulse, in two steps for an event loop: Begin sends the way there and
// returns when the way back is due; Finish sends the way back. From the
// moment Begin has tried to write, the way back is owed, whatever ends the
// wait (a stop request included): a door opener must not stay open.
class TRelayPulse {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::invalid_argument for relays outside 1..RelayCount or a length
    // outside MinPulse..MaxPulse.
    TRelayPulse(std::vector<int> Relays, std::chrono::milliseconds Length);

    const std::string& Command() const { return FCommand; }
    const std::vector<int>& Relays() const { return FRelays; }
    std::chrono::milliseconds Length() const { return FLength; }

    // Writes the command; returns the time the way back is due. A failed
    // write is thrown and leaves nothing owed. Throws std::logic_error while
    // a way back is owed: a second way there would lose it.
    Clock::time_point Begin(const TRelayWrite& Write);
    // Writes the command again (once); a failure is thrown, and the relays
    // may then still be switched (WayBackFailed). Nothing owed: nothing sent.
    void Finish(const TRelayWrite& Write);
    bool WayBackOwed() const { return FOwed; }
    // The way back was tried and its write failed: the relays may still be
    // switched. Cleared by the next Begin.
    bool WayBackFailed() const { return FWayBackFailed; }

private:
    std::vector<int> FRelays;
    std::chrono::milliseconds FLength;
    std::string FCommand;
    bool FOwed = false;
    bool FWayBackFailed = false;
};

// How a blocking pulse's wait ended.
enum class TPulseWait { Elapsed, CutShort };

// The pulse as one blocking call. WaitUntil waits until the deadline or
// returns early when the caller is asked to stop (returning CutShort); the
// way back is sent in either case, also when WaitUntil throws. A failed way
// back is what is thrown then (Pulse.WayBackFailed() tells it from a failed
// way there), as it is the failure that leaves a relay switched.
TPulseWait RunPulse(TRelayPulse& Pulse, const TRelayWrite& Write,
                    const std::function<TPulseWait(TRelayPulse::Clock::time_point)>& WaitUntil);
