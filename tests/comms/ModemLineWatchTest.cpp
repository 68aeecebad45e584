// The modem-line helper with a double of the driver's counters and waits: a
// pseudo-terminal has neither, and a real line cannot be made to change at
// the moment that matters.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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

}  // namespace
