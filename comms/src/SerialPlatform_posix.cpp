// Serial devices on Linux: termios2 through ioctl (any baud rate with
// BOTHER), flock + TIOCEXCL for exclusive use, non-blocking descriptors.
// <termios.h> is not used: its struct termios clashes with the kernel's.
#include "SerialPlatform_posix.h"

#include "SerialTermios_posix.h"
#include "SystemCalls.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// Fails with Code, keeping it in errno whatever the clean-up does.
bool FailWith(int Code) {
    errno = Code;
    return false;
}

// The modem-line calls that a pseudo-terminal does not offer.
bool Unsupported(int Code) { return Code == ENOTTY || Code == EINVAL; }

// Sets or clears a modem-control line. Absent is true once the driver has
// shown it has no such lines (a pseudo-terminal), so the next is not asked.
bool SetModemLine(int Fd, int Line, bool On, bool& Absent) {
    if (Absent || ::ioctl(Fd, On ? TIOCMBIS : TIOCMBIC, &Line) == 0) return true;
    Absent = Unsupported(errno);
    return Absent;
}

struct StandardRate {
    uint32_t Baud;
    tcflag_t Code;
};
constexpr StandardRate StandardRates[] = {
    {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

tcflag_t SpeedCode(uint32_t Baud) {
    for (const StandardRate& R : StandardRates)
        if (R.Baud == Baud) return R.Code;
    return BOTHER;  // 14400, 56000 and the like: the rate goes in c_ospeed
}

// Adapters hold replies back for a latency timer unless asked not to. True
// when this asked (the driver had it off and took the request).
bool RequestLowLatency(int Fd) {
    serial_struct Serial{};
    if (::ioctl(Fd, TIOCGSERIAL, &Serial) != 0 || (Serial.flags & ASYNC_LOW_LATENCY)) return false;
    Serial.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(Fd, TIOCSSERIAL, &Serial) == 0;  // a refusal leaves the default
}

void DropLowLatency(int Fd) {
    serial_struct Serial{};
    if (::ioctl(Fd, TIOCGSERIAL, &Serial) != 0 || !(Serial.flags & ASYNC_LOW_LATENCY)) return;
    Serial.flags &= ~ASYNC_LOW_LATENCY;
    (void)::ioctl(Fd, TIOCSSERIAL, &Serial);
}

bool HandleUsable(int Fd) { return ::fcntl(Fd, F_GETFL) != -1; }

}  // namespace

struct FoundLine {
    termios2 Settings{};
    bool HaveSettings = false;
    bool LowLatencyAdded = false;  // Open asked for low latency; Close takes it back
};

void PosixDevice::NotifyWrite() {
    std::lock_guard<std::mutex> Guard(Lock);
    if (WriteNotify < 0) return;
    const uint64_t One = 1;
    (void)!::write(WriteNotify, &One, sizeof One);
}

void PosixDevice::SetWriteNotify(int Fd) {
    std::lock_guard<std::mutex> Guard(Lock);
    WriteNotify = Fd;
}

bool TermiosFromDcb(const TDCB& Dcb, termios2& T) {
    tcflag_t Size;
    switch (Dcb.ByteSize) {
        case 5:
            Size = CS5;
            break;
        case 6:
            Size = CS6;
            break;
        case 7:
            Size = CS7;
            break;
        case 8:
            Size = CS8;
            break;
        default:
            return FailWith(EINVAL);
    }
    // Mark and space parity are sticky parity (CMSPAR), PARODD choosing mark.
    static constexpr tcflag_t ParityFlags[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
    if (Dcb.Parity > 4) return FailWith(EINVAL);
    // CSTOPB is the only stop-bit setting: a UART sends 1.5 stop bits for it
    // with 5 data bits and 2 with 6 to 8. The other two pairings cannot be
    // had: refused like the other settings the driver cannot carry out,
    // rather than changed without a word.
    if (Dcb.StopBits > 2) return FailWith(EINVAL);
    if (Dcb.StopBits == 1 && Dcb.ByteSize != 5) return FailWith(EINVAL);
    if (Dcb.StopBits == 2 && Dcb.ByteSize == 5) return FailWith(EINVAL);
    if (Dcb.BaudRate == 0) return FailWith(EINVAL);
    // No equivalent here for DSR flow control, DSR sensitivity, DTR
    // handshake or RTS toggling: refuse rather than pretend.
    if (Dcb.fOutxDsrFlow || Dcb.fDsrSensitivity || Dcb.fDtrControl > 1 || Dcb.fRtsControl > 2) return FailWith(EINVAL);

    T.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF |
                           INPCK | IGNPAR | IMAXBEL);
    if (Dcb.fOutX) T.c_iflag |= IXON;
    if (Dcb.fInX) T.c_iflag |= IXOFF;
    T.c_oflag &= ~tcflag_t(OPOST);
    T.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    T.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
    // HUPCL: closing the port drops DTR and RTS, as closing the handle does
    // elsewhere.
    T.c_cflag |= CREAD | CLOCAL | HUPCL | Size | ParityFlags[Dcb.Parity];
    if (Dcb.StopBits != 0) T.c_cflag |= CSTOPB;
    if (Dcb.fOutxCtsFlow || Dcb.fRtsControl == 2) T.c_cflag |= CRTSCTS;
    T.c_cflag |= SpeedCode(Dcb.BaudRate);
    T.c_ispeed = T.c_ospeed = Dcb.BaudRate;
    // VMIN=1 with O_NONBLOCK: nothing waiting reads as EAGAIN, and 0 is left
    // to mean hang-up (VMIN=0 would return 0 for both).
    T.c_cc[VMIN] = 1;
    T.c_cc[VTIME] = 0;
    T.c_cc[VSTART] = cc_t(Dcb.XonChar);
    T.c_cc[VSTOP] = cc_t(Dcb.XoffChar);
    return true;
}

std::shared_ptr<SerialPlatform> CreateSerialPlatform() { return std::make_shared<PosixSerialPlatform>(); }

std::shared_ptr<PosixDevice> PosixSerialPlatform::Find(int Handle) {
    std::lock_guard<std::mutex> Guard(Lock);
    auto It = Devices.find(Handle);
    if (It == Devices.end()) {
        errno = EBADF;
        return nullptr;
    }
    return It->second;
}

int PosixSerialPlatform::Open(const std::string& Path) {
    // Non-blocking: open must not wait for carrier, and reads return at once.
    const int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return -1;
    auto Fail = [Fd](int Code) {
        ::close(Fd);
        errno = Code;
        return -1;
    };
    // TIOCEXCL keeps other openers out, but not root; the lock keeps out
    // everybody who asks for it, this process included.
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) return Fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(Fd, TIOCEXCL) != 0) return Fail(errno);  // not a terminal: no com port
    auto Device = std::make_shared<PosixDevice>();
    Device->Found = std::make_shared<FoundLine>();
    Device->Found->HaveSettings = ::ioctl(Fd, TCGETS2, &Device->Found->Settings) == 0;
    Device->Found->LowLatencyAdded = RequestLowLatency(Fd);
    std::lock_guard<std::mutex> Guard(Lock);
    Devices[Fd] = std::move(Device);
    return Fd;
}

