// Serial devices on Windows: the Win32 comm calls on a handle opened for
// overlapped use (\\.\COMn), so that a write can be cancelled and the event
// wait can be ended from another thread.
#include "SerialPlatform_win32.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>

#include "SystemCalls.h"
#include "SystemErrors.h"

bool FailWith(DWORD Code) {
    errno = int(Code);
    ::SetLastError(Code);
    return false;
}

bool FailWithLastError() {
    const DWORD Code = ::GetLastError();
    return FailWith(Code ? Code : ERROR_GEN_FAILURE);
}

bool RunOverlapped(HANDLE Device, HANDLE Cancel, DWORD& Done, const std::function<BOOL(OVERLAPPED*)>& Start) {
    OVERLAPPED Ov{};
    Ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!Ov.hEvent) return FailWithLastError();
    struct Closer {
        HANDLE Event;
        ~Closer() { ::CloseHandle(Event); }
    } CloseEvent{Ov.hEvent};
    Done = 0;
    if (!Start(&Ov) && ::GetLastError() != ERROR_IO_PENDING) return FailWithLastError();
    if (Cancel) {
        const HANDLE Both[2] = {Ov.hEvent, Cancel};
        const DWORD Which = ::WaitForMultipleObjects(2, Both, FALSE, INFINITE);
        if (Which == WAIT_OBJECT_0 + 1) {
            // Bytes the call had handed on before the cancel stay counted
            // in the result, which is a failure all the same.
            ::CancelIoEx(Device, &Ov);
            (void)::GetOverlappedResult(Device, &Ov, &Done, TRUE);
            return FailWith(ERROR_OPERATION_ABORTED);
        }
    }
    if (!::GetOverlappedResult(Device, &Ov, &Done, TRUE)) return FailWithLastError();
    return true;
}

