/*
 * Holds the real POSIX calls, with rename and open taken relative to directory descriptors, and
 * the pointer to the table in use.
 */
#include "FileCalls.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The table is filled by position, so the lambdas must keep the order of the TFileCalls fields.
const TFileCalls System = {
    [](int Fd, const void* Buffer, size_t Count) { return ::write(Fd, Buffer, Count); },
    [](int Fd, const void* Buffer, size_t Count, off_t Offset) { return ::pwrite(Fd, Buffer, Count, Offset); },
    [](int Fd) { return ::fsync(Fd); },
    [](int FromDir, const char* From, int ToDir, const char* To) { return ::renameat(FromDir, From, ToDir, To); },
    [](int Dir, const char* Name, int Flags, mode_t Mode) { return ::openat(Dir, Name, Flags, Mode); },
};

const TFileCalls* Current = &System;

}  // namespace

const TFileCalls& SystemFileCalls() { return System; }
const TFileCalls& FileCalls() { return *Current; }
void SetFileCalls(const TFileCalls* Calls) { Current = Calls ? Calls : &System; }
