/*
 * Writes a whole buffer through a replaceable write function, looping over partial writes.
 */
#include "SystemCalls.h"

#include <cerrno>

bool WriteAll(int Fd, const void* Data, size_t Count, ssize_t (*Write)(int, const void*, size_t)) {
    const char* Bytes = static_cast<const char*>(Data);
    size_t Done = 0;
    while (Done < Count) {
        const ssize_t N = RetryOnSignal([&] { return Write(Fd, Bytes + Done, Count - Done); });
        if (N < 0) return false;
        // A write of zero bytes would loop forever, so it fails with EIO to give the caller an
        // errno.
        if (N == 0) {
            errno = EIO;
            return false;
        }
        Done += size_t(N);
    }
    return true;
}
