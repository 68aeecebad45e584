// An opt-in trace of what the serial component does, for a user's report
// without strace: with RELAIS_TRACE=1 in the environment, one line per open,
// configuration, write, wait result, close and failure goes to standard
// error, each with a monotonic time stamp. The environment is read once; off,
// a trace point costs one relaxed load.
#pragma once

#include <atomic>

extern std::atomic<bool> TraceEnabled;

inline bool TraceOn() { return TraceEnabled.load(std::memory_order_relaxed); }

// One line "relais-trace <seconds> <text>"; written whole in one write.
void TraceLine(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// "<code> (<system text>)" for a system error code.
const char* TraceError(int Code, char (&Buffer)[96]);

// "<What> handle <Handle> failed: <code> (<text>)", when the trace is on.
inline void TraceFailure(const char* What, int Handle, int Code) {
    if (!TraceOn()) return;
    char Error[96];
    TraceLine("%s handle %d failed: %s", What, Handle, TraceError(Code, Error));
}

#define COMMS_TRACE(...)                       \
    do {                                       \
        if (TraceOn()) TraceLine(__VA_ARGS__); \
    } while (0)
