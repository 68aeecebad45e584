#include "WayBackGuard.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstring>

// Windows: the same table, read by the filter for unhandled exceptions (an
// access violation, ...) and by the SIGABRT handler (std::terminate). The
// port's handle travels as the int the serial component keeps.
namespace {

struct TSlot {
    std::atomic<int> State{0};  // 0 free, 1 being armed, 2 armed, 3 taken by a dying thread
    int Fd = -1;
    char Bytes[8] = {};
    size_t Size = 0;
};

TSlot Table[WayBackGuard::Slots];
std::atomic<bool> Installed{false};
LPTOP_LEVEL_EXCEPTION_FILTER Previous = nullptr;

// A synchronous write on a handle opened for overlapped use: an OVERLAPPED
// of its own, waited for with a bound.
void SendArmed() {
    for (TSlot& Slot : Table) {
        int Armed = 2;
        if (!Slot.State.compare_exchange_strong(Armed, 3)) continue;
        HANDLE Port = LongToHandle(Slot.Fd);
        OVERLAPPED Over{};
        Over.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD Written = 0;
        if (!WriteFile(Port, Slot.Bytes, DWORD(Slot.Size), &Written, &Over) && GetLastError() == ERROR_IO_PENDING &&
            WaitForSingleObject(Over.hEvent, 2500) == WAIT_OBJECT_0)
            GetOverlappedResult(Port, &Over, &Written, FALSE);
        if (Over.hEvent) CloseHandle(Over.hEvent);
    }
}

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* Info) {
    SendArmed();
    return Previous ? Previous(Info) : EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int) {
    SendArmed();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

}  // namespace

namespace WayBackGuard {

void Install() {
    if (Installed.exchange(true)) return;
    Previous = SetUnhandledExceptionFilter(OnUnhandled);
    std::signal(SIGABRT, OnAbort);
}

int Arm(int Fd, const std::string& Bytes) {
    if (Bytes.size() > sizeof Table[0].Bytes) return -1;
    for (int I = 0; I < Slots; ++I) {
        int Free = 0;
        if (!Table[I].State.compare_exchange_strong(Free, 1)) continue;
        Table[I].Fd = Fd;
        std::memcpy(Table[I].Bytes, Bytes.data(), Bytes.size());
        Table[I].Size = Bytes.size();
        Table[I].State.store(2);
        return I;
    }
    return -1;
}

bool Disarm(int Slot) {
    if (Slot < 0 || Slot >= Slots) return true;
    int Armed = 2;
    if (Table[Slot].State.compare_exchange_strong(Armed, 0)) return true;
    return Table[Slot].State.load() != 3;
}

}  // namespace WayBackGuard
