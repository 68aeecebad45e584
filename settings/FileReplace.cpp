#include "FileReplace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <random>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileCalls.h"

namespace {

struct CreateFailed {};
struct WriteFailed {};

// A descriptor closed on every path out.
class TFd {
public:
    explicit TFd(int AFd = -1) : Fd(AFd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    int Get() const { return Fd; }
    // Closes now and tells whether the close succeeded (NFS reports a
    // failed write-back here).
    bool Close() {
        const int F = Fd;
        Fd = -1;
        return ::close(F) == 0;
    }

private:
    int Fd;
};

// SIGXFSZ is held back in this thread while the file is written, and one
// that the write raised is taken off again, so a file size limit shows as a
// short write (EFBIG) instead of ending the process. The signal is sent to
// the writing thread, so blocking it here is enough; a SIGXFSZ that was
// already pending before is left alone.
class TFileSizeSignalHeld {
public:
    TFileSizeSignalHeld() {
        sigemptyset(&Xfsz);
        sigaddset(&Xfsz, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &Xfsz, &Old);
        WasPending = IsPending();
    }
    ~TFileSizeSignalHeld() {
        if (!WasPending && IsPending()) {
            const timespec Now{0, 0};
            while (sigtimedwait(&Xfsz, nullptr, &Now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    }
    TFileSizeSignalHeld(const TFileSizeSignalHeld&) = delete;
    TFileSizeSignalHeld& operator=(const TFileSizeSignalHeld&) = delete;

private:
    bool IsPending() const {
        sigset_t Pending;
        return sigpending(&Pending) == 0 && sigismember(&Pending, SIGXFSZ) == 1;
    }
    sigset_t Xfsz{};
    sigset_t Old{};
    bool WasPending = false;
};

enum class TKind { Missing, Regular, Other };

struct TTarget {
    std::string Path;
    TKind Kind = TKind::Missing;
    struct stat St {};
};

std::string DirectoryOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) return ".";
    if (Slash == 0) return "/";
    return Path.substr(0, Slash);
}

// Follows symbolic links one at a time, so the kind of the final target is
// known before anything is opened or written: opening a device node could
// already act on the device. Links inside directory parts are left to the
// kernel.
TTarget Resolve(const std::string& FileName) {
    constexpr int MaxLinks = 40;  // the kernel's own limit
    TTarget T;
    T.Path = FileName;
    for (int Hop = 0; Hop <= MaxLinks; ++Hop) {
        if (::lstat(T.Path.c_str(), &T.St) != 0) {
            // A missing name is created; a link to nothing is refused.
            if (errno == ENOENT && Hop == 0) return T;
            throw CreateFailed{};
        }
        if (S_ISREG(T.St.st_mode)) {
            T.Kind = TKind::Regular;
            return T;
        }
        if (!S_ISLNK(T.St.st_mode)) throw CreateFailed{};
        std::string Link(size_t(T.St.st_size > 0 ? T.St.st_size : 255) + 1, '\0');
        const ssize_t N = ::readlink(T.Path.c_str(), Link.data(), Link.size());
        if (N <= 0 || size_t(N) >= Link.size()) throw CreateFailed{};
        Link.resize(size_t(N));
        T.Path = Link[0] == '/' ? Link : DirectoryOf(T.Path) + "/" + Link;
    }
    throw CreateFailed{};  // a loop
}

void WriteAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = FileCalls().Write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) throw WriteFailed{};
        Done += size_t(N);
    }
}

bool PWriteAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = FileCalls().PWrite(Fd, Bytes.data() + Done, Bytes.size() - Done, off_t(Done));
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += size_t(N);
    }
    return true;
}

