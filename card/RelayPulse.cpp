#include "RelayPulse.h"

#include <stdexcept>

TRelayPulse::TRelayPulse(std::vector<int> Relays, std::chrono::milliseconds Length)
    : FRelays(std::move(Relays)), FLength(Length), FCommand(RelayCommand(FRelays)) {
    if (!IsPulseLength(FLength)) throw std::invalid_argument(PulseRangeText());
}

TRelayPulse::Clock::time_point TRelayPulse::Begin(const TRelayWrite& Write) {
    if (FOwed) throw std::logic_error("a pulse's way back is still owed");
    FWayBackFailed = false;
    Write(FCommand);
    FOwed = true;
    // Counted from the end of the write, when the bytes have left the
    // output queue: a write held by the line does not shorten the pulse. On
    // the card's side it lasts Length plus the way back's time on the line.
    return Clock::now() + FLength;
}

void TRelayPulse::Finish(const TRelayWrite& Write) {
    if (!FOwed) return;
    // Owed no more whether or not the write works: it is tried once, and a
    // failure says the relays may still be switched.
    FOwed = false;
    try {
        Write(FCommand);
    } catch (...) {
        FWayBackFailed = true;
        throw;
    }
}

TPulseWait RunPulse(TRelayPulse& Pulse, const TRelayWrite& Write,
                    const std::function<TPulseWait(TRelayPulse::Clock::time_point)>& WaitUntil) {
    const auto Due = Pulse.Begin(Write);
    TPulseWait Wait = TPulseWait::CutShort;
    try {
        Wait = WaitUntil(Due);
    } catch (...) {
        Pulse.Finish(Write);
        throw;
    }
    Pulse.Finish(Write);
    return Wait;
}
