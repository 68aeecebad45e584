// The call loop on Windows: an auto-reset event for the monitor's
// hand-overs, a manual-reset one set while a stop waits. The console's
// control handler runs on a thread of its own: it records the stop and sets
// the event, and for a closing console (which Windows ends once the handler
// returns) it waits until the loop has gone, so that the pulse's way back
// and the port's close still happen.
#include "CallLoop.h"

#include <atomic>
#include <csignal>
#include <system_error>

#include "comms/Comms.h"

#include <windows.h>

namespace {

std::atomic<HANDLE> StopEvent{nullptr};
std::atomic<int> StopSignal{0};
// Set when the loop has gone: a closing console may end the process then.
HANDLE LoopGone = nullptr;
// Windows ends the process some 5 s after a close event regardless.
constexpr DWORD CloseWaitMs = 4500;

BOOL WINAPI OnConsoleControl(DWORD Control) {
    int Signal = SIGTERM;
    if (Control == CTRL_C_EVENT) Signal = SIGINT;
    if (Control == CTRL_BREAK_EVENT) Signal = SIGBREAK;
    const HANDLE Stop = StopEvent.load();
    if (!Stop) return FALSE;
    int None = 0;
    StopSignal.compare_exchange_strong(None, Signal);
    ::SetEvent(Stop);
    if (Signal == SIGTERM && LoopGone) ::WaitForSingleObject(LoopGone, CloseWaitMs);
    return TRUE;
}

HANDLE EventOf(int Handle) { return LongToHandle(Handle); }

}  // namespace

TCallLoop::TCallLoop() {
    const HANDLE Signal = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE Wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!LoopGone) LoopGone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!Signal || !Wake || !LoopGone) {
        const DWORD Code = ::GetLastError();
        for (HANDLE H : {Signal, Wake})
            if (H) ::CloseHandle(H);
        throw std::system_error(int(Code), std::system_category());
    }
    ::ResetEvent(LoopGone);
    FSignalFd = HandleToLong(Signal);
    FWakeFd = HandleToLong(Wake);
    StopSignal.store(0);
    StopEvent.store(Signal);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SetMainThreadWakeUp([Wake] { ::SetEvent(Wake); });
    SetThreadExceptionHook([this](std::exception_ptr E) {
        if (!FFailure) FFailure = E;
        FPortFailed = true;
    });
}

TCallLoop::~TCallLoop() {
    SetThreadExceptionHook(nullptr);
    SetMainThreadWakeUp(nullptr);
    StopEvent.store(nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    ::CloseHandle(EventOf(FSignalFd));
    ::CloseHandle(EventOf(FWakeFd));
    ::SetEvent(LoopGone);
}

int TCallLoop::TakeSignal() {
    if (::WaitForSingleObject(EventOf(FSignalFd), 0) != WAIT_OBJECT_0) return 0;
    ::ResetEvent(EventOf(FSignalFd));
    FSignal = StopSignal.exchange(0);
    return FSignal;
}

bool TCallLoop::SignalReopensLog() const { return false; }

TCallLoop::TEnd TCallLoop::RunUntil(std::optional<Clock::time_point> Deadline, const std::function<bool()>& Done) {
    const HANDLE Watched[2] = {EventOf(FWakeFd), EventOf(FSignalFd)};
    for (;;) {
        if (FPortFailed) return TEnd::PortFailed;
        if (Done && Done()) return TEnd::Done;
        DWORD WaitMs = INFINITE;
        if (Deadline) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - Clock::now()).count();
            if (Left <= 0) return TEnd::Deadline;
            WaitMs = DWORD(std::min<long long>(Left, INFINITE - 1));
        }
        const DWORD Which = ::WaitForMultipleObjects(2, Watched, FALSE, WaitMs);
        if (Which == WAIT_FAILED) throw std::system_error(int(::GetLastError()), std::system_category(), "wait");
        // Hand-overs first: what arrived with the signal is still shown.
        if (::WaitForSingleObject(Watched[0], 0) == WAIT_OBJECT_0 || Which == WAIT_OBJECT_0) CheckSynchronize();
        if (Which == WAIT_OBJECT_0 + 1 && TakeSignal()) return TEnd::Signal;
    }
}
