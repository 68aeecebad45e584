// The main loop of the programs without Qt (rs232-relais-ctl, the bridge):
// one poll() on the main thread over the descriptors watched, with timers,
// calls posted from other threads and the serial component's hand-overs.
// Its wake-up descriptor (an eventfd) takes the component's wake-ups, posted
// calls and Stop(). One turn: wait, then the hand-overs and posted calls,
// then the callbacks of the descriptors found ready (in the order they were
// watched), then the timers due (in time order), then what AfterTurn queued.
// Only one loop exists at a time: it owns the component's hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class TPollLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Hooks the serial component's hand-overs (SetMainThreadWakeUp) and
    // thread exceptions. Throws std::system_error when the wake-up
    // descriptor cannot be made.
    TPollLoop();
    ~TPollLoop();
    TPollLoop(const TPollLoop&) = delete;
    TPollLoop& operator=(const TPollLoop&) = delete;

    // Main thread. Ready gets poll's revents (POLLHUP, POLLERR and POLLNVAL
    // come without being asked for). The descriptor stays the caller's; it
    // must stay open until Unwatch. Ids are never 0 and never reused.
    int Watch(int Fd, short Events, std::function<void(short Revents)> Ready);
    // Events 0 keeps the watch but asks for nothing (errors still come).
    void SetEvents(int Id, short Events);
    // Also from inside a callback, its own included: a watch removed during
    // a turn is not called in it any more.
    void Unwatch(int Id);

    // Main thread: Due runs once in the first turn at or after When. Timers
    // due together run in time order, equal times in the order of At. One
    // added by a timer's callback runs in a later turn at the earliest.
    int At(Clock::time_point When, std::function<void()> Due);
    // A timer not run yet is dropped; unknown ids are ignored.
    void Cancel(int Id);

    // Any thread: Call runs on the loop's thread in the next turn, calls
    // posted by one thread in their order.
    void Post(std::function<void()> Call);
    // Main thread: Call runs once at the end of the current turn, after
    // every ready callback and timer of it (outside a turn: at the end of
    // the next one, which then does not wait). Calls queued by such a call
    // run in the same end.
    void AfterTurn(std::function<void()> Call);

    // Called on the loop's thread with an exception that left a thread of
    // the serial component (a lost device, a failed read). Unset: dropped.
    std::function<void(std::exception_ptr)> OnThreadException;

    // Turns until Stop(). A Stop() that came before Run() ends it at once;
    // on return the request is taken, so Run() may be called again. An
    // exception from a callback leaves Run (the loop stays usable).
    void Run();
    // Any thread: Run returns after the turn under way.
    void Stop();
    bool StopRequested() const { return FStop.load(); }
    // One turn: waits until a descriptor is ready, a timer is due, a call
    // was posted, a hand-over came or Deadline has passed (none: no bound
    // but the timers), then runs what is ready. A failed poll throws
    // std::system_error; a signal that interrupts the wait ends the turn.
    void Turn(std::optional<Clock::time_point> Deadline = std::nullopt);

private:
    struct TWatch {
        int Fd;
        short Events;
        std::shared_ptr<std::function<void(short)>> Ready;
    };
    void Wake();
    void RunWakeUps();
    void RunTimers();
    void RunAfterTurn();

    int FWakeFd = -1;
    int FNextId = 1;
    std::atomic<bool> FStop{false};
    std::map<int, TWatch> FWatches;  // by id: the order they were watched in
    std::map<int, std::pair<Clock::time_point, std::function<void()>>> FTimers;
    std::set<std::pair<Clock::time_point, int>> FTimerOrder;
    std::vector<std::function<void()>> FAfterTurn;

    std::mutex FPostMutex;
    std::vector<std::function<void()>> FPosted;
};
