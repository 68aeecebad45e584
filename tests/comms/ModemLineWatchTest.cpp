// The modem-line helper with a double of the driver's counters and waits: a
// pseudo-terminal has neither, and a real line cannot be made to change at
// the moment that matters.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "SerialModemWatch_posix.h"

namespace {

// Behaves as the driver does: a wait ends on a change after it was entered
// (one made before is not seen), or when interrupted.
class FakeModemLines : public ModemLineDevice {
public:
    bool ReadCounters(serial_icounter_struct& Counts) override {
        std::lock_guard<std::mutex> G(Lock);
        Counts = Now;
        return true;
    }
    bool WaitForChange() override {
        std::unique_lock<std::mutex> G(Lock);
        const int Entered = Changes;
        InWait = true;
        Changed.notify_all();
        Changed.wait(G, [&] { return Changes != Entered || Interrupted; });
        InWait = false;
        if (Changes != Entered) return true;
        Interrupted = false;
        errno = EINTR;
        return false;
    }
    void Interrupt(pthread_t) override {
        std::lock_guard<std::mutex> G(Lock);
        Interrupted = true;
        Changed.notify_all();
    }

    // A line changes, or another counter moves: Step changes the counters.
    void Change(void (*Step)(serial_icounter_struct&)) {
        std::lock_guard<std::mutex> G(Lock);
        Step(Now);
        ++Changes;
        Changed.notify_all();
    }
    // Until the helper sleeps in a wait (it has decided there is nothing to report).
    bool WaitUntilWaiting() {
        std::unique_lock<std::mutex> G(Lock);
        return Changed.wait_for(G, std::chrono::seconds(10), [&] { return InWait; });
    }

    serial_icounter_struct Now{};

private:
    std::mutex Lock;
    std::condition_variable Changed;
    int Changes = 0;
    bool InWait = false;
    bool Interrupted = false;
};

// Counts the helper's reports.
class Reports {
public:
    void Add() {
        std::lock_guard<std::mutex> G(Lock);
        ++N;
        More.notify_all();
    }
    bool WaitFor(int Count) {
        std::unique_lock<std::mutex> G(Lock);
        return More.wait_for(G, std::chrono::seconds(10), [&] { return N >= Count; });
    }
    int Count() {
        std::lock_guard<std::mutex> G(Lock);
        return N;
    }

private:
    std::mutex Lock;
    std::condition_variable More;
    int N = 0;
};

TEST(ModemLineWatch, AChangeBeforeTheFirstWaitIsReportedAtOnce) {
    auto Device = std::make_unique<FakeModemLines>();
    Device->Now.cts = 1;  // changed after the caller took its snapshot
    Reports Seen;
    ModemLineWatch Watch(std::move(Device), serial_icounter_struct{}, [&] { Seen.Add(); });
    EXPECT_TRUE(Seen.WaitFor(1));
}

TEST(ModemLineWatch, AChangeBetweenTwoWaitsIsReportedAtOnce) {
    auto Owned = std::make_unique<FakeModemLines>();
    FakeModemLines* Device = Owned.get();
    Reports Seen;
    // The second change comes while the helper reports the first, so no wait
    // is in progress to see it.
    ModemLineWatch Watch(std::move(Owned), serial_icounter_struct{}, [&] {
        if (Seen.Count() == 0) Device->Change([](serial_icounter_struct& C) { ++C.dsr; });
        Seen.Add();
    });
    ASSERT_TRUE(Device->WaitUntilWaiting());
    Device->Change([](serial_icounter_struct& C) { ++C.cts; });
    EXPECT_TRUE(Seen.WaitFor(2));
}

TEST(ModemLineWatch, OtherCountersDoNotWakeIt) {
    auto Owned = std::make_unique<FakeModemLines>();
    FakeModemLines* Device = Owned.get();
    // Received bytes, a break and line errors since the snapshot.
    Device->Now.rx = 500;
    Device->Now.brk = 1;
    Device->Now.frame = 2;
    Reports Seen;
    ModemLineWatch Watch(std::move(Owned), serial_icounter_struct{}, [&] { Seen.Add(); });
    ASSERT_TRUE(Device->WaitUntilWaiting());
    EXPECT_EQ(Seen.Count(), 0);
    for (auto Step : {+[](serial_icounter_struct& C) { ++C.rng; }, +[](serial_icounter_struct& C) { ++C.dcd; }}) {
        const int Before = Seen.Count();
        ASSERT_TRUE(Device->WaitUntilWaiting());
        Device->Change(Step);
        EXPECT_TRUE(Seen.WaitFor(Before + 1));
    }
}

// Waits as TIOCMIWAIT does, in a system call that only a signal (or the
// test's own release) ends, and is interrupted the way the real device is.
// What the test looks at lives outside: the watch owns the device.
struct WaitState {
    WaitState() { EXPECT_EQ(::pipe(Release), 0); }
    ~WaitState() {
        ::close(Release[0]);
        ::close(Release[1]);
    }
    // Ends a wait that no signal reached.
    void Free() { (void)!::write(Release[1], "x", 1); }
    int Release[2] = {-1, -1};
    std::atomic<bool> Waiting{false};
    std::atomic<int> Interrupts{0};
};

class SignalledWait : public ModemLineDevice {
public:
    explicit SignalledWait(WaitState& State) : State(State) {}
    bool ReadCounters(serial_icounter_struct& Counts) override {
        Counts = {};
        return true;
    }
    bool WaitForChange() override {
        State.Waiting.store(true);
        pollfd P{State.Release[0], POLLIN, 0};
        return ::poll(&P, 1, -1) > 0;  // EINTR when interrupted
    }
    void Interrupt(pthread_t Helper) override {
        ++State.Interrupts;
        pthread_kill(Helper, ModemWakeSignal());
    }

private:
    WaitState& State;
};

// A host that blocked every signal before starting threads: the helper
// inherits the mask, lets its own signal in, and so ends on an interrupt
// instead of repeating it every 10 ms for ever.
TEST(ModemLineWatch, StopsWhenTheHostBlockedAllSignals) {
    WaitState State;
    sigset_t All, Old;
    sigfillset(&All);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &All, &Old), 0);
    auto Watch = std::make_unique<ModemLineWatch>(std::make_unique<SignalledWait>(State), serial_icounter_struct{},
                                                  [] {});
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    const auto Start = std::chrono::steady_clock::now();
    while (!State.Waiting.load() && std::chrono::steady_clock::now() - Start < std::chrono::seconds(10))
        std::this_thread::yield();
    ASSERT_TRUE(State.Waiting.load());

    auto Stopped = std::async(std::launch::async, [&] { Watch.reset(); });
    const bool Ended = Stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const int Interrupts = State.Interrupts.load();
    if (!Ended) State.Free();
    Stopped.wait();
    EXPECT_TRUE(Ended) << Interrupts << " interrupts did not end the wait";
}

}  // namespace
