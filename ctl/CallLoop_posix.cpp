#include "CallLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ProcessSignals.h"

TCallLoop::TCallLoop() {
    const sigset_t Signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    FSignalFd = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FSignalFd < 0) throw std::system_error(errno, std::generic_category());
    // Watched after the loop's own wake-up, whose hand-overs come first:
    // what arrived with the signal is still shown.
    FLoop.Watch(FSignalFd, POLLIN, [this](short) {
        if (TakeSignal()) FSignalled = true;
    });
    FLoop.OnThreadException = [this](std::exception_ptr E) {
        if (!FFailure) FFailure = E;
        FPortFailed = true;
    };
}

TCallLoop::~TCallLoop() {
    FLoop.OnThreadException = nullptr;
    ::close(FSignalFd);
}

int TCallLoop::TakeSignal() {
    signalfd_siginfo Info[4];
    const ssize_t N = ::read(FSignalFd, Info, sizeof Info);
    if (N < ssize_t(sizeof Info[0])) return 0;
    // Several at once: the first decides, the rest are the same request.
    FSignal = int(Info[0].ssi_signo);
    return FSignal;
}

TCallLoop::TEnd TCallLoop::RunUntil(std::optional<Clock::time_point> Deadline, const std::function<bool()>& Done) {
    for (;;) {
        if (FPortFailed) return TEnd::PortFailed;
        if (Done && Done()) return TEnd::Done;
        if (Deadline && Clock::now() >= *Deadline) return TEnd::Deadline;
        FSignalled = false;
        FLoop.Turn(Deadline);
        if (FSignalled) return TEnd::Signal;
    }
}

bool TCallLoop::SignalReopensLog() const { return FSignal == SIGHUP; }
