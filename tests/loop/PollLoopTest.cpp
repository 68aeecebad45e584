// The poll loop: what runs in a turn and in which order, and what other
// threads may do to it.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PollLoop.h"
#include "comms/Thread.h"

using namespace std::chrono_literals;
using Clock = TPollLoop::Clock;

namespace {

// A pipe; readable once something was written.
struct TPipe {
    TPipe() {
        if (::pipe(Fds) != 0) throw std::runtime_error("pipe");
    }
    ~TPipe() {
        ::close(Fds[0]);
        ::close(Fds[1]);
    }
    int Read() const { return Fds[0]; }
    int Write() const { return Fds[1]; }
    void Fill() const { (void)!::write(Fds[1], "x", 1); }
    int Fds[2];
};

class TFnThread : public TThread {
public:
    explicit TFnThread(std::function<void(TFnThread&)> Body) : FBody(std::move(Body)) { Resume(); }
    ~TFnThread() override { WaitFor(); }
    using TThread::Synchronize;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TFnThread&)> FBody;
};

// Turns until Done holds; false when the bound passed first.
bool TurnUntil(TPollLoop& Loop, const std::function<bool()>& Done, Clock::duration Bound = 10s) {
    const auto Until = Clock::now() + Bound;
    while (!Done()) {
        if (Clock::now() >= Until) return false;
        Loop.Turn(Until);
    }
    return true;
}

TEST(PollLoop, CallsPostedByOtherThreadsRunOnTheLoopInTheirOrderAndStopEndsRunFromAnyThread) {
    TPollLoop Loop;
    const auto LoopThread = std::this_thread::get_id();
    std::vector<int> Seen;  // the loop's thread only
    bool AllOnLoop = true;
    std::thread Poster([&] {
        for (int N = 0; N < 200; ++N)
            Loop.Post([&, N] {
                Seen.push_back(N);
                AllOnLoop = AllOnLoop && std::this_thread::get_id() == LoopThread;
            });
    });
    ASSERT_TRUE(TurnUntil(Loop, [&] { return Seen.size() == 200; }));
    Poster.join();
    EXPECT_TRUE(AllOnLoop);
    for (int N = 0; N < 200; ++N) ASSERT_EQ(Seen[size_t(N)], N);

    // Run waits with nothing to do until another thread stops it; a stop
    // that came before Run ends the next Run at once.
    std::thread Stopper([&] {
        std::this_thread::sleep_for(50ms);
        Loop.Stop();
    });
    const auto Start = Clock::now();
    Loop.Run();
    Stopper.join();
    EXPECT_GE(Clock::now() - Start, 50ms);
    std::thread([&] { Loop.Stop(); }).join();
    Loop.Run();
    EXPECT_FALSE(Loop.StopRequested());
}

TEST(PollLoop, AWatchRemovedInsideACallbackIsNotCalledAgainAndSetEventsChoosesWhatWakes) {
    TPollLoop Loop;
    TPipe A, B;
    A.Fill();
    B.Fill();
    int CallsA = 0, CallsB = 0;
    int IdB = 0;
    int IdA = Loop.Watch(A.Read(), POLLIN, [&](short Revents) {
        ++CallsA;
        EXPECT_TRUE(Revents & POLLIN);
        // Both are ready in this turn: neither is called after this.
        Loop.Unwatch(IdA);
        Loop.Unwatch(IdB);
    });
    IdB = Loop.Watch(B.Read(), POLLIN, [&](short) { ++CallsB; });
    Loop.Turn(Clock::now() + 1s);
    Loop.Turn(Clock::now() + 20ms);
    EXPECT_EQ(CallsA, 1);
    EXPECT_EQ(CallsB, 0);

    // A writable pipe wakes the loop only once POLLOUT is asked for (the
    // MQTT client's "wants to write").
    int Writable = 0;
    const int Out = Loop.Watch(A.Write(), 0, [&](short Revents) {
        if (Revents & POLLOUT) ++Writable;
    });
    Loop.Turn(Clock::now() + 20ms);
    EXPECT_EQ(Writable, 0);
    Loop.SetEvents(Out, POLLOUT);
    Loop.Turn(Clock::now() + 1s);
    EXPECT_EQ(Writable, 1);
    Loop.SetEvents(Out, 0);
    Loop.Turn(Clock::now() + 20ms);
    EXPECT_EQ(Writable, 1);
    Loop.Unwatch(Out);
}

