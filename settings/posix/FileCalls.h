// The system calls through which the settings store writes its file. Tests
// swap them to make a call fail with a chosen errno, or to end the process
// half-way through a save; the program never changes them.
#pragma once

#include <sys/types.h>

struct TFileCalls {
    ssize_t (*Write)(int Fd, const void* Buffer, size_t Count);
    ssize_t (*PWrite)(int Fd, const void* Buffer, size_t Count, off_t Offset);
    int (*Fsync)(int Fd);
    int (*Rename)(int FromDir, const char* From, int ToDir, const char* To);
    // The open of the temporary file (O_TMPFILE, or a name of its own).
    int (*OpenAt)(int Dir, const char* Name, int Flags, mode_t Mode);
};

// The real calls.
const TFileCalls& SystemFileCalls();
// The calls in use; SystemFileCalls() unless a test installed others.
const TFileCalls& FileCalls();
// Installs Calls (nullptr: the real ones again). Calls must outlive its use.
void SetFileCalls(const TFileCalls* Calls);
