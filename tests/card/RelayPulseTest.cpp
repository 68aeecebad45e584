// The card's command digits and the pulse: what goes out, in which order,
// and what is owed when a write or the wait fails. The writer is the seam a
// serial port or the bridge's connection takes in the programs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "RelayPulse.h"

using namespace std::chrono_literals;

namespace {

TEST(RelayCommand, GivesTheDigitsInTheOrderGivenAndRefusesWhatTheCardLacks) {
    EXPECT_EQ(RelayCommand({3}), "3");
    EXPECT_EQ(RelayCommand({5, 1, 3}), "513");
    EXPECT_EQ(RelayCommand({1, 1}), "11");
    for (const std::vector<int>& Bad : {std::vector<int>{}, {0}, {6}, {2, -1}, {1, 10}})
        EXPECT_THROW(RelayCommand(Bad), std::invalid_argument) << Bad.size();
}

TEST(RelayPulse, LengthFromTenMillisecondsToAnHour) {
    EXPECT_THROW(TRelayPulse({1}, 9ms), std::invalid_argument);
    EXPECT_THROW(TRelayPulse({1}, MaxPulse + 1ms), std::invalid_argument);
    EXPECT_THROW(TRelayPulse({7}, 50ms), std::invalid_argument);
    EXPECT_EQ(TRelayPulse({1}, MinPulse).Length(), 10ms);
    EXPECT_EQ(TRelayPulse({2, 4}, MaxPulse).Command(), "24");
}

// Records the writes; throws for the writes whose number (from 1) is listed.
struct Writer {
    std::vector<std::string> Sent;
    std::vector<int> Failing;
    int Calls = 0;
    TRelayWrite Fn() {
        return [this](const std::string& Bytes) {
            ++Calls;
            for (int N : Failing)
                if (N == Calls) throw std::runtime_error("write " + std::to_string(N));
            Sent.push_back(Bytes);
        };
    }
};

TEST(RelayPulse, InTwoStepsTheWayBackIsOwedFromTheWayThereOnAndSentOnce) {
    TRelayPulse Pulse({1, 3}, 500ms);
    Writer W;
    const auto Before = TRelayPulse::Clock::now();
    const auto Due = Pulse.Begin(W.Fn());
    EXPECT_GE(Due - Before, 500ms);
    EXPECT_LE(Due - TRelayPulse::Clock::now(), 500ms);
    EXPECT_TRUE(Pulse.WayBackOwed());
    EXPECT_THROW(Pulse.Begin(W.Fn()), std::logic_error);  // would lose the way back
    Pulse.Finish(W.Fn());
    Pulse.Finish(W.Fn());
    EXPECT_EQ(W.Sent, (std::vector<std::string>{"13", "13"}));
    EXPECT_FALSE(Pulse.WayBackOwed());
    EXPECT_FALSE(Pulse.WayBackFailed());

    // Done: it may run again.
    Pulse.Begin(W.Fn());
    Pulse.Finish(W.Fn());
    EXPECT_EQ(W.Sent.size(), 4u);
}

TEST(RelayPulse, AFailedWayThereOwesNothingAFailedWayBackSaysTheRelaysMayBeSwitched) {
    TRelayPulse Pulse({2}, 10ms);
    Writer There{{}, {1}};
    EXPECT_THROW(Pulse.Begin(There.Fn()), std::runtime_error);
    EXPECT_FALSE(Pulse.WayBackOwed());
    Pulse.Finish(There.Fn());
    EXPECT_EQ(There.Calls, 1);  // nothing owed: nothing sent

    Writer Back{{}, {2}};
    Pulse.Begin(Back.Fn());
    EXPECT_THROW(Pulse.Finish(Back.Fn()), std::runtime_error);
    EXPECT_FALSE(Pulse.WayBackOwed());  // tried once, not again
    EXPECT_TRUE(Pulse.WayBackFailed());
    Pulse.Finish(Back.Fn());
    EXPECT_EQ(Back.Calls, 2);
    Pulse.Begin(Back.Fn());
    EXPECT_FALSE(Pulse.WayBackFailed());
}

// RunPulse: however the wait ends, the way back goes out; a failed way back
// is the failure that comes out, over the wait's own.
TEST(RelayPulse, RunPulseSendsTheWayBackHoweverTheWaitEnds) {
    struct Case {
        const char* Name;
        std::function<TPulseWait(TRelayPulse::Clock::time_point)> Wait;
        std::vector<int> Failing;
        const char* Thrown;  // what comes out, or "" for a return
        TPulseWait Result;
        std::vector<std::string> Sent;
    };
    const auto Elapsed = [](TRelayPulse::Clock::time_point) { return TPulseWait::Elapsed; };
    const auto CutShort = [](TRelayPulse::Clock::time_point) { return TPulseWait::CutShort; };
    const auto Throws = [](TRelayPulse::Clock::time_point) -> TPulseWait { throw std::runtime_error("wait"); };
    const Case Cases[] = {
        {"elapsed", Elapsed, {}, "", TPulseWait::Elapsed, {"4", "4"}},
        {"cut short", CutShort, {}, "", TPulseWait::CutShort, {"4", "4"}},
        {"wait fails", Throws, {}, "wait", TPulseWait::Elapsed, {"4", "4"}},
        {"wait and way back fail", Throws, {2}, "write 2", TPulseWait::Elapsed, {"4"}},
        {"way back fails", Elapsed, {2}, "write 2", TPulseWait::Elapsed, {"4"}},
        {"way there fails", Elapsed, {1}, "write 1", TPulseWait::Elapsed, {}},
    };
    for (const Case& C : Cases) {
        TRelayPulse Pulse({4}, 20ms);
        Writer W{{}, C.Failing};
        std::string Thrown;
        TPulseWait Result = TPulseWait::Elapsed;
        try {
            Result = RunPulse(Pulse, W.Fn(), C.Wait);
        } catch (const std::runtime_error& E) {
            Thrown = E.what();
        }
        EXPECT_EQ(Thrown, C.Thrown) << C.Name;
        if (!*C.Thrown) {
            EXPECT_EQ(Result, C.Result) << C.Name;
        }
        EXPECT_EQ(W.Sent, C.Sent) << C.Name;
        EXPECT_FALSE(Pulse.WayBackOwed()) << C.Name;
        EXPECT_EQ(Pulse.WayBackFailed(), Thrown == "write 2") << C.Name;
    }
}

}  // namespace
