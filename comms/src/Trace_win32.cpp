#include <cstdio>

#include "SystemCalls.h"
#include "Trace.h"

// The layer hands on GetLastError's codes: their text is Windows'.
const char* TraceError(int Code, char (&Buffer)[96]) {
    std::snprintf(Buffer, sizeof Buffer, "%d (%s)", Code, WindowsErrorText(unsigned(Code)).c_str());
    return Buffer;
}
