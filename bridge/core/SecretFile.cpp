#include "SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "FileAccess.h"

std::string ReadSecretFile(const std::string& File, const std::string& Option) {
    const std::string Name = Option + " " + File;
    auto Fail = [&](const std::string& Why) { return std::runtime_error(Name + ": " + Why); };
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start;
    // it is refused below as not a regular file.
    const TFd In{::open(File.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (In.Get() < 0) throw Fail(std::strerror(errno));
    // The checks on the file that was opened, not on whatever the name
    // leads to a moment later.
    struct stat S {};
    if (::fstat(In.Get(), &S) != 0) throw Fail(std::strerror(errno));
    if (!S_ISREG(S.st_mode)) throw Fail("not a regular file");
    if (S.st_uid != ::geteuid() && S.st_uid != 0)
        throw Fail("belongs to another user (uid " + std::to_string(S.st_uid) +
                   "); give the file to the user the bridge runs as (chown)");
    if (S.st_mode & (S_IRGRP | S_IROTH))
        throw Fail("group or others may read it; allow only its owner (chmod 600 " + File + ")");
    if (S.st_mode & (S_IRWXG | S_IRWXO))
        throw Fail("group or others may change it; allow only its owner (chmod 600 " + File + ")");
    if (S.st_size > off_t(MostSecretBytes))
        throw Fail("larger than " + std::to_string(MostSecretBytes / 1024) + " KiB; a secret is one line");
    std::string Text;
    char Buffer[4096];
    for (;;) {
        const ssize_t Got = ::read(In.Get(), Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) throw Fail(std::strerror(errno));
        if (Got == 0) break;
        Text.append(Buffer, size_t(Got));
        // A file that grew after the check is bounded all the same.
        if (Text.size() > MostSecretBytes)
            throw Fail("larger than " + std::to_string(MostSecretBytes / 1024) + " KiB; a secret is one line");
    }
    const std::string Line = Text.substr(0, Text.find('\n'));
    const size_t First = Line.find_first_not_of(" \t\r");
    if (First == std::string::npos) throw Fail("the first line is empty; write the secret on it");
    const size_t Last = Line.find_last_not_of(" \t\r");
    return Line.substr(First, Last - First + 1);
}
