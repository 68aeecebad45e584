// One card's writes on a thread of their own: a write the line holds (a
// handshake, a card that stopped reading) waits there for its time-out, not
// in the loop that serves every card. One write at a time; the loop starts
// it and takes its outcome once Wake has told it the write ended.
#pragma once

#include <condition_variable>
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

    // Writes Bytes to Port on the writer's thread; the port must stay open
    // until the outcome is taken. Not while Busy(). Failed, if given, runs
    // on the writer's thread as soon as the write has failed, before
    // anything else can happen on that thread (the way-back guard's disarm).
    void Start(TComPort& Port, std::string Bytes, std::function<void()> Failed = {});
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
    std::function<void()> FFailed;
    bool FPending = false;
    bool FEnded = false;
    bool FQuit = false;
    std::exception_ptr FFailure;
    std::thread FThread;
};
