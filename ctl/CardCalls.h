// The commands that wait on the card: pulse (switch, hold, switch back) and
// --reply (send, then wait for the card's answer).
#pragma once

#include <chrono>
#include <string>

class TCallLoop;
class TComPort;
class TRelayPulse;

// Runs the pulse on the open port (through RunPulse, which the bridge uses
// too). The way there can be ended by a stop signal while the line holds it
// (Port's write cancel); the way back goes out whatever ended the wait and
// is not cancelled, so it is bounded only by the write time-out. Gives the
// stop signal that cut the wait short, or 0. Throws what a write threw;
// Pulse.WayBackFailed() then tells whether the relays may still be switched.
int RunPulseCall(TComPort& Port, TCallLoop& Loop, TRelayPulse& Pulse);

struct TCardAnswer {
    std::string Text;         // up to, without, its line end (CR LF, CR or LF)
    bool Ended = false;       // the line end came within the time-out
    int Signal = 0;           // the stop signal that ended the wait, or 0
    bool PortFailed = false;  // the port failed during the wait
};

// Sends Bytes and waits up to Timeout, counted from the end of the write,
// for the card's answer. What waited before the send is not the answer and
// is dropped. Throws what the write threw.
TCardAnswer SendAndWaitForAnswer(TComPort& Port, TCallLoop& Loop, const std::string& Bytes,
                                 std::chrono::milliseconds Timeout);