// A temporary file beside Target; O_EXCL, so an existing name (or a link
// planted under that name) is never opened.
TFd CreateTemporary(const TTarget& Target, std::string& TempPath, int& Error) {
    const std::string Dir = DirectoryOf(Target.Path);
    const size_t Slash = Target.Path.rfind('/');
    const std::string Base = Slash == std::string::npos ? Target.Path : Target.Path.substr(Slash + 1);
    std::random_device Seed;
    std::mt19937 Random(Seed());
    // A new file gets 0666 less the umask, as any created file; a replacing
    // one starts private and takes the old file's mode once it is its own.
    const mode_t Mode = Target.Kind == TKind::Regular ? 0600 : 0666;
    for (int Try = 0; Try < 100; ++Try) {
        char Suffix[16];
        std::snprintf(Suffix, sizeof Suffix, ".%08x", unsigned(Random()));
        TempPath = Dir + "/." + Base + Suffix;
        const int Fd = ::open(TempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
        if (Fd >= 0) return TFd(Fd);
        Error = errno;
        if (Error != EEXIST) break;
    }
    TempPath.clear();
    return TFd();
}

// Owner and group first: a change of owner clears the set-id bits that the
// mode then puts back. Only root can give a file away; anyone else keeps
// the group where allowed and otherwise owns the new file, as with any
// replaced file.
void TakeOverAttributes(int Fd, const struct stat& Old) {
    if (::fchown(Fd, Old.st_uid, Old.st_gid) != 0) {
        if (geteuid() == 0) throw CreateFailed{};
        (void)!::fchown(Fd, uid_t(-1), Old.st_gid);
    }
    if (::fchmod(Fd, Old.st_mode & 07777) != 0) throw CreateFailed{};
}

void SyncDirectory(const std::string& Dir) {
    // The rename is on disk with its directory; a failure here loses no
    // data the rename did not already put in place.
    TFd D(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (D.Get() >= 0) (void)FileCalls().Fsync(D.Get());
}

void ReplaceByRename(const TTarget& Target, TFd& Temp, const std::string& TempPath, const std::string& Bytes) {
    try {
        if (Target.Kind == TKind::Regular) TakeOverAttributes(Temp.Get(), Target.St);
        WriteAll(Temp.Get(), Bytes);
        if (FileCalls().Fsync(Temp.Get()) != 0) throw WriteFailed{};
        if (!Temp.Close()) throw WriteFailed{};
        if (FileCalls().Rename(TempPath.c_str(), Target.Path.c_str()) != 0) throw CreateFailed{};
    } catch (...) {
        ::unlink(TempPath.c_str());
        throw;
    }
    SyncDirectory(DirectoryOf(Target.Path));
}

// The directory takes no new name, but the file itself may be writable.
// Not crash-safe like a rename; a failed write puts the old bytes back.
void RewriteInPlace(const TTarget& Target, const std::string& Bytes) {
    TFd F(::open(Target.Path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat St {};
    if (F.Get() < 0 || ::fstat(F.Get(), &St) != 0 || !S_ISREG(St.st_mode) || St.st_dev != Target.St.st_dev ||
        St.st_ino != Target.St.st_ino)
        throw CreateFailed{};
    std::string Old(size_t(St.st_size), '\0');
    size_t Got = 0;
    while (Got < Old.size()) {
        const ssize_t N = ::pread(F.Get(), Old.data() + Got, Old.size() - Got, off_t(Got));
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) throw CreateFailed{};
        Got += size_t(N);
    }
    if (!PWriteAll(F.Get(), Bytes) || ::ftruncate(F.Get(), off_t(Bytes.size())) != 0 ||
        FileCalls().Fsync(F.Get()) != 0) {
        if (PWriteAll(F.Get(), Old)) (void)!::ftruncate(F.Get(), off_t(Old.size()));
        (void)FileCalls().Fsync(F.Get());
        throw WriteFailed{};
    }
}

}  // namespace

void ReplaceFileContents(const std::string& FileName, const std::string& Bytes) {
    const std::string CreateError = "Datei " + FileName + " kann nicht erstellt werden";
    try {
        if (FileName.empty()) throw CreateFailed{};
        const TTarget Target = Resolve(FileName);
        // Root may write anything; everyone else needs the file's write bit
        // too, not only the directory's.
        if (Target.Kind == TKind::Regular && ::faccessat(AT_FDCWD, Target.Path.c_str(), W_OK, AT_EACCESS) != 0)
            throw CreateFailed{};
        TFileSizeSignalHeld HeldSignal;
        std::string TempPath;
        int Error = 0;
        TFd Temp = CreateTemporary(Target, TempPath, Error);
        if (Temp.Get() >= 0) {
            ReplaceByRename(Target, Temp, TempPath, Bytes);
        } else {
            const bool NoNewName = Error == EACCES || Error == EPERM || Error == EROFS;
            if (Target.Kind != TKind::Regular || !NoNewName) throw CreateFailed{};
            RewriteInPlace(Target, Bytes);
        }
    } catch (const CreateFailed&) {
        throw EFCreateError(CreateError);
    } catch (const WriteFailed&) {
        throw EWriteError("Stream-Write-Fehler");
    }
}
