// Small helpers around system calls that every library repeats otherwise:
// a call restarted after a signal interrupted it, a write of all bytes, and
// the parent folder of a path.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// Runs Call (a system call returning -1 with errno on failure) again as long
// as a signal interrupts it (EINTR); gives its last result.
template <class Call>
auto RetryOnSignal(Call&& C) {
    for (;;) {
        const auto Result = C();
        if (Result != -1 || errno != EINTR) return Result;
    }
}

inline ssize_t SafeRead(int Fd, void* Buffer, size_t Count) {
    return RetryOnSignal([&] { return ::read(Fd, Buffer, Count); });
}
inline ssize_t SafeWrite(int Fd, const void* Buffer, size_t Count) {
    return RetryOnSignal([&] { return ::write(Fd, Buffer, Count); });
}

// What differs per system (posix/ or win32/, chosen by CMake): SystemWrite,
// the plain write(2) as the seam WriteAll takes by default, and more.
#include "SystemCallsOs.h"

// Writes all Count bytes of Data with Write (write(2) unless the caller puts
// a seam of its own in its place), restarting after signals. False, errno
// set, when a write fails or writes nothing (then errno is EIO).
bool WriteAll(int Fd, const void* Data, size_t Count,
              ssize_t (*Write)(int Fd, const void* Buffer, size_t Count) = SystemWrite);
inline bool WriteAll(int Fd, const std::string& Bytes) { return WriteAll(Fd, Bytes.data(), Bytes.size()); }

// Whether the user may open Path for reading and writing, as the kernel
// judges it for this process's effective user and groups; opens nothing.
bool UserMayOpen(const std::string& Path);

// The folder that holds Path: "." for a bare name, "/" for a name in the root
// (on Windows "\\" and "/" both separate, and "C:\\" is a root).
std::string ParentFolderOf(const std::string& Path);
