// The card service in this process, on a simulated card, stopped while
// threads submit as fast as they can: every command gets its outcome, none
// is queued after the stop failed what waited (its client would wait for
// ever, and the HTTP side's stop with it).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "CardService.h"
#include "Log.h"
#include "SimProcess.h"

namespace {

TEST(CardServiceStop, EveryCommandSubmittedAroundAStopGetsItsOutcome) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    const int Never = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // no signal comes
    SetLogLevel(TLogLevel::Warning);  // not the "device there" of every round
    for (int Round = 0; Round < 40; ++Round) {
        SCOPED_TRACE(Round);
        TCardSetup Setup;
        Setup.Id = "card1";
        Setup.Port = Setup.Device = Sim.Link();
        auto Service = std::make_unique<TCardService>(std::vector<TCardSetup>{Setup});
        std::atomic<bool> Opened{false};
        std::thread Loop([&] {
            Service->Open();
            Opened = true;
            Service->Run(Never);
        });
        ASSERT_TRUE(WaitFor([&] { return Opened.load(); }));
        std::atomic<bool> Stop{false};
        std::atomic<long> Submitted{0}, Answered{0};
        std::vector<std::thread> Clients;
        for (int C = 0; C < 6; ++C)
            Clients.emplace_back([&, C] {
                while (!Stop) {
                    TCardCommand Command;
                    Command.Relay = C % 5 + 1;
                    ++Submitted;
                    Service->Submit("card1", Command, [&](const TCommandResult&) { ++Answered; });
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + Round % 7));
        Service->RequestStop();
        Loop.join();
        Stop = true;
        for (auto& T : Clients) T.join();
        EXPECT_EQ(Answered.load(), Submitted.load());
        Service.reset();
        if (HasFailure()) break;
    }
    ::close(Never);
}

// Clients that each wait for their answer before the next command: a wake-up
// of the loop lost between a command queued and the signal taken would
// leave one waiting for ever.
TEST(CardServiceStop, ClientsWaitingForEachAnswerAllGetThrough) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    const int Never = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    TCardSetup Setup;
    Setup.Id = "card1";
    Setup.Port = Setup.Device = Sim.Link();
    TCardService Service({Setup});
    std::atomic<bool> Opened{false};
    std::thread Loop([&] {
        Service.Open();
        Opened = true;
        Service.Run(Never);
    });
    ASSERT_TRUE(WaitFor([&] { return Opened.load(); }));
    constexpr int Rounds = 2000;
    std::atomic<int> Stuck{0}, Failed{0};
    std::vector<std::thread> Clients;
    for (int C = 0; C < 4; ++C)
        Clients.emplace_back([&, C] {
            for (int Round = 0; Round < Rounds && Stuck == 0; ++Round) {
                TCardCommand Command;
                Command.Relay = C + 1;
                auto Answered = std::make_shared<std::promise<void>>();
                auto Answer = Answered->get_future();
                Service.Submit("card1", Command, [&Failed, Answered](const TCommandResult& Result) {
                    if (!Result.Ok()) ++Failed;
                    Answered->set_value();
                });
                if (Answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++Stuck;
            }
        });
    for (auto& T : Clients) T.join();
    Service.RequestStop();
    Loop.join();
    EXPECT_EQ(Stuck.load(), 0);
    EXPECT_EQ(Failed.load(), 0);
    ::close(Never);
}

}  // namespace
