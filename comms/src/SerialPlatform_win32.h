// Shared between the two halves of the Windows layer: the device calls
// (SerialPlatform_win32.cpp) and the event wait (SerialEvents_win32.cpp).
//
// A handle travels as the int the component keeps (HandleToLong: Windows
// handles hold 32 significant bits), -1 being INVALID_HANDLE_VALUE as there.
// Every failure leaves GetLastError's code in errno, so the component's
// messages carry the Windows code where the POSIX layer gives errno's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Before <windows.h>, whose macros of the same names (EV_RXCHAR, PURGE_*,
// INVALID_HANDLE_VALUE) would break their declarations; the values agree.
#include "SerialPlatform.h"
#include "comms/ComThread.h"

#include <windows.h>

inline HANDLE HandleOf(int Handle) { return LongToHandle(Handle); }

// Fails with the calling thread's last Windows error (or Code), in errno.
bool FailWithLastError();
bool FailWith(DWORD Code);

// Runs one overlapped call (ReadFile, WriteFile, WaitCommEvent) to its end:
// Start begins it with the OVERLAPPED given; when it is pending, waits for it
// or for Cancel (when not null) to be set, in which case the call is
// cancelled and the result is false with ERROR_OPERATION_ABORTED. Done gets
// the call's byte count. False with errno set on failure.
bool RunOverlapped(HANDLE Device, HANDLE Cancel, DWORD& Done, const std::function<BOOL(OVERLAPPED*)>& Start);

// What the layer keeps per open handle beyond what Windows keeps.
struct Win32Device {
    std::mutex Lock;
    DCB Found{};  // the line as Open found it, which Close puts back
    bool HaveFound = false;
    uint32_t Baud = 9600;
    HANDLE Claim = nullptr;  // the session-wide mark of the open port
    // Bytes taken from the input queue since the open, by reads and purges:
    // with the queue's count it tells the waiter how many have arrived.
    std::atomic<uint64_t> Consumed{0};
    // An event of a waiter that wants to know about finished writes
    // (EV_TXEMPTY), or null.
    HANDLE WriteNotify = nullptr;

    void NotifyWrite() {
        std::lock_guard<std::mutex> Guard(Lock);
        if (WriteNotify) ::SetEvent(WriteNotify);
    }
    void SetWriteNotify(HANDLE Event) {
        std::lock_guard<std::mutex> Guard(Lock);
        WriteNotify = Event;
    }
};

std::unique_ptr<SerialEventWaiter> CreateWin32EventWaiter(HANDLE Handle, std::shared_ptr<Win32Device> Device);