void PosixSerialPlatform::Close(int Handle) {
    std::shared_ptr<PosixDevice> Device;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        auto It = Devices.find(Handle);
        if (It != Devices.end()) Device = std::move(It->second);
        Devices.erase(Handle);
    }
    // The line as it was found, for whoever uses it next; the bytes written
    // have left already (a write ends when its bytes are out). A device that
    // has gone refuses, which is fine.
    const FoundLine* Found = Device ? Device->Found.get() : nullptr;
    if (Found && Found->HaveSettings) {
        (void)::ioctl(Handle, TCSETS2, &Found->Settings);
        // Closing drops DTR and RTS, as with the HUPCL that Open sets, also
        // when the settings found do not ask for it.
        if (!(Found->Settings.c_cflag & HUPCL)) {
            int Lines = TIOCM_DTR | TIOCM_RTS;
            (void)::ioctl(Handle, TIOCMBIC, &Lines);
        }
    }
    if (Found && Found->LowLatencyAdded) DropLowLatency(Handle);
    // The exclusive mark outlives the descriptor on a pseudo-terminal; a
    // device that has gone refuses this, which is fine.
    (void)::ioctl(Handle, TIOCNXCL);
    ::close(Handle);
}

bool PosixSerialPlatform::SetState(int Handle, const TDCB& Dcb) {
    auto Device = Find(Handle);
    if (!Device) return false;
    termios2 T{};
    if (::ioctl(Handle, TCGETS2, &T) != 0) return false;

    if (!TermiosFromDcb(Dcb, T)) return false;
    if (::ioctl(Handle, TCSETS2, &T) != 0) return false;

    // Some cards draw their supply from DTR; RTS stays off unless the
    // handshake drives it.
    bool NoModemLines = false;
    if (!SetModemLine(Handle, TIOCM_DTR, Dcb.fDtrControl == 1, NoModemLines)) return false;
    if (!SetModemLine(Handle, TIOCM_RTS, Dcb.fRtsControl != 0, NoModemLines)) return false;
    Device->Baud.store(Dcb.BaudRate);
    return true;
}

