/*
 * Opens /dev/null on each standard descriptor found closed, so that later files cannot take those
 * numbers.
 */
#include "CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool FillClosedStandardDescriptors() {
    bool OutputClosed = false;
    for (int Fd = 0; Fd <= 2; ++Fd) {
        // Only EBADF counts as closed; any other fcntl failure leaves the descriptor alone.
        if (::fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (Fd == 1) OutputClosed = true;
        // The lowest free number: the one just found closed.
        const int Null = ::open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY);
        if (Null >= 0 && Null != Fd) ::close(Null);
    }
    return OutputClosed;
}
