#include "CallLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "ProcessSignals.h"
#include "comms/Comms.h"

namespace {

void Drain(int Fd) {
    uint64_t Count;
    (void)!::read(Fd, &Count, sizeof Count);
}

}  // namespace

TCallLoop::TCallLoop() {
    const sigset_t Signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    FSignalFd = signalfd(-1, &Signals, SFD_CLOEXEC | SFD_NONBLOCK);
    FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FSignalFd < 0 || FWakeFd < 0) {
        const int Code = errno;
        for (int Fd : {FSignalFd, FWakeFd})
            if (Fd >= 0) ::close(Fd);
        throw std::system_error(Code, std::generic_category());
    }
    SetMainThreadWakeUp([Fd = FWakeFd] {
        const uint64_t One = 1;
        (void)!::write(Fd, &One, sizeof One);
    });
    SetThreadExceptionHook([this](std::exception_ptr E) {
        if (!FFailure) FFailure = E;
        FPortFailed = true;
    });
}

TCallLoop::~TCallLoop() {
    SetThreadExceptionHook(nullptr);
    SetMainThreadWakeUp(nullptr);
    ::close(FSignalFd);
    ::close(FWakeFd);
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
        timespec Timeout{};
        if (Deadline) {
            const auto Left = std::chrono::ceil<std::chrono::microseconds>(*Deadline - Clock::now());
            if (Left.count() <= 0) return TEnd::Deadline;
            Timeout.tv_sec = time_t(Left.count() / 1000000);
            Timeout.tv_nsec = long(Left.count() % 1000000) * 1000;
        }
        pollfd Fds[2] = {{FWakeFd, POLLIN, 0}, {FSignalFd, POLLIN, 0}};
        if (::ppoll(Fds, 2, Deadline ? &Timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Hand-overs first: what arrived with the signal is still shown.
        if (Fds[0].revents & POLLIN) {
            Drain(FWakeFd);
            CheckSynchronize();
        }
        if ((Fds[1].revents & POLLIN) && TakeSignal()) return TEnd::Signal;
    }
}

bool TCallLoop::SignalReopensLog() const { return FSignal == SIGHUP; }
