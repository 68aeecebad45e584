// How the bridge ends, and what it owes the card on its way out: a pulse cut
// short by any stop signal answers that it ended early and is switched back,
// a failure of the loop still switches back and answers, a fault or an
// uncaught exception still sends the way back; and what is not an end: a
// write the line holds (the card stays, the other cards are not held up, a
// stop cancels it), an off during a pulse, SIGHUP (settings read again).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "BridgeProcess.h"
#include "SimProcess.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How a process that died of Signal ends: of that signal, or under a
// sanitizer, whose own handler of a fault comes after the way-back guard's,
// its way (abort_on_error: SIGABRT; else status 1).
bool DiedOf(int Status, int Signal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (Status == 128 + SIGABRT || Status == 1) return true;
#endif
    return Status == 128 + Signal;
}

// The bridge and one simulated card, named COM1 by an Init.txt with captions.
struct TBridgeOnCard {
    TTempDir Dir;
    SimProcess Sim;
    std::unique_ptr<TBridgeProcess> Bridge;

    explicit TBridgeOnCard(std::vector<std::string> Extra = {}, const std::string& Captions = "Relais1=Licht\r\n") {
        Dir.Write("Init.txt", Captions + "ComPort=1\r\n");
        std::vector<std::string> Args = {"--port", "COM1", "--dir", Dir.Path()};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        Bridge = std::make_unique<TBridgeProcess>(Args, std::vector<std::string>{"COM1=" + Sim.Link()}, Dir);
    }
    bool Started() { return Bridge->WaitListening() && WaitFor([&] { return Sim.Received() == "0"; }); }
    THttpReply Call(const std::string& Method, const std::string& Path, const std::string& Body = "",
                    const std::vector<std::string>& Headers = {"Content-Type: application/json"}) {
        return Http(Bridge->Port(), Method, Path, Body, Headers);
    }
};

// The pulse's client on a thread of its own; its answer once it came.
struct TPulseClient {
    THttpReply Reply;
    std::thread Thread;
    TPulseClient(int Port, int Relay, int Ms) {
        Thread = std::thread([this, Port, Relay, Ms] {
            Reply = Http(Port, "POST", "/api/v1/cards/com1/relays/" + std::to_string(Relay) + "/pulse",
                         "{\"ms\": " + std::to_string(Ms) + "}");
        });
    }
    ~TPulseClient() {
        if (Thread.joinable()) Thread.join();
    }
    const THttpReply& Answer() {
        if (Thread.joinable()) Thread.join();
        return Reply;
    }
};

// A duplicate of the descriptor the bridge holds its card's line on (the
// test is its parent, so it may take it): to stop the line's output as a
// handshake would, with no one else able to open the held port.
int LineOf(pid_t Pid, const std::string& Link) {
    const std::string Device = std::filesystem::read_symlink(Link);
    const int PidFd = int(::syscall(SYS_pidfd_open, Pid, 0));
    if (PidFd < 0) return -1;
    int Found = -1;
    for (const auto& Entry : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd")) {
        std::error_code Error;
        if (std::filesystem::read_symlink(Entry.path(), Error) != Device) continue;
        Found = int(::syscall(SYS_pidfd_getfd, PidFd, std::stoi(Entry.path().filename()), 0));
        break;
    }
    ::close(PidFd);
    return Found;
}

