#include <cerrno>
#include <cstdio>
#include <mutex>

#include "LogOutput.h"

// No journal on Windows.
bool LogToJournal() { return false; }

void WriteLogText(const std::string& Text) {
    // Through the C runtime as before, so the console and redirected files get
    // the line ends Windows programs write.
    static std::mutex Lock;
    const int Saved = errno;
    {
        std::lock_guard Hold(Lock);
        std::fwrite(Text.data(), 1, Text.size(), stderr);
        std::fflush(stderr);
    }
    errno = Saved;
}
