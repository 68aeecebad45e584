#include "CardCalls.h"

#include "CallLoop.h"
#include "RelayPulse.h"
#include "WayBackGuard.h"
#include "comms/Comms.h"

int RunPulseCall(TComPort& Port, TCallLoop& Loop, TRelayPulse& Pulse) {
    int Signal = 0;
    // From the way there on, a process that dies of a fault or an uncaught
    // exception still sends the way back.
    WayBackGuard::Install();
    int Guard = -1;
    bool There = false;
    const auto Write = [&](const std::string& Bytes) {
        if (There) {
            if (!WayBackGuard::Disarm(Guard)) return;  // a dying thread sends it
            Port.SendText(Bytes);
            return;
        }
        // Guarded from before the write: a death while it is under way or
        // just done still sends the way back (after it, also when the line
        // holds both). A failed way there was purged: nothing owed.
        Guard = WayBackGuard::Arm(Port.Handle(), Bytes);
        try {
            Port.SendText(Bytes);
        } catch (...) {
            WayBackGuard::Disarm(Guard);
            throw;
        }
        There = true;
        // The way there is out: from now on a signal must not stop a write,
        // since the one left is the way back.
        Port.SetWriteCancel(-1);
    };
    const auto WaitUntil = [&](TRelayPulse::Clock::time_point Due) {
        switch (Loop.RunUntil(Due)) {
            case TCallLoop::TEnd::Signal:
                Signal = Loop.Signal();
                return TPulseWait::CutShort;
            case TCallLoop::TEnd::PortFailed:
                return TPulseWait::CutShort;  // the way back is tried all the same
            default:
                return TPulseWait::Elapsed;
        }
    };
    Port.SetWriteCancel(Loop.SignalFd());
    RunPulse(Pulse, Write, WaitUntil);
    return Signal;
}

TCardAnswer SendAndWaitForAnswer(TComPort& Port, TCallLoop& Loop, const std::string& Bytes,
                                 std::chrono::milliseconds Timeout) {
    // One line is all that is wanted; a card that streams without a line end
    // does not fill the memory.
    constexpr size_t MaxAnswer = 4096;
    std::string Received;
    Port.OnRxChar = [&](TObject*, int32_t) {
        constexpr int32_t Chunk = 1024;
        std::string Part;
        do {
            Port.ReceiveText(Part, Chunk);
            if (Received.size() < MaxAnswer) Received += Part.substr(0, MaxAnswer - Received.size());
        } while (Part.size() == size_t(Chunk));
    };
    struct Unassign {
        TComPort& Port;
        ~Unassign() { Port.OnRxChar = nullptr; }
    } HandlerGoesWithTheWait{Port};

    Port.ClearInput();
    Port.SendText(Bytes);
    const auto Ended = [&] { return Received.find_first_of("\r\n") != std::string::npos; };
    const TCallLoop::TEnd Why = Loop.RunUntil(TCallLoop::Clock::now() + Timeout, Ended);

    TCardAnswer Answer;
    Answer.Ended = Ended();
    Answer.Text = Received.substr(0, Received.find_first_of("\r\n"));
    if (Why == TCallLoop::TEnd::Signal && !Answer.Ended) Answer.Signal = Loop.Signal();
    Answer.PortFailed = Why == TCallLoop::TEnd::PortFailed;
    return Answer;
}