TEST(BridgeStop, EveryStopSignalEndsAPulseEarlyWithItsWayBackAndSaysSo) {
    for (const int Signal : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(Signal));
        TBridgeOnCard Run;
        ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
        TPulseClient Pulse(Run.Bridge->Port(), 3, 9000);
        ASSERT_TRUE(WaitFor([&] { return Run.Sim.Received() == "03"; }));
        const auto Sent = Clock::now();
        Run.Bridge->Signal(Signal);
        EXPECT_EQ(Run.Bridge->Wait(), 0) << Run.Bridge->Err();
        EXPECT_LT(Clock::now() - Sent, 5s);
        EXPECT_TRUE(WaitFor([&] { return Run.Sim.Received() == "033"; })) << Run.Sim.Received();
        // Not a plain success: the pulse did not last its 9 s.
        const THttpReply& R = Pulse.Answer();
        EXPECT_EQ(R.Status, 503) << R.Body;
        const json Body = json::parse(R.Body, nullptr, false);
        ASSERT_TRUE(Body.is_object()) << R.Body;
        EXPECT_EQ(Body["code"], 503);
        EXPECT_NE(Body["error"].get<std::string>().find("the pulse ended early"), std::string::npos) << R.Body;
        EXPECT_NE(Body["error"].get<std::string>().find("relay 3 switched back"), std::string::npos) << R.Body;
    }
}

// A fault or an exception nobody caught (which ends in abort) kills the
// process without unwinding; the way back goes out all the same.
TEST(BridgeStop, AProcessDyingOfAFaultStillSendsThePulsesWayBack) {
    rlimit NoCore{0, 0};
    rlimit Saved{};
    getrlimit(RLIMIT_CORE, &Saved);
    setrlimit(RLIMIT_CORE, &NoCore);
    for (const int Signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(strsignal(Signal));
        TBridgeOnCard Run;
        ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
        TPulseClient Pulse(Run.Bridge->Port(), 2, 9000);
        ASSERT_TRUE(WaitFor([&] { return Run.Sim.Received() == "02"; }));
        Run.Bridge->Signal(Signal);
        // A sanitizer's report of the fault may take a while on a busy machine.
        const int Status = Run.Bridge->Wait(90s);
        EXPECT_TRUE(DiedOf(Status, Signal)) << Status << Run.Bridge->Err();
        EXPECT_TRUE(WaitFor([&] { return Run.Sim.Received() == "022"; })) << Run.Sim.Received();
        EXPECT_EQ(Pulse.Answer().Status, 0);  // the connection died with the process
    }
    setrlimit(RLIMIT_CORE, &Saved);
}

// The loop fails (here: poll refused once the descriptors allowed are fewer
// than it waits on); the stop still switches the pulse back, answers its
// client and closes the port, and the status says it failed.
TEST(BridgeStop, AFailingLoopStillSwitchesBackAnswersAndCloses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own checks need descriptors, which this test takes away";
#endif
    TBridgeOnCard Run;
    ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
    TPulseClient Pulse(Run.Bridge->Port(), 4, 9000);
    ASSERT_TRUE(WaitFor([&] { return Run.Sim.Received() == "04"; }));
    // Fewer than the loop waits on (its wake-up, the commands, the signals);
    // the stop's wait for the writes takes one.
    const rlimit Few{2, 2};
    ASSERT_EQ(::prlimit(Run.Bridge->Pid(), RLIMIT_NOFILE, &Few, nullptr), 0);
    Run.Bridge->Signal(SIGHUP);  // wakes the loop, whose next poll fails
    EXPECT_EQ(Run.Bridge->Wait(), 1) << Run.Bridge->Err();
    EXPECT_TRUE(WaitFor([&] { return Run.Sim.Received() == "044"; })) << Run.Sim.Received();
    EXPECT_TRUE(Run.Sim.WaitForEvent("close"));
    EXPECT_EQ(Pulse.Answer().Status, 503) << Pulse.Reply.Body << Run.Bridge->Err();
    EXPECT_NE(Pulse.Reply.Body.find("ended early"), std::string::npos) << Pulse.Reply.Body;
}

