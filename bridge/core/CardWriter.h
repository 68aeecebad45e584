// One card's writes: what the line takes at once goes out on the loop's
// thread, which starts the write, without waking another; the rest, and the
// wait for it (a handshake, a card that stopped reading, a slow line), on a
// thread of its own, so that it waits there for its time-out, not in the loop
// that serves every card. One write at a time; the loop takes its outcome
// once Start has said it ended at once, or once Wake has told it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TComPort;

class TCardWriter {
public:
    // Wake is called on the writer's thread when a write has ended.
    explicit TCardWriter(std::function<void()> Wake);
    ~TCardWriter();
    TCardWriter(const TCardWriter&) = delete;
    TCardWriter& operator=(const TCardWriter&) = delete;

    // Writes Bytes to Port: what the line takes at once here, the rest on the
    // writer's thread. True when the write has ended here (its outcome waits
    // for Take; no Wake comes). The port must stay open until the outcome is
    // taken. Not while Busy(). Failed, if given, runs as soon as the write
    // has failed, before anything else can happen on the thread it failed on
    // (the way-back guard's disarm).
    bool Start(TComPort& Port, std::string Bytes, std::function<void()> Failed = {});
    // A write started and its outcome not taken yet.
    bool Busy() const { return FBusy; }
    // The outcome once the write has ended: nullptr for success, else the
    // write's exception. Nothing while it runs or when none was started.
    std::optional<std::exception_ptr> Take();
    // Waits for the write under way to end (bounded by the write's
    // time-out) and gives its outcome.
    std::optional<std::exception_ptr> WaitAndTake();

private:
    void Loop();

    std::function<void()> FWake;
    bool FBusy = false;  // the owner's thread only
    std::mutex FMutex;
    std::condition_variable FChanged;
    TComPort* FPort = nullptr;
    std::string FBytes;
    int32_t FTaken = 0;  // of FBytes, gone out in Start
    std::function<void()> FFailed;
    bool FPending = false;
    bool FEnded = false;
    bool FQuit = false;
    std::exception_ptr FFailure;
    std::thread FThread;
};