namespace {

// The session-wide mark that a program of ours has the port at Path open;
// null (ERROR_ACCESS_DENIED) when one has.
HANDLE ClaimPort(const std::string& Path) {
    std::wstring Name = L"Local\\rs232-relais-port-";
    for (wchar_t C : WideOf(Path)) Name += C == L'\\' ? L'_' : wchar_t(std::towupper(wint_t(C)));
    const HANDLE Claim = ::CreateMutexW(nullptr, FALSE, Name.c_str());
    if (!Claim) {
        FailWithLastError();
        return nullptr;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(Claim);
        FailWith(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Claim;
}

class Win32SerialPlatform final : public SerialPlatform {
public:
    int Open(const std::string& Path) override {
        if (Path.empty()) {
            FailWith(ERROR_FILE_NOT_FOUND);
            return -1;
        }
        // One opener at a time, the next gets ERROR_ACCESS_DENIED: the
        // driver's rule, with share mode 0. Wine does not keep it for a
        // device, so the session's programs also hold a named mutex.
        const HANDLE Claim = ClaimPort(Path);
        if (!Claim) return -1;
        const HANDLE H = ::CreateFileW(WideOf(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
        if (H == INVALID_HANDLE_VALUE) {
            FailWithLastError();
            ::CloseHandle(Claim);
            return -1;
        }
        auto Device = std::make_shared<Win32Device>();
        Device->Found.DCBlength = sizeof(DCB);
        // A file that is no com port has no comm state: refused, as the
        // POSIX layer refuses what is no terminal.
        if (!::GetCommState(H, &Device->Found)) {
            const DWORD Code = ::GetLastError();
            ::CloseHandle(H);
            ::CloseHandle(Claim);
            FailWith(Code ? Code : ERROR_INVALID_HANDLE);
            return -1;
        }
        Device->HaveFound = true;
        Device->Claim = Claim;
        const int Handle = HandleToLong(H);
        std::lock_guard<std::mutex> Guard(Lock);
        Devices[Handle] = std::move(Device);
        return Handle;
    }

    void Close(int Handle) override {
        std::shared_ptr<Win32Device> Device;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            auto It = Devices.find(Handle);
            if (It != Devices.end()) Device = std::move(It->second);
            Devices.erase(Handle);
        }
        const HANDLE H = HandleOf(Handle);
        // The line as it was found, DTR and RTS dropped as closing drops
        // them on Linux; a device that has gone refuses, which is fine.
        if (Device && Device->HaveFound) (void)::SetCommState(H, &Device->Found);
        (void)::EscapeCommFunction(H, CLRDTR);
        (void)::EscapeCommFunction(H, CLRRTS);
        ::CloseHandle(H);
        if (Device && Device->Claim) ::CloseHandle(Device->Claim);
    }

    bool SetState(int Handle, const TDCB& Dcb) override {
        auto Device = Find(Handle);
        if (!Device) return false;
        const HANDLE H = HandleOf(Handle);
        DCB D{};
        D.DCBlength = sizeof D;
        if (!::GetCommState(H, &D)) return FailWithLastError();
        // The same refusals as on Linux for what the line cannot carry out
        // (1.5 stop bits go with 5 data bits only, 2 not with 5).
        if (Dcb.ByteSize < 5 || Dcb.ByteSize > 8 || Dcb.Parity > 4 || Dcb.StopBits > 2 || Dcb.BaudRate == 0 ||
            (Dcb.StopBits == 1 && Dcb.ByteSize != 5) || (Dcb.StopBits == 2 && Dcb.ByteSize == 5))
            return FailWith(ERROR_INVALID_PARAMETER);
        D.BaudRate = Dcb.BaudRate;
        D.fBinary = Dcb.fBinary;
        D.fParity = Dcb.fParity;
        D.fOutxCtsFlow = Dcb.fOutxCtsFlow;
        D.fOutxDsrFlow = Dcb.fOutxDsrFlow;
        D.fDtrControl = Dcb.fDtrControl;
        D.fDsrSensitivity = Dcb.fDsrSensitivity;
        D.fTXContinueOnXoff = Dcb.fTXContinueOnXoff;
        D.fOutX = Dcb.fOutX;
        D.fInX = Dcb.fInX;
        D.fErrorChar = Dcb.fErrorChar;
        D.fNull = Dcb.fNull;
        D.fRtsControl = Dcb.fRtsControl;
        D.fAbortOnError = Dcb.fAbortOnError;
        D.XonLim = Dcb.XonLim;
        D.XoffLim = Dcb.XoffLim;
        D.ByteSize = Dcb.ByteSize;
        D.Parity = Dcb.Parity;
        D.StopBits = Dcb.StopBits;
        D.XonChar = Dcb.XonChar;
        D.XoffChar = Dcb.XoffChar;
        D.ErrorChar = Dcb.ErrorChar;
        D.EofChar = Dcb.EofChar;
        D.EvtChar = Dcb.EvtChar;
        if (!::SetCommState(H, &D)) return FailWithLastError();
        std::lock_guard<std::mutex> Guard(Device->Lock);
        Device->Baud = Dcb.BaudRate;
        return true;
    }

    bool GetTimeouts(int Handle, TCommTimeouts& Timeouts) override {
        COMMTIMEOUTS T{};
        if (!::GetCommTimeouts(HandleOf(Handle), &T)) return FailWithLastError();
        Timeouts = {T.ReadIntervalTimeout, T.ReadTotalTimeoutMultiplier, T.ReadTotalTimeoutConstant,
                    T.WriteTotalTimeoutMultiplier, T.WriteTotalTimeoutConstant};
        return true;
    }

    bool SetTimeouts(int Handle, const TCommTimeouts& Timeouts) override {
        COMMTIMEOUTS T{Timeouts.ReadIntervalTimeout, Timeouts.ReadTotalTimeoutMultiplier,
                       Timeouts.ReadTotalTimeoutConstant, Timeouts.WriteTotalTimeoutMultiplier,
                       Timeouts.WriteTotalTimeoutConstant};
        return ::SetCommTimeouts(HandleOf(Handle), &T) || FailWithLastError();
    }

    bool SetupQueues(int Handle, int32_t InQueue, int32_t OutQueue) override {
        if (InQueue < 0 || OutQueue < 0) return FailWith(ERROR_INVALID_PARAMETER);
        return ::SetupComm(HandleOf(Handle), DWORD(InQueue), DWORD(OutQueue)) || FailWithLastError();
    }

    bool InputCount(int Handle, int32_t& Count) override {
        DWORD Errors = 0;
        COMSTAT Stat{};
        if (!::ClearCommError(HandleOf(Handle), &Errors, &Stat)) return FailWithLastError();
        Count = int32_t(Stat.cbInQue);
        return true;
    }

    bool Purge(int Handle, uint32_t Flags) override {
        const HANDLE H = HandleOf(Handle);
        DWORD Errors = 0;
        COMSTAT Stat{};
        if (!::ClearCommError(H, &Errors, &Stat)) return FailWithLastError();
        if (Flags & PURGE_RXCLEAR)
            if (auto Device = Find(Handle)) Device->Consumed += Stat.cbInQue;
        // Bytes a finished write handed on are sent, not pending: only what
        // still waits in the output queue is discarded. (Under Wine a
        // pseudo-terminal reports an empty queue always, and its flush would
        // drop bytes on their way to the other side.)
        if (Stat.cbOutQue == 0) Flags &= ~uint32_t(PURGE_TXABORT | PURGE_TXCLEAR);
        if (Flags == 0) return true;
        return ::PurgeComm(H, Flags) || FailWithLastError();
    }

    bool Write(int Handle, const char* Data, int32_t Count, int32_t& Written, int CancelFd) override {
        using Clock = std::chrono::steady_clock;
        auto Device = Find(Handle);
        if (!Device) return false;
        Written = 0;
        if (Count <= 0) return true;
        const HANDLE H = HandleOf(Handle);
        const HANDLE Cancel = CancelFd == -1 ? nullptr : HandleOf(CancelFd);
        COMMTIMEOUTS T{};
        if (!::GetCommTimeouts(H, &T)) return FailWithLastError();
        const uint64_t LimitMs =
            uint64_t(T.WriteTotalTimeoutMultiplier) * uint64_t(Count) + T.WriteTotalTimeoutConstant;
        const Clock::time_point Deadline =
            Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(LimitMs, uint64_t(1) << 40));
        // The driver applies the write time-out: a write that ends with
        // bytes unsent ran out of time, which is a failure here.
        DWORD Done = 0;
        if (!RunOverlapped(H, Cancel, Done,
                           [&](OVERLAPPED* Ov) { return ::WriteFile(H, Data, DWORD(Count), nullptr, Ov); }))
            return false;
        if (Done < DWORD(Count)) return FailWith(ErrorTimedOut);
        // The write has ended when its bytes have left the output queue, so
        // that a close right after it (which purges the queue) cannot lose a
        // command; looked at about once per the time they take on the line.
        uint32_t Baud;
        {
            std::lock_guard<std::mutex> Guard(Device->Lock);
            Baud = std::max<uint32_t>(Device->Baud, 1);
        }
        for (;;) {
            DWORD Errors = 0;
            COMSTAT Stat{};
            if (!::ClearCommError(H, &Errors, &Stat)) return FailWithLastError();
            if (Stat.cbOutQue == 0) break;
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
            if (LimitMs != 0 && Left <= 0) return FailWith(ErrorTimedOut);
            DWORD WaitMs = DWORD(std::min<uint64_t>(uint64_t(Stat.cbOutQue) * 10000 / Baud + 1, 100));
            if (LimitMs != 0) WaitMs = std::min<DWORD>(WaitMs, DWORD(Left));
            if (Cancel) {
                if (::WaitForSingleObject(Cancel, WaitMs) == WAIT_OBJECT_0) return FailWith(ErrorCancelled);
            } else {
                ::Sleep(WaitMs);
            }
        }
        Written = int32_t(Done);
        Device->NotifyWrite();
        return true;
    }

    bool Read(int Handle, char* Data, int32_t Count, int32_t& Done) override {
        Done = 0;
        const HANDLE H = HandleOf(Handle);
        if (Count <= 0) {
            DWORD Errors = 0;
            COMSTAT Stat{};
            return ::ClearCommError(H, &Errors, &Stat) || FailWithLastError();
        }
        // The time-outs (interval MAXDWORD, no totals) make the read return
        // at once with what is waiting.
        DWORD Got = 0;
        if (!RunOverlapped(H, nullptr, Got,
                           [&](OVERLAPPED* Ov) { return ::ReadFile(H, Data, DWORD(Count), nullptr, Ov); }))
            return false;
        Done = int32_t(Got);
        if (auto Device = Find(Handle)) Device->Consumed += Got;
        return true;
    }

    std::unique_ptr<SerialEventWaiter> CreateEventWaiter(int Handle) override {
        auto Device = Find(Handle);
        if (!Device) Device = std::make_shared<Win32Device>();  // the waiter's wait then fails on the handle
        return CreateWin32EventWaiter(HandleOf(Handle), std::move(Device));
    }

private:
    std::shared_ptr<Win32Device> Find(int Handle) {
        std::lock_guard<std::mutex> Guard(Lock);
        auto It = Devices.find(Handle);
        if (It == Devices.end()) {
            FailWith(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        return It->second;
    }

    std::mutex Lock;
    std::map<int, std::shared_ptr<Win32Device>> Devices;
};

}  // namespace

std::shared_ptr<SerialPlatform> CreateSerialPlatform() { return std::make_shared<Win32SerialPlatform>(); }
