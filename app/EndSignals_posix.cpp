/*
 * On POSIX, the three end signals are blocked beforehand and then read from a signalfd, whose
 * QSocketNotifier hands each signal number to Deliver in the event loop. If signalfd fails, they
 * are unblocked again and keep their default action. EndBySignal re-raises one with its default
 * action.
 */
#include <sys/signalfd.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "EndSignals.h"

namespace {

sigset_t EndSignalSet() {
    sigset_t Set;
    sigemptyset(&Set);
    for (int S : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Set, S);
    return Set;
}

}  // namespace

struct TEndSignals::TSource {
    int Fd = -1;
    QSocketNotifier* Notifier = nullptr;
    ~TSource() {
        delete Notifier;
        if (Fd >= 0) ::close(Fd);
    }
};

void BlockEndSignals() {
    const sigset_t Set = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

TEndSignals::TEndSignals(std::function<void()> OnEnd) : FOnEnd(std::move(OnEnd)), FSource(new TSource) {
    const sigset_t Set = EndSignalSet();
    // This must be the set BlockEndSignals blocked, because unblocked signals bypass the signalfd
    // and take their normal action.
    FSource->Fd = ::signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FSource->Fd < 0) {
        // The program still works; only a signal would end it as before.
        std::fprintf(stderr, "rs232-relais: signalfd: %s\n", std::strerror(errno));
        const sigset_t Blocked = EndSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &Blocked, nullptr);
        return;
    }
    FSource->Notifier = new QSocketNotifier(FSource->Fd, QSocketNotifier::Read, this);
    connect(FSource->Notifier, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo Info{};
        // The fd is non-blocking, so a short or failed read delivers nothing rather than stalling
        // the event loop.
        if (::read(FSource->Fd, &Info, sizeof Info) != ssize_t(sizeof Info)) return;
        Deliver(int(Info.ssi_signo));
    });
}

TEndSignals::~TEndSignals() = default;

void EndBySignal(int Signal) {
    if (!Signal) return;
    // Otherwise any installed handler would catch the re-raised signal.
    std::signal(Signal, SIG_DFL);
    // Pending once raised; unblocked, its default action ends the process.
    std::raise(Signal);
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, Signal);
    pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
}
