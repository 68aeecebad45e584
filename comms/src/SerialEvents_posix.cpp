// Line events on Linux. One epoll set holds the stop signal (an eventfd) and
// the device, edge-triggered so that a report means "characters arrived",
// not "characters are waiting": unread input causes no further reports.
// Break and line errors come from the driver's counters (TIOCGICOUNT) when
// input arrives; modem-line changes from a helper blocked in TIOCMIWAIT;
// "output drained" from TIOCOUTQ, checked only while written bytes are
// pending. Drivers without these (pseudo-terminals) simply never report
// those events.
#include "SerialPlatform_posix.h"

#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "comms/ComThread.h"

namespace {

enum Source : uint32_t { FromStop, FromDevice, FromModem, FromWrite };

constexpr uint32_t LineErrorEvents = EV_BREAK | EV_ERR;
constexpr uint32_t ModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

// TIOCMIWAIT ends only on a line change, a hang-up or a signal: this one,
// with a handler that does nothing, serves to end it on stop.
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

void Drain(int EventFd) {
    uint64_t Value;
    (void)!::read(EventFd, &Value, sizeof Value);
}

class PosixEventWaiter final : public SerialEventWaiter {
public:
    PosixEventWaiter(int Fd, std::shared_ptr<PosixDevice> Device) : Fd(Fd), Device(std::move(Device)) {
        StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (StopFd < 0 || EpollFd < 0)
            Broken(errno);
        else
            Watch(StopFd, EPOLLIN, FromStop);
    }

    ~PosixEventWaiter() override {
        EndModemWatch();
        if (WriteFd >= 0) Device->SetWriteNotify(-1);
        for (int F : {EpollFd, StopFd, ModemFd, WriteFd})
            if (F >= 0) ::close(F);
    }

    void SetMask(uint32_t NewMask) override {
        Mask = NewMask;
        if (SetupError) return;
        // Hang-ups are always watched, whatever the mask.
        Watch(Fd, uint32_t(EPOLLET) | ((Mask & (EV_RXCHAR | LineErrorEvents)) ? uint32_t(EPOLLIN) : 0u), FromDevice);
        if (Mask & (LineErrorEvents | ModemEvents)) HaveCounts = ::ioctl(Fd, TIOCGICOUNT, &Counts) == 0;
        if ((Mask & ModemEvents) && HaveCounts) StartModemWatch();
        if (Mask & EV_TXEMPTY) {
            WriteFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (WriteFd < 0) return Broken(errno);
            Watch(WriteFd, EPOLLIN, FromWrite);
            Device->SetWriteNotify(WriteFd);
        }
    }

    Outcome Wait(uint32_t& EventMask) override {
        for (;;) {
            if (SetupError) return FailWith(SetupError);
            epoll_event Ready[4];
            const int N = ::epoll_wait(EpollFd, Ready, 4, WritePending ? DrainCheckMs() : -1);
            if (N < 0) {
                if (errno == EINTR) continue;
                return Outcome::Failed;
            }
            bool Stopped = false, Modem = false, Written = false;
            uint32_t DeviceEvents = 0;
            for (int I = 0; I < N; ++I) {
                switch (Ready[I].data.u32) {
                    case FromStop: Stopped = true; break;
                    case FromDevice: DeviceEvents = Ready[I].events; break;
                    case FromModem: Modem = true; break;
                    case FromWrite: Written = true; break;
                }
            }
            if (Stopped) return Outcome::Stopped;
            if (DeviceEvents & (EPOLLHUP | EPOLLERR)) return Lose();

            uint32_t Bits = 0;
            if (DeviceEvents & EPOLLIN) {
                Bits |= EV_RXCHAR;
                if (HaveCounts) Bits |= CounterChanges();
            }
            if (Modem) {
                Drain(ModemFd);
                Bits |= CounterChanges();
            }
            if (Written) {
                Drain(WriteFd);
                WritePending = true;
            }
            if (WritePending && OutputDrained()) {
                WritePending = false;
                Bits |= EV_TXEMPTY;
            }
            Bits &= Mask;
            if (Bits) {
                EventMask = Bits;
                return Outcome::Report;
            }
        }
    }

    void Stop() override {
        const uint64_t One = 1;
        (void)!::write(StopFd, &One, sizeof One);
    }

private:
    void Broken(int Code) {
        if (!SetupError) SetupError = Code ? Code : EIO;
    }

