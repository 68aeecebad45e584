// Line events on Windows: an overlapped WaitCommEvent, ended by the stop
// event. The component's meaning of a report is kept where Windows and Wine
// differ:
// - EV_RXCHAR means "characters arrived", not "characters are waiting".
//   Wine reports it for as long as input waits (level-triggered), so while
//   unread input waits it is left out of the device's mask and the input
//   count is looked at every few milliseconds instead.
// - Wine loses what happens between two waits: modem-line changes are also
//   found by comparing GetCommModemStatus with the last state, and breaks and
//   line errors by ClearCommError's error flags.
// - EV_TXEMPTY: the write itself ends only when its bytes have left the
//   output queue, so it tells the waiter (no device event is waited for).
// - SetCommMask(0) ends a pending wait on both (Wine: error 995).
// - Wine reports a ring's leading edge too: there EV_RING comes from the
//   line states only, at the ring's end as on Windows.
// - Wine's wait does not end when the device hangs up: there the device is
//   looked at (ClearCommError) every LossCheckMs.
#include "SerialPlatform_win32.h"

#include <cerrno>

namespace {

constexpr uint32_t ModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;
// How often the input count is looked at while unread input waits.
constexpr DWORD InputPollMs = 5;
// How often Wine's wait is ended to see whether the device is still there.
constexpr DWORD LossCheckMs = 250;
// How long an ended wait may take to report its end before it is cancelled.
constexpr DWORD EndWaitMs = 1000;

bool RunningUnderWine() {
    const HMODULE Ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return Ntdll && ::GetProcAddress(Ntdll, "wine_get_version");
}

class Win32EventWaiter final : public SerialEventWaiter {
public:
    Win32EventWaiter(HANDLE Handle, std::shared_ptr<Win32Device> Device) : Handle(Handle), Device(std::move(Device)) {
        StopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!StopEvent || !WaitEvent) Broken(::GetLastError());
    }

    ~Win32EventWaiter() override {
        if (WriteEvent) {
            Device->SetWriteNotify(nullptr);
            ::CloseHandle(WriteEvent);
        }
        for (HANDLE E : {StopEvent, WaitEvent})
            if (E) ::CloseHandle(E);
    }

    void SetMask(uint32_t NewMask) override {
        Mask = NewMask;
        if (SetupError) return;
        HaveModem = (Mask & ModemEvents) && ::GetCommModemStatus(Handle, &Modem);
        if (Mask & EV_TXEMPTY) {
            WriteEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!WriteEvent) return Broken(::GetLastError());
            Device->SetWriteNotify(WriteEvent);  // from now on writes count
        }
    }

    Outcome Wait(uint32_t& EventMask) override {
        if (StopSeen) return Outcome::Stopped;
        if (SetupError) return FailWith(SetupError);
        if (Lost) {
            // The device is no longer watched: only the stop ends the wait.
            ::WaitForSingleObject(StopEvent, INFINITE);
            StopSeen = true;
            return Outcome::Stopped;
        }
        for (;;) {
            if (::WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0) return Stop(Outcome::Stopped);
            DWORD Count = 0;
            uint64_t Arrived = 0;
            if (!InputArrived(Count, Arrived)) return Lose();
            uint32_t Bits = LineErrors() | ModemChanges();
            if (Arrived > Seen) Bits |= EV_RXCHAR;
            if (Bits & Mask) return Report(Bits & Mask, Arrived, EventMask);

            // Unread input: EV_RXCHAR would be reported at once under Wine.
            const bool Unread = Count > 0;
            const uint32_t DeviceMask = Mask & ~EV_TXEMPTY & (Unread ? ~EV_RXCHAR : ~0u);
            DWORD Events = 0;
            const DWORD TimeoutMs = Unread ? InputPollMs : UnderWine ? LossCheckMs : INFINITE;
            const Outcome Result = WaitForDevice(DeviceMask, TimeoutMs, Events);
            if (Result == Outcome::Stopped) return Stop(Result);
            if (Result == Outcome::DeviceLost) return Result;
            if (Result == Outcome::ReportFailed) {
                // A finished write: the output queue is empty by now.
                EventMask = EV_TXEMPTY;
                return Outcome::Report;
            }
            // Events or the poll's end: the next round looks at the count,
            // the lines and the errors; EV_RXCHAR alone counts only with
            // input that is new.
            Pending = Events & Mask & ~EV_RXCHAR;
        }
    }

    void Stop() override { ::SetEvent(StopEvent); }

