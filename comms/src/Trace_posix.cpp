/*
 * Formats an error code as its number and strerror_r text.
 */
#include <cstdio>
#include <cstring>

#include "Trace.h"

const char* TraceError(int Code, char (&Buffer)[96]) {
    char Text[64];
    std::snprintf(Buffer, sizeof Buffer, "%d (%s)", Code, ::strerror_r(Code, Text, sizeof Text));
    return Buffer;
}
