#include "SystemCalls.h"

#include <fcntl.h>

bool WriteAll(int Fd, const void* Data, size_t Count, ssize_t (*Write)(int, const void*, size_t)) {
    const char* Bytes = static_cast<const char*>(Data);
    size_t Done = 0;
    while (Done < Count) {
        const ssize_t N = RetryOnSignal([&] { return Write(Fd, Bytes + Done, Count - Done); });
        if (N < 0) return false;
        if (N == 0) {
            errno = EIO;
            return false;
        }
        Done += size_t(N);
    }
    return true;
}

bool UserMayOpen(const std::string& Path) { return ::faccessat(AT_FDCWD, Path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

std::string ParentFolderOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) return ".";
    if (Slash == 0) return "/";
    return Path.substr(0, Slash);
}
