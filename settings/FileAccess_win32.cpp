/*
 * Opens the settings file on Windows through the C runtime's descriptors, refusing device names
 * and anything that is not a file on disk.
 */
#include "FileAccess.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "FileTarget_win32.h"
#include "SystemCalls.h"

#include <windows.h>

TFd& TFd::operator=(TFd&& Other) noexcept {
    if (this != &Other) {
        if (Fd >= 0) ::_close(Fd);
        Fd = Other.Fd;
        Other.Fd = -1;
    }
    return *this;
}

TFd::~TFd() {
    if (Fd >= 0) ::_close(Fd);
}

bool TFd::Close() {
    const int F = Fd;
    Fd = -1;
    // As on POSIX, Fd is cleared first so the destructor cannot close it again.
    return ::_close(F) == 0;
}

TFd OpenForReading(const std::string& FileName) {
    // A device name (COM1, NUL, ...) is no file: not opened at all, since
    // opening a port already acts on it.
    std::wstring Path;
    if (!FilePathOf(FileName, Path)) return TFd();
    TFd F(::_wopen(Path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (F.Get() < 0) return F;
    const HANDLE H = reinterpret_cast<HANDLE>(::_get_osfhandle(F.Get()));
    BY_HANDLE_FILE_INFORMATION Info{};
    // A character device or a pipe is not FILE_TYPE_DISK; a directory is refused by its attribute.
    if (::GetFileType(H) != FILE_TYPE_DISK || !::GetFileInformationByHandle(H, &Info) ||
        (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return TFd();
    return F;
}

bool FilePathOf(const std::string& FileName, std::wstring& Path) {
    if (FileName.empty()) return false;
    const std::wstring Wide = WideOf(FileName);
    const DWORD N = ::GetFullPathNameW(Wide.c_str(), 0, nullptr, nullptr);
    if (N == 0) return false;
    Path.assign(N, L'\0');
    const DWORD M = ::GetFullPathNameW(Wide.c_str(), N, Path.data(), nullptr);
    // N counts the terminating zero and M does not; M at or above N means the full path grew
    // between the calls.
    if (M == 0 || M >= N) return false;
    Path.resize(M);
    // GetFullPathNameW turns a device name such as COM1 into \\.\COM1, which this prefix test
    // refuses.
    return !Path.starts_with(L"\\\\.\\") && !Path.starts_with(L"\\\\?\\");
}
