#include "PictureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SystemCalls.h"

bool TPictureFile::Open(const std::string& FileName) {
    // The type is known before the open: opening a FIFO waits for a writer,
    // opening a device may act on it. O_NONBLOCK for anything swapped in
    // between, and the descriptor must then still be the same regular file.
    struct stat Named {};
    if (::stat(FileName.c_str(), &Named) != 0 || !S_ISREG(Named.st_mode)) return false;
    FFd = ::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat St {};
    if (FFd < 0 || ::fstat(FFd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_dev != Named.st_dev ||
        St.st_ino != Named.st_ino)
        return false;
    FKey = {uint64_t(St.st_dev), uint64_t(St.st_ino), (long long)St.st_size, (long long)St.st_mtim.tv_sec,
            St.st_mtim.tv_nsec};
    return true;
}

TPictureFile::~TPictureFile() {
    if (FFd >= 0) ::close(FFd);
}

bool TPictureFile::Read(char* Buffer, size_t Count, size_t& Got) {
    Got = 0;
    while (Got < Count) {
        const ssize_t N = SafeRead(FFd, Buffer + Got, Count - Got);
        if (N < 0) return false;
        if (N == 0) break;
        Got += size_t(N);
    }
    return true;
}
