/*
 * Holds the real Windows calls for creating, writing, flushing, replacing and moving the settings
 * file, and the pointer to the table in use.
 */
#include "FileCalls.h"

#include <windows.h>

namespace {

const TFileCalls System = {
    [](const wchar_t* Name) -> void* {
        // CREATE_NEW fails on an existing name, and share mode 0 keeps others out while the handle
        // stays open.
        const HANDLE H = ::CreateFileW(Name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Failure comes back as null rather than INVALID_HANDLE_VALUE, so callers test for null.
        return H == INVALID_HANDLE_VALUE ? nullptr : H;
    },
    [](void* File, const void* Buffer, unsigned long Count, unsigned long* Written) -> int {
        // These entries return the Windows BOOL: nonzero means success, unlike the POSIX table,
        // where 0 does.
        return ::WriteFile(File, Buffer, Count, Written, nullptr);
    },
    [](void* File) -> int { return ::FlushFileBuffers(File); },
    [](const wchar_t* Target, const wchar_t* Replacement) -> int {
        return ::ReplaceFileW(Target, Replacement, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    },
    [](const wchar_t* From, const wchar_t* To) -> int { return ::MoveFileExW(From, To, MOVEFILE_WRITE_THROUGH); },
};

const TFileCalls* Current = &System;

}  // namespace

const TFileCalls& SystemFileCalls() { return System; }
const TFileCalls& FileCalls() { return *Current; }
void SetFileCalls(const TFileCalls* Calls) { Current = Calls ? Calls : &System; }
