// The thread class and the hand-over to the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <type_traits>

#include "CommsTestSupport.h"
#include "comms/Thread.h"

namespace {

// A thread whose body is a function; waits in its own destructor, before
// the body's captures go.
class FnThread : public TThread {
public:
    explicit FnThread(std::function<void(FnThread&)> Body, bool Suspended = true)
        : Body(std::move(Body)) {
        if (!Suspended) Resume();
    }
    ~FnThread() override { WaitFor(); }
    using TThread::Synchronize;

protected:
    void Execute() override { Body(*this); }

private:
    std::function<void(FnThread&)> Body;
};

// A thread cannot be asked to start from the base's constructor, where its
// body (a virtual function of the derived class) does not exist yet.
struct BodyOnly : TThread {
    using TThread::TThread;
    void Execute() override {}
};
static_assert(!std::is_constructible_v<BodyOnly, bool>, "TThread(false) would start a body not yet built");
static_assert(std::is_default_constructible_v<BodyOnly>);

TEST(Thread, TestsRunOnTheMainThread) {
    EXPECT_TRUE(IsMainThread());
    bool Off = true;
    std::thread([&] { Off = IsMainThread(); }).join();
    EXPECT_FALSE(Off);
}

TEST(Thread, SynchronizeRunsTheStepOnTheMainThreadAndBlocksUntilItRan) {
    WakeUpCounter WakeUps;
    std::atomic<bool> Returned{false};
    bool RanOnMain = false;
    FnThread T([&](FnThread& Self) {
        Self.Synchronize([&] { RanOnMain = IsMainThread(); });
        Returned = true;
    });
    T.Resume();
    ASSERT_TRUE(WakeUps.WaitBeyond(0));
    EXPECT_FALSE(Returned);  // blocked: the main thread has not run the step yet
    EXPECT_TRUE(CheckSynchronize());
    ASSERT_TRUE(PumpUntil([&] { return T.Finished(); }));
    EXPECT_TRUE(RanOnMain);
    EXPECT_TRUE(Returned);
    EXPECT_FALSE(CheckSynchronize());  // nothing left
}

TEST(Thread, SynchronizeCarriesTheExceptionBackToTheCaller) {
    std::string Seen;
    FnThread T([&](FnThread& Self) {
        try {
            Self.Synchronize([] { throw std::runtime_error("from the main thread"); });
        } catch (const std::runtime_error& E) {
            Seen = E.what();
        }
    });
    T.Resume();
    ASSERT_TRUE(PumpUntil([&] { return T.Finished(); }));
    EXPECT_EQ(Seen, "from the main thread");
}

TEST(Thread, SynchronizeOnTheMainThreadRunsAtOnce) {
    FnThread T([](FnThread&) {});
    bool Ran = false;
    T.Synchronize([&] { Ran = true; });
    EXPECT_TRUE(Ran);
}

TEST(Thread, DestructionOnTheMainThreadRunsHandOversWhileItWaits) {
    // Nothing else pumps: without hand-overs inside the destructor's wait,
    // this would deadlock.
    int Steps = 0;
    {
        FnThread T([&](FnThread& Self) {
            for (int I = 0; I < 3; ++I) Self.Synchronize([&] { ++Steps; });
        });
        T.Resume();
    }
    EXPECT_EQ(Steps, 3);
}

TEST(Thread, ANeverResumedThreadIsNotWaitedFor) {
    bool Ran = false;
    { FnThread T([&](FnThread&) { Ran = true; }); }
    EXPECT_FALSE(Ran);
}

TEST(Thread, TerminateSetsTheMarkTheBodyCanRead) {
    std::atomic<bool> Started{false};
    auto* T = new FnThread([&](FnThread& Self) {
        Started = true;
        while (!Self.Terminated()) std::this_thread::yield();
    });
    T->Resume();
    ASSERT_TRUE(PumpUntil([&] { return Started.load(); }));
    EXPECT_FALSE(T->Finished());
    T->Terminate();
    ASSERT_TRUE(PumpUntil([&] { return T->Finished(); }));
    delete T;
}

TEST(Thread, AnExceptionLeavingTheBodyGoesToTheHookOnTheMainThread) {
    CheckSynchronize();  // nothing left over from elsewhere
    WakeUpCounter WakeUps;
    std::vector<std::string> Seen;
    bool OnMain = false;
    SetThreadExceptionHook([&](std::exception_ptr E) {
        OnMain = IsMainThread();
        try {
            std::rethrow_exception(E);
        } catch (const std::exception& X) {
            Seen.push_back(X.what());
        }
    });
    FnThread T([](FnThread&) { throw std::runtime_error("thread body failed"); });
    T.Resume();
    ASSERT_TRUE(PumpUntil([&] { return T.Finished(); }));
    ASSERT_TRUE(PumpUntil([&] { return !Seen.empty(); }));
    EXPECT_EQ(Seen, std::vector<std::string>{"thread body failed"});
    EXPECT_TRUE(OnMain);
    EXPECT_GE(WakeUps.Count(), 1);  // the queued call woke the main loop
    SetThreadExceptionHook(nullptr);
}

TEST(Thread, QueuedExceptionsWithoutAHookOrFromAThrowingHookAreDropped) {
    SetThreadExceptionHook(nullptr);
    QueueThreadException(std::make_exception_ptr(std::runtime_error("nobody listens")));
    EXPECT_TRUE(CheckSynchronize());
    SetThreadExceptionHook([](std::exception_ptr) { throw std::runtime_error("the hook fails"); });
    QueueThreadException(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_NO_THROW(CheckSynchronize());
    SetThreadExceptionHook(nullptr);
}

TEST(Thread, CheckSynchronizeOffTheMainThreadDoesNothing) {
    QueueThreadException(nullptr);
    bool Ran = true;
    std::thread([&] { Ran = CheckSynchronize(); }).join();
    EXPECT_FALSE(Ran);
    EXPECT_TRUE(CheckSynchronize());
}

TEST(Thread, AStepThatPumpsAgainLetsTheRestRun) {
    // A step that opens a modal loop (which pumps hand-overs itself) must not
    // keep other threads' hand-overs waiting behind it.
    WakeUpCounter WakeUps;
    std::atomic<bool> SecondRan{false};
    FnThread Second([&](FnThread& Self) { Self.Synchronize([&] { SecondRan = true; }); });
    FnThread First([&](FnThread& Self) {
        Self.Synchronize([&] {
            Second.Resume();
            PumpUntil([&] { return SecondRan.load(); });  // the "modal loop"
        });
    });
    First.Resume();
    ASSERT_TRUE(PumpUntil([&] { return First.Finished() && Second.Finished(); }));
    EXPECT_TRUE(SecondRan);
}

}  // namespace
