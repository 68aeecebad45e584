// The system calls through which the settings store writes its file on
// Windows. Tests swap them to make a call fail with a chosen error, or to
// cut a write short; the program never changes them. Handles and results
// as the Win32 calls take and give them (a BOOL is an int), so that this
// header needs no <windows.h>.
#pragma once

struct TFileCalls {
    // CreateFileW of the temporary file: a new file, written only by us.
    void* (*CreateNew)(const wchar_t* Name);
    int (*Write)(void* File, const void* Buffer, unsigned long Count, unsigned long* Written);
    int (*Flush)(void* File);  // FlushFileBuffers
    // ReplaceFileW: the new bytes take the place (and keep the attributes
    // and access list) of the existing file.
    int (*Replace)(const wchar_t* Target, const wchar_t* Replacement);
    // MoveFileExW: the new file gets the name of a file that did not exist.
    int (*Move)(const wchar_t* From, const wchar_t* To);
};

// The real calls.
const TFileCalls& SystemFileCalls();
// The calls in use; SystemFileCalls() unless a test installed others.
const TFileCalls& FileCalls();
// Installs Calls (nullptr: the real ones again). Calls must outlive its use.
void SetFileCalls(const TFileCalls* Calls);
