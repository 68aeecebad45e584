// The POSIX part of SystemCalls.h.
#pragma once

#include <sys/ioctl.h>

// Not for a call that a signal is meant to end (TIOCMIWAIT).
template <class Arg>
int SafeIoctl(int Fd, unsigned long Request, Arg Argument) {
    return RetryOnSignal([&] { return ::ioctl(Fd, Request, Argument); });
}

#include <unistd.h>

inline ssize_t SystemWrite(int Fd, const void* Buffer, size_t Count) { return ::write(Fd, Buffer, Count); }
