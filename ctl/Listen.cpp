#include "Listen.h"

#include <algorithm>
#include <chrono>

#include "CallLoop.h"
#include "CommandLine.h"
#include "Output.h"
#include "comms/Comms.h"

void ListenLoop(TComPort& Port, TCallLoop& Loop, const TListenOptions& Options, TLogFile* Log) {
    using Clock = TCallLoop::Clock;
    TStandardOutput Out;
    TListenFormat Shown(Options.Stamps, Options.Hex, Options.Visible);
    // The log gets what a file would get: no terminal escapes.
    TListenFormat Logged(Options.Stamps, Options.Hex, false);
    bool OutputClosed = false;
    bool Arrived = false;  // since the wait's bound was set: a pause may now matter
    Clock::time_point LastArrival;
    // A failed output ends the loop; from the handler it is carried out of
    // the hand-over (which would give it to the port's failure hook) to here.
    std::optional<TOutputError> OutputFailed;
    auto Emit = [&](const std::string& ToShow, const std::string& ToLog) {
        try {
            if (Log && !ToLog.empty()) Log->Write(ToLog);
            if (!OutputClosed && !ToShow.empty()) OutputClosed = !Out.Write(ToShow);
        } catch (const TOutputError& E) {
            if (!OutputFailed) OutputFailed = E;
        }
    };

    Port.OnRxChar = [&](TObject*, int32_t) {
        // A report means "characters arrived", not "characters wait": what a
        // full read leaves behind would otherwise wait for the next arrival.
        constexpr int32_t Chunk = 1024;
        std::string Bytes;
        do {
            Port.ReceiveText(Bytes, Chunk);
            if (OutputClosed || OutputFailed || Bytes.empty()) return;
            const auto At = std::chrono::system_clock::now();
            LastArrival = Clock::now();
            Arrived = true;
            Emit(Shown.Take(Bytes, At), Logged.Take(Bytes, At));
        } while (Bytes.size() == size_t(Chunk));
    };

    std::optional<Clock::time_point> End;
    if (Options.Seconds) {
        // Bounded here too: a double of seconds beyond the clock's range
        // would not convert.
        const double Seconds = std::clamp(*Options.Seconds, 0.0, MaxListenSeconds);
        End = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Seconds));
    }

    // The handler refers to this frame; what Close's hand-overs still bring
    // comes after the end and is not shown.
    struct Unassign {
        TComPort& Port;
        ~Unassign() { Port.OnRxChar = nullptr; }
    } HandlerGoesWithTheLoop{Port};

    while (!OutputClosed) {
        std::optional<Clock::time_point> Until = End;
        const bool PauseMatters = Shown.WaitsForPause() || Logged.WaitsForPause();
        const Clock::time_point PauseEnds = LastArrival + TListenFormat::PauseLength;
        if (PauseMatters && (!Until || PauseEnds < *Until)) Until = PauseEnds;
        Arrived = false;
        const TCallLoop::TEnd Why = Loop.RunUntil(Until, [&] { return Arrived || OutputFailed; });
        if (OutputFailed) throw *OutputFailed;
        if (Why == TCallLoop::TEnd::PortFailed) break;
        if (Why == TCallLoop::TEnd::Signal) {
            if (Loop.SignalReopensLog() && Log) {
                Log->Reopen();  // logrotate has moved the file away
                continue;
            }
            break;  // Ctrl-C, SIGTERM, SIGHUP without a log: a normal end
        }
        if (End && Clock::now() >= *End) break;
        if (PauseMatters && Why == TCallLoop::TEnd::Deadline && Clock::now() >= PauseEnds)
            Emit(Shown.Pause(), Logged.Pause());
    }
    Emit(Shown.Finish(), Logged.Finish());
    if (OutputFailed) throw *OutputFailed;
}