TEST(PollLoop, TimersRunInTimeOrderAndACancelledOneNever) {
    TPollLoop Loop;
    std::vector<std::string> Ran;
    const auto T0 = Clock::now();
    Loop.At(T0 + 300ms, [&] { Ran.push_back("300"); });
    const int Dropped = Loop.At(T0 + 200ms, [&] { Ran.push_back("200 cancelled"); });
    int Late = 0;
    Loop.At(T0 + 10ms, [&] {
        Ran.push_back("10");
        // A timer due together with this one, cancelled by it.
        Loop.Cancel(Late);
        // Added by a timer and due at once: a later turn.
        Loop.At(T0, [&] { Ran.push_back("added"); });
    });
    Late = Loop.At(T0 + 10ms, [&] { Ran.push_back("10 cancelled"); });
    Loop.At(T0 + 400ms, [&] { Ran.push_back("400 first"); });
    Loop.At(T0 + 400ms, [&] { Ran.push_back("400 second"); });
    Loop.Cancel(Dropped);
    Loop.Cancel(12345);  // unknown: nothing
    std::this_thread::sleep_for(15ms);
    // Both of 10 ms are due in this turn; the one added waits for the next.
    Loop.Turn();
    EXPECT_EQ(Ran, (std::vector<std::string>{"10"}));
    // No deadline given: the turns wait for the timers alone.
    while (Ran.size() < 5) Loop.Turn();
    EXPECT_EQ(Ran, (std::vector<std::string>{"10", "added", "300", "400 first", "400 second"}));
    EXPECT_GE(Clock::now() - T0, 400ms);
}

TEST(PollLoop, AfterTurnRunsOnceAfterEveryReadyCallbackAndTimerOfItsTurn) {
    TPollLoop Loop;
    TPipe A, B;
    std::vector<std::string> Ran;
    Loop.Watch(A.Read(), POLLIN, [&](short) {
        char C;
        (void)!::read(A.Read(), &C, 1);
        Ran.push_back("a");
        Loop.AfterTurn([&] {
            Ran.push_back("after a");
            Loop.AfterTurn([&] { Ran.push_back("after after a"); });
        });
    });
    Loop.Watch(B.Read(), POLLIN, [&](short) {
        char C;
        (void)!::read(B.Read(), &C, 1);
        Ran.push_back("b");
    });
    Loop.At(Clock::now(), [&] { Ran.push_back("timer"); });
    Loop.Post([&] {
        Ran.push_back("posted");
        Loop.AfterTurn([&] { Ran.push_back("after posted"); });
    });
    A.Fill();
    B.Fill();
    Loop.Turn(Clock::now() + 1s);
    EXPECT_EQ(Ran, (std::vector<std::string>{"posted", "a", "b", "timer", "after posted", "after a", "after after a"}))
        << "an after-turn call ran before a callback of its turn, or more than once";
}

TEST(PollLoop, AfterTurnOutsideATurnKeepsTheNextTurnFromWaiting) {
    TPollLoop Loop;
    bool Ran = false;
    Loop.AfterTurn([&] { Ran = true; });
    const auto Start = Clock::now();
    Loop.Turn(Clock::now() + 5s);
    EXPECT_TRUE(Ran);
    EXPECT_LT(Clock::now() - Start, 4s);
}

TEST(PollLoop, HandOversAndThreadExceptionsOfTheSerialComponentRunOnTheLoop) {
    TPollLoop Loop;
    std::vector<std::string> Failures;
    Loop.OnThreadException = [&](std::exception_ptr E) {
        try {
            std::rethrow_exception(E);
        } catch (const std::exception& X) {
            Failures.push_back(X.what());
        }
    };
    std::atomic<bool> Returned{false};
    bool StepOnLoop = false;
    TFnThread Worker([&](TFnThread& Self) {
        Self.Synchronize([&] { StepOnLoop = IsMainThread(); });
        Returned = true;
        throw std::runtime_error("device gone");
    });
    ASSERT_TRUE(TurnUntil(Loop, [&] { return !Failures.empty(); }));
    EXPECT_TRUE(StepOnLoop);
    EXPECT_TRUE(Returned);
    EXPECT_EQ(Failures, (std::vector<std::string>{"device gone"}));
}

TEST(PollLoop, AnExceptionFromACallbackLeavesRunAndTheLoopGoesOn) {
    TPollLoop Loop;
    bool Later = false;
    Loop.Post([] { throw std::runtime_error("failed"); });
    Loop.Post([&] {
        Later = true;
        Loop.Stop();
    });
    EXPECT_THROW(Loop.Run(), std::runtime_error);
    EXPECT_FALSE(Later);
    Loop.Run();
    EXPECT_TRUE(Later);
}

}  // namespace