bool PosixSerialPlatform::GetTimeouts(int Handle, TCommTimeouts& Timeouts) {
    auto Device = Find(Handle);
    if (!Device) return false;
    std::lock_guard<std::mutex> Guard(Device->Lock);
    Timeouts = Device->Timeouts;
    return true;
}

bool PosixSerialPlatform::SetTimeouts(int Handle, const TCommTimeouts& Timeouts) {
    auto Device = Find(Handle);
    if (!Device) return false;
    std::lock_guard<std::mutex> Guard(Device->Lock);
    Device->Timeouts = Timeouts;
    return true;
}

bool PosixSerialPlatform::SetupQueues(int Handle, int32_t InQueue, int32_t OutQueue) {
    // The tty layer sizes its own buffers; only the arguments are checked.
    if (!Find(Handle)) return false;
    if (InQueue < 0 || OutQueue < 0) return FailWith(EINVAL);
    return true;
}

bool PosixSerialPlatform::InputCount(int Handle, int32_t& Count) {
    int Waiting = 0;
    if (::ioctl(Handle, FIONREAD, &Waiting) != 0) return false;
    Count = Waiting;
    return true;
}

bool PosixSerialPlatform::Purge(int Handle, uint32_t Flags) {
    const bool Input = Flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool Output = Flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    if (!Input && !Output) return HandleUsable(Handle);
    // Bytes a finished write handed on are sent, not pending: only what still
    // waits in the output queue is discarded. (A pseudo-terminal reports an
    // empty queue always, and its flush would drop bytes on their way to the
    // other side.)
    bool OutputPending = false;
    if (Output) {
        int Queued = 0;
        if (::ioctl(Handle, TIOCOUTQ, &Queued) != 0) return false;
        OutputPending = Queued > 0;
    }
    if (!Input && !OutputPending) return true;
    const int Queue = Input && OutputPending ? TCIOFLUSH : Input ? TCIFLUSH : TCOFLUSH;
    return ::ioctl(Handle, TCFLSH, Queue) == 0;
}

bool PosixSerialPlatform::Write(int Handle, const char* Data, int32_t Count, int32_t& Written, int CancelFd) {
    return WriteRest(Handle, Data, Count, 0, Written, CancelFd);
}

bool PosixSerialPlatform::WriteNow(int Handle, const char* Data, int32_t Count, int32_t& Written, bool& Ended) {
    auto Device = Find(Handle);
    if (!Device) return false;
    Written = 0;
    Ended = false;
    while (Written < Count) {
        const ssize_t N = SafeWrite(Handle, Data + Written, size_t(Count - Written));
        if (N > 0) {
            Written += int32_t(N);
            continue;
        }
        if (N < 0 && errno != EAGAIN) return false;
        return true;  // the output buffer is full: WriteRest waits for room
    }
    // Ended only once the bytes have left the output queue, as Write's end.
    int Queued = 0;
    if (::ioctl(Handle, TIOCOUTQ, &Queued) == 0 && Queued > 0) return true;
    Ended = true;
    if (Count > 0) Device->NotifyWrite();
    return true;
}

