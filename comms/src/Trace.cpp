/*
 * Reads the trace switch once, at static initialisation, and writes each trace line to standard
 * error in one write, stamped with monotonic seconds and microseconds.
 */
#include "Trace.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool TraceAsked() {
    const char* Value = std::getenv("RELAIS_TRACE");
    return Value && std::strcmp(Value, "1") == 0;
}

}  // namespace

std::atomic<bool> TraceEnabled{TraceAsked()};

void TraceLine(const char* Format, ...) {
    const int Saved = errno;  // a trace point must not disturb the error it reports
    timespec Now{};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    char Line[512];
    int N = std::snprintf(Line, sizeof Line, "relais-trace %lld.%06ld ", static_cast<long long>(Now.tv_sec),
                          Now.tv_nsec / 1000);
    va_list Args;
    va_start(Args, Format);
    const int M = std::vsnprintf(Line + N, sizeof Line - size_t(N) - 1, Format, Args);
    va_end(Args);
    // vsnprintf returns the untruncated length, so the end is capped at 510; the newline then
    // replaces the terminating zero, and at most 511 bytes go out.
    N = M < 0 ? N : std::min<int>(N + M, int(sizeof Line) - 2);
    Line[N++] = '\n';
    (void)!::write(STDERR_FILENO, Line, size_t(N));
    errno = Saved;
}
