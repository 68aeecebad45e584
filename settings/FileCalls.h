// The system calls through which the settings store writes its file. Tests
// swap them to make a call fail with a chosen errno; the program never
// changes them.
#pragma once

#include <sys/types.h>

struct TFileCalls {
    ssize_t (*Write)(int Fd, const void* Buffer, size_t Count);
    ssize_t (*PWrite)(int Fd, const void* Buffer, size_t Count, off_t Offset);
    int (*Fsync)(int Fd);
    int (*Rename)(const char* From, const char* To);
};

// The real calls.
const TFileCalls& SystemFileCalls();
// The calls in use; SystemFileCalls() unless a test installed others.
const TFileCalls& FileCalls();
// Installs Calls (nullptr: the real ones again). Calls must outlive its use.
void SetFileCalls(const TFileCalls* Calls);