bool PosixSerialPlatform::WriteRest(int Handle, const char* Data, int32_t Count, int32_t Taken, int32_t& Written,
                                    int CancelFd) {
    using Clock = std::chrono::steady_clock;
    auto Device = Find(Handle);
    if (!Device) return false;
    if (Count <= 0) {
        Written = 0;
        return true;
    }
    TCommTimeouts T;
    {
        std::lock_guard<std::mutex> Guard(Device->Lock);
        T = Device->Timeouts;
    }
    const uint64_t LimitMs = uint64_t(T.WriteTotalTimeoutMultiplier) * uint64_t(Count) + T.WriteTotalTimeoutConstant;
    const bool Limited = LimitMs != 0;
    // Up to 2^63 ms here, which the clock's nanoseconds cannot hold (an
    // overflow, and a deadline in the past); 2^40 ms (some 35 years) waits as
    // long as any of them.
    const Clock::time_point Deadline =
        Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(LimitMs, uint64_t(1) << 40));
    // Milliseconds left for the write, at most Cap; 0 when the time is up.
    auto TimeLeft = [&](int64_t Cap) -> int {
        if (!Limited) return int(Cap);
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        return int(std::clamp<int64_t>(Left, 0, Cap));
    };
    // One wait on the line and on the cancel descriptor: for room in the
    // output buffer (Room), or only for the line's failure while the queue
    // drains. False with errno when the write must end.
    auto WaitForLine = [&](bool Room, int WaitMs) {
        pollfd P[2] = {{Handle, short(Room ? POLLOUT : 0), 0}, {CancelFd, POLLIN, 0}};
        const int R = ::poll(P, CancelFd < 0 ? 1 : 2, WaitMs);
        if (R < 0) return !Room || errno == EINTR;
        if (P[1].revents) return FailWith(ECANCELED);
        if (P[0].revents & POLLNVAL) return FailWith(Room ? EBADF : EIO);
        if (P[0].revents & (POLLHUP | POLLERR)) return FailWith(EIO);
        return true;
    };

    int32_t Done = std::clamp<int32_t>(Taken, 0, Count);
    // The rest of a write begun elsewhere (part of it taken) and cancelled
    // since: nothing more of it goes out, even where the line has made room
    // meanwhile. A write of which nothing was taken is as SendText's.
    if (Done > 0 && Done < Count && CancelFd >= 0) {
        pollfd P{CancelFd, POLLIN, 0};
        if (::poll(&P, 1, 0) > 0) return FailWith(ECANCELED);
    }
    while (Done < Count) {
        const ssize_t N = SafeWrite(Handle, Data + Done, size_t(Count - Done));
        if (N > 0) {
            Done += int32_t(N);
            continue;
        }
        if (N < 0 && errno != EAGAIN) return false;
        // The output buffer is full (flow control, slow line): wait for room.
        const int WaitMs = TimeLeft(1 << 30);
        if (Limited && WaitMs == 0) return FailWith(ETIMEDOUT);  // bytes unsent: not a success
        if (!WaitForLine(true, Limited ? WaitMs : -1)) return false;
    }
    // The write has ended when its bytes have left the output queue, so that a
    // close right after it (which purges the queue) cannot lose a command. The
    // queue is looked at only while bytes are pending, about once per the time
    // they take on the line.
    const uint64_t Baud = std::max<uint32_t>(Device->Baud.load(), 1);
    for (;;) {
        int Queued = 0;
        if (::ioctl(Handle, TIOCOUTQ, &Queued) != 0 || Queued <= 0) break;
        const int WaitMs = TimeLeft(int64_t(std::min<uint64_t>(uint64_t(Queued) * 10000 / Baud + 1, 100)));
        if (WaitMs == 0) return FailWith(ETIMEDOUT);  // bytes unsent: not a success
        if (!WaitForLine(false, WaitMs)) return false;
    }
    Written = Done;
    Device->NotifyWrite();
    return true;
}

bool PosixSerialPlatform::Read(int Handle, char* Data, int32_t Count, int32_t& Done) {
    if (Count <= 0) {
        // read() of 0 bytes would give 0, which here means hang-up.
        if (!HandleUsable(Handle)) return false;
        Done = 0;
        return true;
    }
    const ssize_t N = SafeRead(Handle, Data, size_t(Count));
    if (N > 0) {
        Done = int32_t(N);
        return true;
    }
    if (N == 0) return FailWith(EIO);  // hang-up: the device has gone
    if (errno == EAGAIN) {
        Done = 0;
        return true;
    }
    return false;
}

std::unique_ptr<SerialEventWaiter> PosixSerialPlatform::CreateEventWaiter(int Handle) {
    auto Device = Find(Handle);
    if (!Device) Device = std::make_shared<PosixDevice>();  // the waiter's wait then fails on the handle
    return CreatePosixEventWaiter(Handle, std::move(Device), WaitSets);
}
