/*
 * Keeps the table of real write, positioned write, sync and rename calls and a pointer to the
 * table in use, which tests may replace.
 */
#include "FileCalls.h"

#include <cstdio>

#include <unistd.h>

namespace {

const TFileCalls System = {
    [](int Fd, const void* Buffer, size_t Count) { return ::write(Fd, Buffer, Count); },
    [](int Fd, const void* Buffer, size_t Count, off_t Offset) { return ::pwrite(Fd, Buffer, Count, Offset); },
    [](int Fd) { return ::fsync(Fd); },
    [](const char* From, const char* To) { return std::rename(From, To); },
};

const TFileCalls* Current = &System;

}  // namespace

const TFileCalls& SystemFileCalls() { return System; }
const TFileCalls& FileCalls() { return *Current; }
// Null puts the real table back.
void SetFileCalls(const TFileCalls* Calls) { Current = Calls ? Calls : &System; }