private:
    static Outcome FailWith(DWORD Code) {
        errno = int(Code);
        return Outcome::Failed;
    }

    void Broken(DWORD Code) {
        if (!SetupError) SetupError = Code ? Code : ERROR_GEN_FAILURE;
    }

    Outcome Stop(Outcome Result) {
        StopSeen = true;
        return Result;
    }

    Outcome Report(uint32_t Bits, uint64_t Arrived, uint32_t& EventMask) {
        if (Bits & EV_RXCHAR) Seen = Arrived;
        Pending = 0;
        EventMask = Bits;
        return Outcome::Report;
    }

    // The device has gone: from now on only the stop ends a wait.
    Outcome Lose() {
        const DWORD Code = ::GetLastError();
        Lost = true;
        errno = int(Code ? Code : ERROR_GEN_FAILURE);
        return Outcome::DeviceLost;
    }

    // The bytes waiting and all that have arrived since the open (those
    // waiting and those taken by reads and purges), the two looked at
    // without a read in between.
    bool InputArrived(DWORD& Count, uint64_t& Arrived) {
        for (;;) {
            const uint64_t Before = Device->Consumed.load();
            if (!InputWaiting(Count)) return false;
            if (Device->Consumed.load() != Before) continue;
            Arrived = Before + Count;
            return true;
        }
    }

    bool InputWaiting(DWORD& Count) {
        DWORD Errors = 0;
        COMSTAT Stat{};
        if (!::ClearCommError(Handle, &Errors, &Stat)) return false;
        ErrorFlags |= Errors;
        Count = Stat.cbInQue;
        return true;
    }

    // Breaks and line errors since the last look, with what the device's
    // own events said (kept in Pending).
    uint32_t LineErrors() {
        uint32_t Bits = Pending & (EV_BREAK | EV_ERR | EV_RXFLAG);
        if (ErrorFlags & CE_BREAK) Bits |= EV_BREAK;
        if (ErrorFlags & (CE_FRAME | CE_OVERRUN | CE_RXPARITY | CE_RXOVER)) Bits |= EV_ERR;
        ErrorFlags = 0;
        return Bits;
    }

    // Lines that changed since the last look, with what the device's own
    // events said (a line that went and came back).
    uint32_t ModemChanges() {
        // Wine also reports a ring's leading edge: there the lines' states
        // alone count.
        uint32_t Bits = UnderWine && HaveModem ? 0 : Pending & ModemEvents;
        DWORD Now = 0;
        if (!HaveModem || !::GetCommModemStatus(Handle, &Now)) return Bits;
        const DWORD Changed = Now ^ Modem;
        if (Changed & MS_CTS_ON) Bits |= EV_CTS;
        if (Changed & MS_DSR_ON) Bits |= EV_DSR;
        if (Changed & MS_RLSD_ON) Bits |= EV_RLSD;
        if ((Changed & MS_RING_ON) && !(Now & MS_RING_ON)) Bits |= EV_RING;  // the ring's trailing edge
        Modem = Now;
        return Bits;
    }

    // One wait for the device's events of DeviceMask, the stop, a finished
    // write (reported as ReportFailed, which the caller turns into
    // EV_TXEMPTY) or the end of TimeoutMs (Report with no events).
    Outcome WaitForDevice(uint32_t DeviceMask, DWORD TimeoutMs, DWORD& Events) {
        HANDLE Watched[3] = {StopEvent, WaitEvent, WriteEvent};
        const DWORD Watch = WriteEvent ? 3 : 2;
        Events = 0;
        // Under Wine the mask is set again before every wait: a wait issued
        // right after one that ended was seen to miss arriving input.
        if (DeviceMask != CurrentMask || UnderWine) {
            if (!::SetCommMask(Handle, DeviceMask)) return Lose();
            CurrentMask = DeviceMask;
        }
        if (DeviceMask == 0) {
            Watched[1] = WriteEvent;
            return Outcome(Ended(::WaitForMultipleObjects(WriteEvent ? 2 : 1, Watched, FALSE, TimeoutMs), true));
        }
        OVERLAPPED Ov{};
        Ov.hEvent = WaitEvent;
        ::ResetEvent(WaitEvent);
        if (!::WaitCommEvent(Handle, &Events, &Ov)) {
            if (::GetLastError() != ERROR_IO_PENDING) return Lose();
            const DWORD Which = ::WaitForMultipleObjects(Watch, Watched, FALSE, TimeoutMs);
            if (Which != WAIT_OBJECT_0 + 1) {
                // Stop, write or poll: the pending wait is ended first (it
                // writes into Events and Ov).
                EndPendingWait(Ov);
                Events = 0;
                return Ended(Which, false);
            }
            DWORD Unused = 0;
            if (!::GetOverlappedResult(Handle, &Ov, &Unused, FALSE)) {
                // A purge of the input (ClearInput) ends the wait under Wine:
                // waited again, once the next round has seen the device.
                if (::GetLastError() == ERROR_OPERATION_ABORTED)
                    Events = 0;
                else
                    return Lose();
            }
        }
        return Outcome::Report;
    }

    Outcome Ended(DWORD Which, bool NoDeviceWait) {
        if (Which == WAIT_OBJECT_0) return Outcome::Stopped;
        if (Which == WAIT_TIMEOUT) return Outcome::Report;
        if (Which == WAIT_OBJECT_0 + (NoDeviceWait ? 1 : 2)) return Outcome::ReportFailed;
        return Lose();
    }

    void EndPendingWait(OVERLAPPED& Ov) {
        // An empty mask ends the wait on Windows and under Wine; the next
        // wait sets the mask again.
        (void)::SetCommMask(Handle, 0);
        CurrentMask = 0;
        if (::WaitForSingleObject(WaitEvent, EndWaitMs) != WAIT_OBJECT_0) ::CancelIoEx(Handle, &Ov);
        DWORD Unused = 0;
        (void)::GetOverlappedResult(Handle, &Ov, &Unused, TRUE);
    }

    const HANDLE Handle;
    const std::shared_ptr<Win32Device> Device;
    HANDLE StopEvent = nullptr;
    HANDLE WaitEvent = nullptr;
    HANDLE WriteEvent = nullptr;
    DWORD SetupError = 0;
    uint32_t Mask = 0;
    uint32_t CurrentMask = ~0u;  // what the device's mask is now; unknown at first
    uint32_t Pending = 0;        // device events to report with the next round
    DWORD ErrorFlags = 0;
    bool HaveModem = false;
    DWORD Modem = 0;
    uint64_t Seen = 0;  // bytes arrived by the last EV_RXCHAR report
    bool StopSeen = false;
    bool Lost = false;
    const bool UnderWine = RunningUnderWine();
};

}  // namespace

std::unique_ptr<SerialEventWaiter> CreateWin32EventWaiter(HANDLE Handle, std::shared_ptr<Win32Device> Device) {
    return std::make_unique<Win32EventWaiter>(Handle, std::move(Device));
}
