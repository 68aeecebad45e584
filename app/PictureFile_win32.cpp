#include "PictureFile.h"

#include <windows.h>

#include <algorithm>

#include "SystemCalls.h"

bool TPictureFile::Open(const std::string& FileName) {
    // Opened first, checked through the handle: a pipe, a console or a COM
    // port opens without waiting and is refused before anything is read; a
    // directory does not open without FILE_FLAG_BACKUP_SEMANTICS. Not
    // inherited by child processes (the default without SECURITY_ATTRIBUTES).
    HANDLE File =
        ::CreateFileW(WideOf(FileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return false;
    FHandle = File;
    BY_HANDLE_FILE_INFORMATION Info{};
    if (::GetFileType(File) != FILE_TYPE_DISK || !::GetFileInformationByHandle(File, &Info) ||
        (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // FILETIME counts 100 ns steps.
    const unsigned long long Written =
        (unsigned long long)Info.ftLastWriteTime.dwHighDateTime << 32 | Info.ftLastWriteTime.dwLowDateTime;
    FKey = {Info.dwVolumeSerialNumber, (uint64_t)Info.nFileIndexHigh << 32 | Info.nFileIndexLow,
            (long long)((unsigned long long)Info.nFileSizeHigh << 32 | Info.nFileSizeLow),
            (long long)(Written / 10'000'000), long(Written % 10'000'000 * 100)};
    return true;
}

TPictureFile::~TPictureFile() {
    if (FHandle) ::CloseHandle(FHandle);
}

bool TPictureFile::Read(char* Buffer, size_t Count, size_t& Got) {
    Got = 0;
    while (Got < Count) {
        DWORD N = 0;
        const DWORD Want = DWORD(std::min<size_t>(Count - Got, 1u << 30));
        if (!::ReadFile(FHandle, Buffer + Got, Want, &N, nullptr)) return false;
        if (N == 0) break;
        Got += N;
    }
    return true;
}
