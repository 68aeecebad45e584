// The commands that wait on the card: pulse (its two commands and the wait
// between them as the card sees them, the way back after a signal, a way
// back that cannot go out) and --reply (the answer, its line ends, the
// time-out).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "CtlTestSupport.h"
#include "SimProcess.h"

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

// The bytes the card received, each with its time in seconds (the card's
// log: "<seconds.micro> rx 31 "1"").
struct Arrival {
    double At;
    std::string Byte;
};

std::vector<Arrival> Arrivals(const SimProcess& Sim) {
    std::vector<Arrival> List;
    for (const std::string& Line : Sim.LogLines()) {
        const size_t Space = Line.find(' ');
        if (Line.compare(Space + 1, 3, "rx ") != 0) continue;
        const size_t Quote = Line.find('"');
        List.push_back({std::strtod(Line.c_str(), nullptr), Line.substr(Quote + 1, Line.size() - Quote - 2)});
    }
    return List;
}

// The card's side: both commands of a pulse of 1 and 3, in order, MS apart.
// Tolerance, generous for a loaded test machine: at least MS - 50 ms (the
// card's own reading of the first byte may come late; up to 15 ms seen at
// load 15 on 8 cores), at most MS + 500 ms. bench_ctl_pulse measures the
// real error.
TEST(CtlPulse, SendsTheRelaysThereAndBackWithTheWaitBetweenAsTheCardSeesIt) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    const CtlResult R = RunCtl({"--port", Sim.Link(), "pulse", "1", "3", "--ms", "200"}, Folder.Options());
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "");
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "1313"; })) << Sim.Received();
    const std::vector<Arrival> A = Arrivals(Sim);
    ASSERT_EQ(A.size(), 4u);
    const double Wait = A[2].At - A[0].At;
    EXPECT_GE(Wait, 0.200 - 0.050);
    EXPECT_LE(Wait, 0.200 + 0.500);
    EXPECT_LT(A[1].At - A[0].At, 0.1);  // one write: the two relays together
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

// Ctrl-C, SIGTERM, SIGHUP or any other signal that would end the process
// (SIGQUIT, SIGUSR1, a real-time one, ...) during a long wait: the relay is
// switched back at once, and the status says the pulse was cut short (128 +
// the signal).
TEST(CtlPulse, ASignalDuringTheWaitSwitchesBackAtOnce) {
    for (const int Sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGRTMIN + 2}) {
        SimProcess Sim({"--quiet"});
        TempFolder Folder;
        CtlProcess Ctl({"--port", Sim.Link(), "pulse", "2", "5", "--ms", "3600000"}, Folder.Options());
        ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "25"; })) << Sig;
        Ctl.Signal(Sig);
        EXPECT_EQ(Ctl.Wait(), 128 + Sig);
        EXPECT_EQ(Ctl.Err(), "rs232-relais-ctl: ended by signal " + std::to_string(Sig) +
                                 " during the pulse; relays 2, 5 switched back\n");
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "2525"; })) << Sim.Received();
        EXPECT_TRUE(Sim.WaitForEvent("close"));
    }
}

// A fault or an exception nobody caught (which ends in abort) ends the
// process without unwinding: the way back goes out all the same, and the
// process dies of its signal as it would have.
TEST(CtlPulse, AProcessDyingOfAFaultStillSwitchesBack) {
    rlimit Saved{};
    getrlimit(RLIMIT_CORE, &Saved);
    const rlimit NoCore{0, Saved.rlim_max};
    setrlimit(RLIMIT_CORE, &NoCore);
    for (const int Sig : {SIGABRT, SIGSEGV, SIGBUS}) {
        SimProcess Sim({"--quiet"});
        TempFolder Folder;
        CtlProcess Ctl({"--port", Sim.Link(), "pulse", "3", "--ms", "3600000"}, Folder.Options());
        ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "3"; })) << Sig;
        Ctl.Signal(Sig);
        // A sanitizer's report of the fault may take a while on a busy machine.
        const int Status = Ctl.Wait(90s);
        EXPECT_TRUE(DiedOf(Status, Sig)) << Sig << ": " << Status;
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "33"; })) << Sig << ": " << Sim.Received();
    }
    setrlimit(RLIMIT_CORE, &Saved);
}

// The device gone during the wait: the way back cannot go out, and the call
// says so with its own status.
TEST(CtlPulse, AWayBackThatCannotGoOutSaysTheRelayMayStillBeSwitched) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    const CtlProcess::Options Opts = Folder.Options({"COM1=" + Sim.Link()});
    CtlProcess Ctl({"--port", "COM1", "pulse", "4", "--ms", "3600000"}, Opts);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "4"; }));
    Sim.Control("vanish");
    EXPECT_EQ(Ctl.Wait(), 9);
    EXPECT_EQ(Ctl.Err(), FailureText("Unable to read com status: 5", EIO, {1, Sim.Link(), TMappingSource::Environment}) +
                             "rs232-relais-ctl: switching back failed: relay 4 may still be switched over\n");
}

