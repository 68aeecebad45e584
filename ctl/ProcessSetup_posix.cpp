/*
 * POSIX setup: ignores SIGPIPE, fills closed standard descriptors with /dev/null, and opens the
 * log for appending.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "ProcessSetup.h"

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

bool StandardOutputOpen() {
    const bool Open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    for (int Fd = 0; Fd <= 2; ++Fd)
        if (::fcntl(Fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR | O_CLOEXEC) < 0) break;
    return Open;
}

int OpenLogFile(const std::string& Path) {
    return ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
}
