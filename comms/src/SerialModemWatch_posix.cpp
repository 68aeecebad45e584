#include "SerialModemWatch_posix.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr int ModemLines = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;

class PosixModemLineDevice final : public ModemLineDevice {
public:
    explicit PosixModemLineDevice(int Fd) : Fd(Fd) { ModemWakeSignal(); }
    bool ReadCounters(serial_icounter_struct& Counts) override { return ::ioctl(Fd, TIOCGICOUNT, &Counts) == 0; }
    bool WaitForChange() override { return ::ioctl(Fd, TIOCMIWAIT, ModemLines) == 0; }
    void Interrupt(pthread_t Helper) override { pthread_kill(Helper, ModemWakeSignal()); }

private:
    const int Fd;
};

// Only the four lines: received bytes, breaks and line errors are the event
// waiter's business, and would wake the helper for nothing.
bool ModemLinesMoved(const serial_icounter_struct& Was, const serial_icounter_struct& Now) {
    return Was.cts != Now.cts || Was.dsr != Now.dsr || Was.rng != Now.rng || Was.dcd != Now.dcd;
}

}  // namespace

// TIOCMIWAIT ends only on a line change, a hang-up or a signal.
int ModemWakeSignal() {
    static const int Signal = [] {
        const int S = SIGRTMIN + 4;
        struct sigaction Action {};
        Action.sa_handler = [](int) {};
        sigemptyset(&Action.sa_mask);
        Action.sa_flags = 0;  // no SA_RESTART: the ioctl must return EINTR
        sigaction(S, &Action, nullptr);
        return S;
    }();
    return Signal;
}

std::unique_ptr<ModemLineDevice> CreateModemLineDevice(int Fd) { return std::make_unique<PosixModemLineDevice>(Fd); }

ModemLineWatch::ModemLineWatch(std::unique_ptr<ModemLineDevice> ADevice, const serial_icounter_struct& Baseline,
                               std::function<void()> AChanged)
    : Device(std::move(ADevice)), Changed(std::move(AChanged)), Helper([this, Baseline] { Run(Baseline); }) {}

ModemLineWatch::~ModemLineWatch() {
    Stop.store(true);
    // An interrupt sent just before the helper enters its wait is lost, so
    // repeat it until the helper has gone.
    std::unique_lock<std::mutex> Guard(Lock);
    while (!Done) {
        Device->Interrupt(Helper.native_handle());
        Ended.wait_for(Guard, std::chrono::milliseconds(10));
    }
    Guard.unlock();
    Helper.join();
}

void ModemLineWatch::Run(serial_icounter_struct Seen) {
    // Blocked here, every interrupt would stay pending and the stop would
    // repeat it forever.
    sigset_t Wake;
    sigemptyset(&Wake);
    sigaddset(&Wake, ModemWakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &Wake, nullptr);
    while (!Stop.load()) {
        serial_icounter_struct Now{};
        if (!Device->ReadCounters(Now)) break;  // the device has gone
        if (ModemLinesMoved(Seen, Now)) {
            Seen = Now;
            Changed();
            continue;  // look again before waiting: the next change may be here already
        }
        // A change from here until the driver has entered the wait is still
        // missed; the window is a system call long, not a report long.
        if (!Device->WaitForChange() && errno != EINTR) break;  // not offered after all, or gone
    }
    std::lock_guard<std::mutex> Guard(Lock);
    Done = true;
    Ended.notify_all();
}