// Whether the process has blocked SIGTERM (its SigBlk in /proc): from then
// on the signal is taken through its loop, not by the default action.
bool BlocksTerm(pid_t Pid) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("SigBlk:", 0) == 0) return (std::stoull(Line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The way there held by the line (output stopped): SIGTERM ends the write at
// once, nothing is owed and nothing goes out, not even later.
TEST(CtlPulse, AWayThereHeldByTheLineEndsOnASignalAndOwesNothing) {
    TPtyPair Pty;
    ASSERT_EQ(::tcflow(Pty.Slave, TCOOFF), 0);
    TempFolder Folder;
    const CtlProcess::Options Opts = Folder.Options();
    CtlProcess Ctl({"--port", Pty.Name, "pulse", "1", "--ms", "100"}, Opts);
    ASSERT_TRUE(WaitFor([&] { return BlocksTerm(Ctl.Pid()); }));
    Ctl.Signal(SIGTERM);
    EXPECT_EQ(Ctl.Wait(), 5);
    EXPECT_EQ(Ctl.Err(), FailureText("Unable to write to port: 125", ECANCELED, {0, Pty.Name, TMappingSource::Default}) +
                             "rs232-relais-ctl: ended by signal 15: the write did not complete\n");
    ASSERT_EQ(::tcflow(Pty.Slave, TCOON), 0);
    ::fcntl(Pty.Master, F_SETFL, O_NONBLOCK);
    char Byte;
    EXPECT_EQ(::read(Pty.Master, &Byte, 1), -1);
}

// --reply: the card's answer as one line, for toggle and all-off.
TEST(CtlReply, PrintsTheCardsAnswerAsOneLine) {
    SimProcess Sim({"--baud", "115200"});
    TempFolder Folder;
    CtlResult R = RunCtl({"--port", Sim.Link(), "toggle", "3", "--reply"}, Folder.Options());
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "Relais 3 EIN\n");
    EXPECT_EQ(R.Err, "");
    ASSERT_TRUE(Sim.WaitForEvent("close"));
    R = RunCtl({"--port", Sim.Link(), "all-off", "--reply", "--timeout", "5000"}, Folder.Options());
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "Alle Relais AUS\n");
}

// What the card answers to a send, and how the call ends. The answer is put
// on the line once the card has the command.
struct ReplyCase {
    const char* Name;
    const char* Answer;  // for the card's control pipe; "" for none
    const char* Timeout;
    std::string Out;
    int Status;
    std::string Err;
};

class CtlReplyEnd : public testing::TestWithParam<ReplyCase> {};

TEST_P(CtlReplyEnd, EndsAtTheLineEndOrTheTimeOut) {
    const ReplyCase& C = GetParam();
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    CtlProcess Ctl({"--port", Sim.Link(), "send", "?\\r", "--reply", "--timeout", C.Timeout}, Folder.Options());
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "?\r"; }));
    if (*C.Answer) Sim.Control(std::string("send ") + C.Answer);
    EXPECT_EQ(Ctl.Wait(), C.Status);
    EXPECT_EQ(Ctl.Out(), C.Out);
    EXPECT_EQ(Ctl.Err(), C.Err);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CtlReplyEnd,
    testing::Values(ReplyCase{"CrLf", "Stand 1:EIN\\r\\n", "10000", "Stand 1:EIN\n", 0, ""},
                    ReplyCase{"CrAlone", "eins\\rzwei\\r", "10000", "eins\n", 0, ""},
                    ReplyCase{"LfAlone", "eins\\nzwei", "10000", "eins\n", 0, ""},
                    ReplyCase{"EmptyLine", "\\r\\n", "10000", "\n", 0, ""},
                    ReplyCase{"NoAnswer", "", "300", "", 8, "rs232-relais-ctl: no answer from the card within 300 ms\n"},
                    ReplyCase{"NoLineEnd", "halb", "5000", "halb\n", 8,
                              "rs232-relais-ctl: the card's answer did not end within 5000 ms\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The card unplugged while the call waits for its answer: the port's
// failure, with its status, and no word about an answer.
TEST(CtlReply, AnUnpluggedCardEndsTheWaitAsALostDevice) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    const CtlProcess::Options Opts = Folder.Options({"COM1=" + Sim.Link()});
    CtlProcess Ctl({"--port", "COM1", "toggle", "1", "--reply", "--timeout", "3600000"}, Opts);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "1"; }));
    Sim.Control("vanish");
    EXPECT_EQ(Ctl.Wait(), 6);
    EXPECT_EQ(Ctl.Err(), FailureText("Unable to read com status: 5", EIO, {1, Sim.Link(), TMappingSource::Environment}));
    EXPECT_EQ(Ctl.Out(), "");
}

TEST(CtlReply, ASignalEndsTheWait) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    CtlProcess Ctl({"--port", Sim.Link(), "toggle", "1", "--reply", "--timeout", "3600000"}, Folder.Options());
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "1"; }));
    Ctl.Signal(SIGTERM);
    EXPECT_EQ(Ctl.Wait(), 128 + SIGTERM);
    EXPECT_EQ(Ctl.Err(), "rs232-relais-ctl: ended by signal 15 while waiting for the card's answer\n");
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

}  // namespace