// Many clients toggling while the stop comes: every one is answered, the
// bridge ends in time (a command queued after the stop failed what waits
// would leave its client, and the stop, waiting for ever).
TEST(BridgeStop, AStopAmidCommandsAnswersEveryClientAndEnds) {
    for (int Round = 0; Round < 5; ++Round) {
        TBridgeOnCard Run;
        ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
        std::atomic<bool> Stop{false};
        std::atomic<int> Unanswered{0};
        std::vector<std::thread> Clients;
        for (int C = 0; C < 8; ++C)
            Clients.emplace_back([&, C] {
                while (!Stop) {
                    const THttpReply R = Http(Run.Bridge->Port(), "POST",
                                              "/api/v1/cards/com1/relays/" + std::to_string(C % 5 + 1) + "/toggle");
                    if (R.Status == 0) return;  // the bridge has closed
                    if (R.Status != 200 && R.Status != 503) ++Unanswered;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * Round));
        Run.Bridge->Signal(SIGTERM);
        EXPECT_EQ(Run.Bridge->Wait(10s), 0) << Run.Bridge->Err();
        Stop = true;
        for (auto& T : Clients) T.join();
        EXPECT_EQ(Unanswered, 0);
    }
}

// A card whose line holds the write (a handshake, a card that stopped
// reading): the command fails after the write's time-out and nothing goes
// out later, the card stays available and works again once the line moves;
// the other cards are served meanwhile.
TEST(BridgeWrite, AHeldWriteFailsThatCommandOnlyAndHoldsUpNoOtherCard) {
    TTempDir Dir;
    SimProcess First, Second;
    TBridgeProcess Bridge({"--port", "card1=" + First.Link(), "--port", "card2=" + Second.Link()}, {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    ASSERT_TRUE(WaitFor([&] { return First.Received() == "0" && Second.Received() == "0"; }));
    const int Line = LineOf(Bridge.Pid(), First.Link());
    ASSERT_GE(Line, 0) << std::strerror(errno);
    ASSERT_EQ(::tcflow(Line, TCOOFF), 0);

    THttpReply Held;
    std::thread Client([&] { Held = Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/1/toggle"); });
    std::this_thread::sleep_for(300ms);  // the write is under way and held
    const auto Start = Clock::now();
    EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card2/relays/5/toggle").Status, 200);
    EXPECT_LT(Clock::now() - Start, 2s);  // held behind the other card's write: 2.2 s or more
    EXPECT_TRUE(WaitFor([&] { return Second.Received() == "05"; }));
    Client.join();
    EXPECT_EQ(Held.Status, 503) << Held.Body;
    EXPECT_NE(Held.Body.find("the card takes no bytes"), std::string::npos) << Held.Body;

    const json Cards = json::parse(Http(Bridge.Port(), "GET", "/api/v1/cards").Body);
    EXPECT_EQ(Cards[0]["available"], true);
    EXPECT_EQ(Cards[0]["relays"][0]["on"], false);
    ASSERT_EQ(::tcflow(Line, TCOON), 0);
    EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/2/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return First.Received() == "02"; })) << First.Received();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(First.Received(), "02");  // not the "1" that timed out
    EXPECT_EQ(Bridge.Err().find("device lost"), std::string::npos) << Bridge.Err();
    ::close(Line);
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
}

TEST(BridgeWrite, AStopCancelsAHeldWrite) {
    TBridgeOnCard Run;
    ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
    const int Line = LineOf(Run.Bridge->Pid(), Run.Sim.Link());
    ASSERT_GE(Line, 0) << std::strerror(errno);
    ASSERT_EQ(::tcflow(Line, TCOOFF), 0);
    THttpReply Held;
    std::thread Client([&] { Held = Run.Call("POST", "/api/v1/cards/com1/relays/1/toggle"); });
    std::this_thread::sleep_for(500ms);  // the write is under way and held
    Run.Bridge->Signal(SIGTERM);
    EXPECT_EQ(Run.Bridge->Wait(), 0) << Run.Bridge->Err();
    Client.join();
    // Cancelled (code 125), not ended by the write's time-out (110).
    EXPECT_EQ(Held.Status, 503) << Held.Body;
    EXPECT_NE(Held.Body.find("the bridge is stopping: the command did not reach the card (Unable to write to port: 125)"),
              std::string::npos)
        << Held.Body;
    ASSERT_EQ(::tcflow(Line, TCOON), 0);
    ::close(Line);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Run.Sim.Received(), "0");
}

// An explicit off of the pulse's relay, or all off, ends the pulse at once
// with its way back; the pulse's client hears that it ended early.
TEST(BridgePulse, AnOffOrAllOffEndsARunningPulseAtOnce) {
    const struct {
        const char* Name;
        const char* Method;
        const char* Path;
        const char* Body;
        const char* Sent;
    } Rows[] = {
        {"PUT off", "PUT", "/api/v1/cards/com1/relays/3", R"({"on": false})", "033"},
        {"all off", "POST", "/api/v1/cards/com1/all-off", "", "0330"},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TBridgeOnCard Run;
        ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
        TPulseClient Pulse(Run.Bridge->Port(), 3, 600000);
        ASSERT_TRUE(WaitFor([&] { return Run.Sim.Received() == "03"; }));
        const auto Start = Clock::now();
        const THttpReply Off = Run.Call(Row.Method, Row.Path, Row.Body);
        EXPECT_EQ(Off.Status, 200) << Off.Body;
        EXPECT_LT(Clock::now() - Start, 2s);
        EXPECT_TRUE(WaitFor([&] { return Run.Sim.Received() == Row.Sent; })) << Run.Sim.Received();
        const json Card = json::parse(Off.Body, nullptr, false);
        ASSERT_TRUE(Card.is_object()) << Off.Body;
        EXPECT_EQ(Card["relays"][2]["on"], false);
        const THttpReply& R = Pulse.Answer();
        EXPECT_EQ(R.Status, 409) << R.Body;
        EXPECT_NE(R.Body.find("the pulse ended early"), std::string::npos) << R.Body;
        // Another relay's toggle still waits behind a pulse.
        Run.Bridge->Signal(SIGTERM);
        EXPECT_EQ(Run.Bridge->Wait(), 0);
    }
}

// SIGHUP reads the token file and the captions again and goes on serving.
TEST(BridgeReload, SighupTakesANewTokenAndNewCaptionsWithoutAStop) {
    TTempDir Keys;
    Keys.Write("token", "first-token-0123456789\n");
    TBridgeOnCard Run({"--token-file", Keys / "token"}, "Relais1=Licht\r\n");
    ASSERT_TRUE(Run.Started()) << Run.Bridge->Err();
    auto Auth = [](const std::string& Token) {
        return std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer " + Token};
    };
    ASSERT_EQ(Run.Call("GET", "/api/v1/cards", "", Auth("first-token-0123456789")).Status, 200);

    Keys.Write("token", "second-token-9876543210\n");
    Run.Dir.Write("Init.txt", "Relais1=Lampe\r\nComPort=1\r\n");
    Run.Bridge->Signal(SIGHUP);
    // The token is taken before the captions: the reload is over once both are.
    EXPECT_TRUE(WaitFor([&] {
        const THttpReply R = Run.Call("GET", "/api/v1/cards", "", Auth("second-token-9876543210"));
        return R.Status == 200 && R.Body.find("\"Lampe\"") != std::string::npos;
    })) << Run.Bridge->Err();
    EXPECT_EQ(Run.Call("GET", "/api/v1/cards", "", Auth("first-token-0123456789")).Status, 401);
    const json Cards = json::parse(Run.Call("GET", "/api/v1/cards", "", Auth("second-token-9876543210")).Body);
    EXPECT_EQ(Cards[0]["relays"][0]["caption"], "Lampe");
    EXPECT_TRUE(Run.Bridge->Running());

    // A token file that cannot be read now keeps the token in use.
    Keys.Write("token", "third-token-0000000000\n", 0644);
    Run.Bridge->Signal(SIGHUP);
    EXPECT_TRUE(Run.Bridge->WaitForErr("the token in use stays")) << Run.Bridge->Err();
    EXPECT_EQ(Run.Call("GET", "/api/v1/cards", "", Auth("second-token-9876543210")).Status, 200);
    Run.Bridge->Signal(SIGTERM);
    EXPECT_EQ(Run.Bridge->Wait(), 0);
}

}  // namespace
