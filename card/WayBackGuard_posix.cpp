#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "WayBackGuard.h"

namespace WayBackGuard {
namespace {

enum : int { Free, Taking, Armed, Firing };

// Lock-free, so that a signal handler may read them on any thread.
struct TSlot {
    std::atomic<int> State{Free};
    std::atomic<int> Fd{-1};
    std::atomic<int> Length{0};
    std::atomic<char> Bytes[8]{};
};
TSlot Table[Slots];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free);

std::atomic<bool> Installed{false};

long NowMs() {
    timespec T{};
    clock_gettime(CLOCK_MONOTONIC, &T);
    return long(T.tv_sec) * 1000 + T.tv_nsec / 1000000;
}

// Writes Bytes and waits a little for them to leave the output queue (the
// end of the process closes the descriptor, which may drop what waits).
void Send(int Fd, const char* Bytes, int Length) {
    const long Until = NowMs() + 500;
    int Done = 0;
    while (Done < Length && NowMs() < Until) {
        const ssize_t N = ::write(Fd, Bytes + Done, size_t(Length - Done));
        if (N > 0)
            Done += int(N);
        else if (N < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else {
            const timespec Pause{0, 2000000};
            nanosleep(&Pause, nullptr);
        }
    }
    for (int Queued = 0; NowMs() < Until && ::ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0;) {
        const timespec Pause{0, 2000000};
        nanosleep(&Pause, nullptr);
    }
}

void SendAll() {
    const int SavedErrno = errno;
    for (TSlot& Slot : Table) {
        int Expected = Armed;
        if (!Slot.State.compare_exchange_strong(Expected, Firing)) continue;
        char Bytes[8];
        const int Length = Slot.Length.load();
        for (int I = 0; I < Length; ++I) Bytes[I] = Slot.Bytes[I].load();
        Send(Slot.Fd.load(), Bytes, Length);
    }
    errno = SavedErrno;
}

// What each signal did before: a sanitizer's report, or the default action
// with its core dump, still follows.
struct sigaction Before[NSIG];

void OnFatal(int Signal, siginfo_t* Info, void*) {
    SendAll();
    sigaction(Signal, &Before[Signal], nullptr);
    // A fault the system raised comes again when the handler returns, now
    // for the handler before; one that was sent (kill, abort) is sent again.
    if (Info->si_code <= 0) ::raise(Signal);
}

}  // namespace

void Install() {
    if (Installed.exchange(true)) return;
    struct sigaction Action {};
    Action.sa_sigaction = OnFatal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_SIGINFO | SA_NODEFER;
    // An exception nobody caught ends in abort(): SIGABRT.
    for (int S : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) sigaction(S, &Action, &Before[S]);
}

int Arm(int Fd, const std::string& Bytes) {
    if (Fd < 0 || Bytes.empty() || Bytes.size() > sizeof TSlot::Bytes) return -1;
    for (int I = 0; I < Slots; ++I) {
        TSlot& Slot = Table[I];
        int Expected = Free;
        if (!Slot.State.compare_exchange_strong(Expected, Taking)) continue;
        Slot.Fd = Fd;
        Slot.Length = int(Bytes.size());
        for (size_t B = 0; B < Bytes.size(); ++B) Slot.Bytes[B] = Bytes[B];
        Slot.State = Armed;
        return I;
    }
    return -1;
}

bool Disarm(int Slot) {
    if (Slot < 0 || Slot >= Slots) return true;
    int Expected = Armed;
    if (Table[Slot].State.compare_exchange_strong(Expected, Free)) return true;
    // Firing: the process is dying and the handler sends it.
    return Expected != Firing;
}

}  // namespace WayBackGuard
