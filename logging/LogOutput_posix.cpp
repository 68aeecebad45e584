#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LogOutput.h"
#include "SystemCalls.h"

bool LogToJournal() {
    // "DEVICE:INODE" of the stream systemd connected; a child whose standard
    // error was redirected inherits the variable, so the descriptor decides.
    const char* Stream = std::getenv("JOURNAL_STREAM");
    if (!Stream) return false;
    const char* End = Stream + std::strlen(Stream);
    unsigned long long Device = 0, Inode = 0;
    auto [Colon, Error] = std::from_chars(Stream, End, Device);
    if (Error != std::errc() || Colon == End || *Colon != ':') return false;
    auto [Last, Error2] = std::from_chars(Colon + 1, End, Inode);
    if (Error2 != std::errc() || Last != End) return false;
    const int Saved = errno;
    struct stat Info {};
    const bool Same = ::fstat(STDERR_FILENO, &Info) == 0 && static_cast<unsigned long long>(Info.st_dev) == Device &&
                      static_cast<unsigned long long>(Info.st_ino) == Inode;
    errno = Saved;
    return Same;
}

void WriteLogText(const std::string& Text) {
    // One write(2) almost always; the lock keeps a message whole even when a
    // full pipe takes it in parts.
    static std::mutex Lock;
    const int Saved = errno;
    {
        std::lock_guard Hold(Lock);
        (void)WriteAll(STDERR_FILENO, Text);
    }
    errno = Saved;
}
