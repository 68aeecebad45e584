// The main loop of a call without a GUI: on Linux the poll loop (TPollLoop),
// through whose wake-up the port's monitor thread hands over; the stop
// signals (SIGINT, SIGTERM, SIGHUP and every other that ends a process by
// default and can be caught, ProcessSignals.h) come through a signalfd it
// watches, so that a signal never ends the process with the
// port left open (DTR, exclusive mark) or a pulse's way back unsent. On Windows
// (CallLoop_win32.cpp) two events take their place, and the console's Ctrl-C,
// Ctrl-Break and close come as SIGINT, SIGBREAK and SIGTERM.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#ifndef _WIN32
#include "PollLoop.h"
#endif

class TCallLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Blocks the stop signals (before any thread exists, so the port's
    // monitor inherits the mask) and hooks the serial component's
    // hand-overs. Throws std::system_error when a descriptor cannot be made.
    TCallLoop();
    ~TCallLoop();
    TCallLoop(const TCallLoop&) = delete;
    TCallLoop& operator=(const TCallLoop&) = delete;

    // Readable while a stop signal waits: the port's write cancel (on
    // Windows the event handle, signalled while a stop waits).
    int SignalFd() const { return FSignalFd; }

    enum class TEnd { Done, Deadline, Signal, PortFailed };
    // Runs hand-overs until Done() holds (checked after each), the deadline
    // passes, a stop signal arrives (taken, see Signal()) or the port has
    // failed. A failed wait throws std::system_error.
    TEnd RunUntil(std::optional<Clock::time_point> Deadline, const std::function<bool()>& Done = {});
    // Takes a waiting stop signal without waiting; 0 when none waits.
    int TakeSignal();
    // The last signal taken.
    int Signal() const { return FSignal; }
    // Whether that signal asks listen to reopen its log (SIGHUP, after
    // logrotate); Windows has no such request.
    bool SignalReopensLog() const;

    // What the port's monitor thread reported (a lost device, a failed read).
    bool PortFailed() const { return FPortFailed; }
    const std::exception_ptr& Failure() const { return FFailure; }

private:
    int FSignalFd = -1;
#ifdef _WIN32
    int FWakeFd = -1;
#else
    TPollLoop FLoop;
    bool FSignalled = false;  // in the turn under way
#endif
    int FSignal = 0;
    bool FPortFailed = false;
    std::exception_ptr FFailure;
};
