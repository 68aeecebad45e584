/*
 * POSIX access check and parent-folder split, with '/' as the only separator.
 */
#include "SystemCalls.h"

#include <fcntl.h>

bool UserMayOpen(const std::string& Path) { return ::faccessat(AT_FDCWD, Path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

std::string ParentFolderOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) return ".";
    // "/Init.txt" gives "/" rather than an empty string.
    if (Slash == 0) return "/";
    return Path.substr(0, Slash);
}
