#include "EndSignals.h"

#include <sys/signalfd.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

sigset_t EndSignalSet() {
    sigset_t Set;
    sigemptyset(&Set);
    for (int S : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Set, S);
    return Set;
}

}  // namespace

void BlockEndSignals() {
    const sigset_t Set = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

TEndSignals::TEndSignals(std::function<void()> OnEnd) : FOnEnd(std::move(OnEnd)) {
    const sigset_t Set = EndSignalSet();
    FFd = ::signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FFd < 0) {
        // The program still works; only a signal would end it as before.
        std::fprintf(stderr, "rs232-relais: signalfd: %s\n", std::strerror(errno));
        const sigset_t Blocked = EndSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &Blocked, nullptr);
        return;
    }
    FNotifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { ReadSignal(); });
}

TEndSignals::~TEndSignals() {
    delete FNotifier;
    if (FFd >= 0) ::close(FFd);
}

void TEndSignals::ReadSignal() {
    signalfd_siginfo Info{};
    if (::read(FFd, &Info, sizeof Info) != ssize_t(sizeof Info)) return;
    // A second signal while the first is being handled changes nothing.
    if (FReceived) return;
    FReceived = int(Info.ssi_signo);
    if (FOnEnd) FOnEnd();
}

void EndBySignal(int Signal) {
    if (!Signal) return;
    std::signal(Signal, SIG_DFL);
    // Pending once raised; unblocked, its default action ends the process.
    std::raise(Signal);
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, Signal);
    pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
}
