// The ways back a dying process still sends: a child arms a guard on a pipe
// (standing in for the card's line), then dies the way a program can die
// without unwinding; the parent reads what reached the pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <thread>

#include "ProcessSignals.h"
#include "WayBackGuard.h"

namespace {

// Under a sanitizer its own handler of a fault comes after the guard's and
// ends the process its way (abort_on_error: SIGABRT).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

struct TDeath {
    std::string Bytes;  // what reached the line
    int Signal = 0;     // what ended the child, 0 when it exited
};

// Runs Body in a child with the guard installed and armed as Arm says.
TDeath DieIn(const std::function<void(int Fd)>& Body) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return {};
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::close(Pipe[0]);
        const rlimit NoCore{0, 0};
        setrlimit(RLIMIT_CORE, &NoCore);
        WayBackGuard::Install();
        Body(Pipe[1]);
        ::_exit(0);
    }
    ::close(Pipe[1]);
    TDeath Death;
    char Buffer[64];
    for (ssize_t N; (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Death.Bytes.append(Buffer, size_t(N));
    ::close(Pipe[0]);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    if (WIFSIGNALED(Status)) Death.Signal = WTERMSIG(Status);
    return Death;
}

TEST(WayBackGuard, ADyingProcessSendsWhatIsArmedAndDiesOfItsSignal) {
    const struct {
        const char* How;
        int Signal;
        std::function<void()> Die;
    } Rows[] = {
        {"an exception nobody caught, on another thread", SIGABRT,
         [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
        {"abort", SIGABRT, [] { std::abort(); }},
        {"SIGSEGV sent", SIGSEGV, [] { ::raise(SIGSEGV); }},
        {"a write to a page that may not be written", SIGSEGV,
         [] {
             void* Page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char*>(Page) = 1;
         }},
        {"a bus error", SIGBUS, [] { ::raise(SIGBUS); }},
        {"an arithmetic fault", SIGFPE, [] { ::raise(SIGFPE); }},
    };
    for (const auto& Row : Rows) {
        const TDeath Death = DieIn([&](int Fd) {
            WayBackGuard::Arm(Fd, "35");
            Row.Die();
        });
        EXPECT_EQ(Death.Bytes, "35") << Row.How;
        if (!Sanitized || Death.Signal == Row.Signal)
            EXPECT_EQ(Death.Signal, Row.Signal) << Row.How;
        else
            EXPECT_TRUE(Death.Signal == SIGABRT || Death.Signal == 0) << Row.How << ": " << Death.Signal;
    }
}

// Disarmed before the owner sends the way back itself: a death after that
// must not send it a second time (the relay would switch over again).
TEST(WayBackGuard, WhatIsDisarmedIsNotSentAgainAndSlotsAreReused) {
    const TDeath Death = DieIn([](int Fd) {
        for (int I = 0; I < 3 * WayBackGuard::Slots; ++I) {
            const int Slot = WayBackGuard::Arm(Fd, "1");
            if (Slot < 0 || !WayBackGuard::Disarm(Slot)) ::_exit(3);
        }
        WayBackGuard::Arm(Fd, "4");
        const int Second = WayBackGuard::Arm(Fd, "2");
        WayBackGuard::Disarm(Second);
        std::abort();
    });
    EXPECT_EQ(Death.Bytes, "4");
    EXPECT_EQ(Death.Signal, SIGABRT);
    EXPECT_EQ(WayBackGuard::Arm(-1, "1"), -1);
    EXPECT_EQ(WayBackGuard::Arm(1, "123456789"), -1);  // more than a slot holds
}

TEST(ProcessSignals, EveryCatchableSignalThatEndsAProcessIsAStopSignal) {
    const sigset_t Stop = StopSignals();
    for (const int S : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                        SIGXFSZ, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX})
        EXPECT_TRUE(sigismember(&Stop, S)) << strsignal(S);
    // Faults cannot wait for a loop, SIGPIPE is ignored for EPIPE, and
    // SIGKILL/SIGSTOP cannot be caught; none ends a process by request.
    for (const int S : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGWINCH})
        EXPECT_FALSE(sigismember(&Stop, S)) << strsignal(S);
}

}  // namespace