    static Outcome FailWith(int Code) {
        errno = Code;
        return Outcome::Failed;
    }

    void Watch(int F, uint32_t Events, Source Tag) {
        epoll_event E{};
        E.events = Events;
        E.data.u32 = Tag;
        if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, F, &E) != 0) Broken(errno);
    }

    // The device has gone: stop watching it, so that from now on only the
    // stop signal ends a wait.
    Outcome Lose() {
        int Waiting;
        const int Code = ::ioctl(Fd, FIONREAD, &Waiting) != 0 ? errno : EIO;
        for (int F : {Fd, ModemFd, WriteFd})
            if (F >= 0) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, F, nullptr);
        WritePending = false;
        errno = Code;
        return Outcome::DeviceLost;
    }

    uint32_t CounterChanges() {
        serial_icounter_struct Now{};
        if (::ioctl(Fd, TIOCGICOUNT, &Now) != 0) return 0;
        uint32_t Bits = 0;
        if (Now.cts != Counts.cts) Bits |= EV_CTS;
        if (Now.dsr != Counts.dsr) Bits |= EV_DSR;
        if (Now.rng != Counts.rng) Bits |= EV_RING;
        if (Now.dcd != Counts.dcd) Bits |= EV_RLSD;
        if (Now.brk != Counts.brk) Bits |= EV_BREAK;
        if (Now.frame != Counts.frame || Now.overrun != Counts.overrun || Now.parity != Counts.parity ||
            Now.buf_overrun != Counts.buf_overrun)
            Bits |= EV_ERR;
        Counts = Now;
        return Bits;
    }

    bool OutputDrained() {
        int Queued = 0;
        if (::ioctl(Fd, TIOCOUTQ, &Queued) != 0) return true;
        PendingBytes = Queued;
        if (Queued > 0) return false;
        unsigned Status = 0;
        // The UART's own shift register, where the driver tells.
        if (::ioctl(Fd, TIOCSERGETLSR, &Status) == 0 && !(Status & TIOCSER_TEMT)) return false;
        return true;
    }

    // About the time the pending bytes take on the line (10 bits a byte).
    int DrainCheckMs() const {
        const uint64_t Baud = std::max<uint32_t>(Device->Baud.load(), 1);
        const uint64_t Ms = uint64_t(std::max(PendingBytes, 1)) * 10000 / Baud + 1;
        return int(std::min<uint64_t>(Ms, 200));
    }

    void StartModemWatch() {
        ModemFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ModemFd < 0) return Broken(errno);
        Watch(ModemFd, EPOLLIN, FromModem);
        ModemWakeSignal();
        ModemThread = std::thread([this] {
            const int Lines = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
            while (!ModemStop.load()) {
                if (::ioctl(Fd, TIOCMIWAIT, Lines) == 0) {
                    const uint64_t One = 1;
                    (void)!::write(ModemFd, &One, sizeof One);
                } else if (errno != EINTR) {
                    break;  // not offered after all, or the device has gone
                }
            }
            std::lock_guard<std::mutex> Guard(ModemLock);
            ModemDone = true;
            ModemEnded.notify_all();
        });
    }

    void EndModemWatch() {
        if (!ModemThread.joinable()) return;
        ModemStop.store(true);
        // A signal sent just before the helper enters the ioctl is lost, so
        // repeat it until the helper has gone.
        std::unique_lock<std::mutex> Guard(ModemLock);
        while (!ModemDone) {
            pthread_kill(ModemThread.native_handle(), ModemWakeSignal());
            ModemEnded.wait_for(Guard, std::chrono::milliseconds(10));
        }
        Guard.unlock();
        ModemThread.join();
    }

    const int Fd;
    const std::shared_ptr<PosixDevice> Device;
    int StopFd = -1;
    int EpollFd = -1;
    int ModemFd = -1;
    int WriteFd = -1;
    int SetupError = 0;
    uint32_t Mask = 0;

    bool HaveCounts = false;
    serial_icounter_struct Counts{};
    bool WritePending = false;
    int PendingBytes = 0;

    std::thread ModemThread;
    std::atomic<bool> ModemStop{false};
    std::mutex ModemLock;
    std::condition_variable ModemEnded;
    bool ModemDone = false;
};

}  // namespace

std::unique_ptr<SerialEventWaiter> CreatePosixEventWaiter(int Fd, std::shared_ptr<PosixDevice> Device) {
    return std::make_unique<PosixEventWaiter>(Fd, std::move(Device));
}
