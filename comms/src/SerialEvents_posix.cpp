// Line events on Linux. One epoll set holds the stop signal (an eventfd) and
// the device, edge-triggered so that a report means "characters arrived",
// not "characters are waiting": unread input causes no further reports.
// Break and line errors come from the driver's counters (TIOCGICOUNT) when
// input arrives; modem-line changes from a helper thread (ModemLineWatch);
// "output drained" from TIOCOUTQ, checked only while written bytes are
// pending. Drivers without these (pseudo-terminals) simply never report
// those events.
#include "SerialPlatform_posix.h"

#include <linux/serial.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SerialModemWatch_posix.h"
#include "comms/ComThread.h"

namespace {

enum Source : uint32_t { FromStop, FromDevice, FromModem, FromWrite };

constexpr uint32_t LineErrorEvents = EV_BREAK | EV_ERR;
constexpr uint32_t ModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;

void Drain(int EventFd) {
    uint64_t Value;
    (void)!::read(EventFd, &Value, sizeof Value);
}

class PosixEventWaiter final : public SerialEventWaiter {
public:
    PosixEventWaiter(int Fd, std::shared_ptr<PosixDevice> Device, std::shared_ptr<WaitSetCache> Cache)
        : Fd(Fd), Device(std::move(Device)), Cache(std::move(Cache)) {
        const WaitSet Set = this->Cache->Take();
        EpollFd = Set.EpollFd;
        StopFd = Set.StopFd;
        if (Set.Error) Broken(Set.Error);
    }

    ~PosixEventWaiter() override {
        ModemWatch.reset();  // before its eventfd goes
        if (WriteFd >= 0) Device->SetWriteNotify(-1);
        Unwatch();
        if (!StopSeen) Drain(StopFd);  // a stop that no wait took: the set goes back clear
        for (int F : {ModemFd, WriteFd})
            if (F >= 0) ::close(F);
        if (!SetupError)
            Cache->Give({EpollFd, StopFd, 0});
        else
            for (int F : {EpollFd, StopFd})
                if (F >= 0) ::close(F);
    }

    void SetMask(uint32_t NewMask) override {
        Mask = NewMask;
        if (SetupError) return;
        if (Mask & (LineErrorEvents | ModemEvents)) HaveCounts = ::ioctl(Fd, TIOCGICOUNT, &Counts) == 0;
        if ((Mask & ModemEvents) && HaveCounts) StartModemWatch();
        if (Mask & EV_TXEMPTY) {
            WriteFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (WriteFd < 0) return Broken(errno);
            Device->SetWriteNotify(WriteFd);  // from now on writes count
        }
    }

    Outcome Wait(uint32_t& EventMask) override {
        if (StopSeen) return Outcome::Stopped;
        if (LossPending) {
            // Told after the input that came with it; a stop set meanwhile wins.
            LossPending = false;
            if (TakeStop()) return Outcome::Stopped;
            return Lose();
        }
        // Registered by the first wait, on the monitor thread (an edge-
        // triggered registration reports input already waiting at once).
        if (!Registered && !SetupError) Register();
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
                    case FromStop:
                        Stopped = true;
                        break;
                    case FromDevice:
                        DeviceEvents = Ready[I].events;
                        break;
                    case FromModem:
                        Modem = true;
                        break;
                    case FromWrite:
                        Written = true;
                        break;
                }
            }
            if (Stopped && TakeStop()) return Outcome::Stopped;
            if (DeviceEvents & (EPOLLHUP | EPOLLERR)) {
                // Bytes that arrived with the hang-up are reported first, so
                // that they are read; the next wait tells the loss. (A hung-up
                // terminal says "readable" with nothing to read.)
                int Waiting = 0;
                if (!(DeviceEvents & EPOLLIN) || !(Mask & EV_RXCHAR) || ::ioctl(Fd, FIONREAD, &Waiting) != 0 ||
                    Waiting <= 0)
                    return Lose();
                LossPending = true;
            }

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

    // Once set the stop stays set: remembered here, and the set is left clear
    // and watching nothing for the next opening. False when it is not set.
    bool TakeStop() {
        uint64_t Value;
        if (::read(StopFd, &Value, sizeof Value) != ssize_t(sizeof Value)) return false;
        StopSeen = true;
        Unwatch();
        return true;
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
        Unwatch();
        WritePending = false;
        errno = Code;
        return Outcome::DeviceLost;
    }

    void Register() {
        Registered = Watching = true;
        // Hang-ups are always watched, whatever the mask.
        Watch(Fd, uint32_t(EPOLLET) | ((Mask & (EV_RXCHAR | LineErrorEvents)) ? uint32_t(EPOLLIN) : 0u), FromDevice);
        if (ModemFd >= 0) Watch(ModemFd, EPOLLIN, FromModem);
        if (WriteFd >= 0) Watch(WriteFd, EPOLLIN, FromWrite);
    }

    // Leaves the set watching its stop signal only.
    void Unwatch() {
        if (!Watching) return;
        Watching = false;
        for (int F : {Fd, ModemFd, WriteFd})
            if (F >= 0) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, F, nullptr);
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

    // From the counters of the mask's snapshot on, so that a change before
    // the helper's first wait is reported too.
    void StartModemWatch() {
        ModemFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ModemFd < 0) return Broken(errno);
        const int Notify = ModemFd;
        ModemWatch = std::make_unique<ModemLineWatch>(CreateModemLineDevice(Fd), Counts, [Notify] {
            const uint64_t One = 1;
            (void)!::write(Notify, &One, sizeof One);
        });
    }

    const int Fd;
    const std::shared_ptr<PosixDevice> Device;
    const std::shared_ptr<WaitSetCache> Cache;
    bool Registered = false;  // once: a lost device is not watched again
    bool Watching = false;
    bool StopSeen = false;
    bool LossPending = false;  // a hang-up came with input that is reported first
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

    std::unique_ptr<ModemLineWatch> ModemWatch;
};

}  // namespace

WaitSetCache::~WaitSetCache() {
    for (int F : {Spare.EpollFd, Spare.StopFd})
        if (F >= 0) ::close(F);
}

WaitSet WaitSetCache::Take() {
    WaitSet Set;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        std::swap(Set, Spare);
    }
    if (Set.EpollFd >= 0) return Set;
    Set.StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Set.EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event E{};
    E.events = EPOLLIN;
    E.data.u32 = FromStop;
    if (Set.StopFd < 0 || Set.EpollFd < 0 || ::epoll_ctl(Set.EpollFd, EPOLL_CTL_ADD, Set.StopFd, &E) != 0)
        Set.Error = errno ? errno : EIO;
    return Set;
}

void WaitSetCache::Give(WaitSet Set) {
    {
        std::lock_guard<std::mutex> Guard(Lock);
        if (Spare.EpollFd < 0) {
            Spare = Set;
            return;
        }
    }
    ::close(Set.EpollFd);
    ::close(Set.StopFd);
}

std::unique_ptr<SerialEventWaiter> CreatePosixEventWaiter(int Fd, std::shared_ptr<PosixDevice> Device,
                                                          std::shared_ptr<WaitSetCache> Cache) {
    return std::make_unique<PosixEventWaiter>(Fd, std::move(Device), std::move(Cache));
}
