#include "FileReplace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileAccess.h"
#include "FileCalls.h"
#include "SystemCalls.h"

namespace {

struct CreateFailed {};
struct WriteFailed {};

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

bool PWriteAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = RetryOnSignal(
            [&] { return FileCalls().PWrite(Fd, Bytes.data() + Done, Bytes.size() - Done, off_t(Done)); });
        if (N <= 0) return false;
        Done += size_t(N);
    }
    return true;
}

// In-place rewrites keep the old bytes in memory to put them back; an
// Init.txt is a few hundred bytes, and beyond this the save is refused.
constexpr off_t MaxInPlaceSize = off_t(16) << 20;

// The temporary file: unnamed (O_TMPFILE) while it is written, so a crash
// leaves nothing behind; it gets the fixed name ".<name>.tmp" only for the
// moment before the rename. Where the file system has no unnamed files that
// fixed name is used throughout; either way a leftover of a crash under it
// is removed by the next save instead of piling up under new names.
struct TTemporary {
    TFd Fd;
    std::string Name;
    bool Unnamed = false;
};

bool RemoveLeftover(const TTarget& Target, const std::string& Name) {
    return ::unlinkat(Target.Dir.Get(), Name.c_str(), 0) == 0;
}

TTemporary CreateTemporary(const TTarget& Target, int& Error) {
    TTemporary T;
    T.Name = "." + Target.Name + ".tmp";
    // A new file gets 0666 less the umask, as any created file; a replacing
    // one starts private and takes the old file's mode once it is its own.
    const mode_t Mode = Target.Kind == TKind::Regular ? 0600 : 0666;
    const int Dir = Target.Dir.Get();
    T.Fd = TFd(FileCalls().OpenAt(Dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, Mode));
    if (T.Fd.Get() >= 0) {
        T.Unnamed = true;
        return T;
    }
    Error = errno;
    if (Error != EOPNOTSUPP && Error != EISDIR && Error != EINVAL) return T;
    // O_EXCL, so a name planted meanwhile (a link) is never opened.
    for (int Try = 0; Try < 2; ++Try) {
        T.Fd = TFd(FileCalls().OpenAt(Dir, T.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode));
        if (T.Fd.Get() >= 0) return T;
        Error = errno;
        if (Error != EEXIST || !RemoveLeftover(Target, T.Name)) break;
    }
    return T;
}

// Gives the finished unnamed file its temporary name.
bool LinkIn(const TTarget& Target, const TTemporary& Temp) {
    const std::string Self = "/proc/self/fd/" + std::to_string(Temp.Fd.Get());
    for (int Try = 0; Try < 2; ++Try) {
        if (::linkat(AT_FDCWD, Self.c_str(), Target.Dir.Get(), Temp.Name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        // Without /proc only root may link a descriptor in.
        if (errno == ENOENT && ::linkat(Temp.Fd.Get(), "", Target.Dir.Get(), Temp.Name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != EEXIST || !RemoveLeftover(Target, Temp.Name)) return false;
    }
    return false;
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

// A file root creates in another user's folder is that user's, as if they
// had saved it themselves (a set-group-ID folder gives its own group), so
// both can save it again.
void GiveToFolderOwner(int Fd, const TTarget& Target) {
    const TJudge& J = Target.Judge;
    if (J.Self || J.Uid == 0 || ::geteuid() != 0) return;
    const gid_t Group = (Target.DirSt.st_mode & S_ISGID) ? gid_t(-1) : J.Gid;
    if (::fchown(Fd, J.Uid, Group) != 0) throw CreateFailed{};
}

void SyncDirectory(const TTarget& Target) {
    // The rename is on disk with its directory; a failure here loses no
    // data the rename did not already put in place.
    TFd D(::openat(Target.Dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (D.Get() >= 0) (void)FileCalls().Fsync(D.Get());
}

void ReplaceByRename(const TTarget& Target, TTemporary& Temp, const std::string& Bytes) {
    bool Named = !Temp.Unnamed;
    try {
        if (Target.Kind == TKind::Regular)
            TakeOverAttributes(Temp.Fd.Get(), Target.St);
        else
            GiveToFolderOwner(Temp.Fd.Get(), Target);
        if (!WriteAll(Temp.Fd.Get(), Bytes.data(), Bytes.size(), FileCalls().Write)) throw WriteFailed{};
        if (FileCalls().Fsync(Temp.Fd.Get()) != 0) throw WriteFailed{};
        if (Temp.Unnamed) {
            if (!LinkIn(Target, Temp)) throw CreateFailed{};
            Named = true;
        }
        if (!Temp.Fd.Close()) throw WriteFailed{};
        if (FileCalls().Rename(Target.Dir.Get(), Temp.Name.c_str(), Target.Dir.Get(), Target.Name.c_str()) != 0)
            throw CreateFailed{};
    } catch (...) {
        if (Named) RemoveLeftover(Target, Temp.Name);
        throw;
    }
    SyncDirectory(Target);
}

// The directory takes no new name, but the file itself may be writable.
// Not crash-safe like a rename; a failed write puts the old bytes back.
void RewriteInPlace(const TTarget& Target, const std::string& Bytes) {
    TFd F(::openat(Target.Dir.Get(), Target.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat St {};
    if (F.Get() < 0 || ::fstat(F.Get(), &St) != 0 || !S_ISREG(St.st_mode) || St.st_dev != Target.St.st_dev ||
        St.st_ino != Target.St.st_ino || !Target.Judge.Permits(St, W_OK) || OnKernelFileSystem(F.Get()) ||
        St.st_size > MaxInPlaceSize)
        throw CreateFailed{};
    std::string Old(size_t(St.st_size), '\0');
    size_t Got = 0;
    while (Got < Old.size()) {
        const ssize_t N =
            RetryOnSignal([&] { return ::pread(F.Get(), Old.data() + Got, Old.size() - Got, off_t(Got)); });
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

// Whether the judge could put a new file in place of the target: write and
// search permission on its folder, and in a sticky folder (/tmp) the
// folder's or the file's ownership.
bool JudgeMayReplace(const TTarget& Target) {
    const TJudge& J = Target.Judge;
    if (!J.Permits(Target.DirSt, W_OK | X_OK)) return false;
    const bool Sticky = (Target.DirSt.st_mode & S_ISVTX) != 0;
    return J.Self || J.Uid == 0 || !Sticky || Target.Kind != TKind::Regular || J.Uid == Target.DirSt.st_uid ||
           J.Uid == Target.St.st_uid;
}

}  // namespace

void ReplaceFileContents(const std::string& FileName, const std::string& Bytes) {
    const std::string CreateError = "Datei " + FileName + " kann nicht erstellt werden";
    try {
        TTarget Target;
        if (!ResolveTarget(FileName, Target) || OnKernelFileSystem(Target.Dir.Get())) throw CreateFailed{};
        const bool Exists = Target.Kind == TKind::Regular;
        // Root may write anything; everyone else needs the file's write bit
        // too, not only the directory's; and so does the folder's owner.
        if (Exists && (::faccessat(Target.Dir.Get(), Target.Name.c_str(), W_OK, AT_EACCESS) != 0 ||
                       !Target.Judge.Permits(Target.St, W_OK)))
            throw CreateFailed{};
        TFileSizeSignalHeld HeldSignal;
        int Error = EACCES;
        TTemporary Temp;
        if (JudgeMayReplace(Target)) Temp = CreateTemporary(Target, Error);
        if (Temp.Fd.Get() >= 0) {
            ReplaceByRename(Target, Temp, Bytes);
        } else {
            const bool NoNewName = Error == EACCES || Error == EPERM || Error == EROFS;
            if (!Exists || !NoNewName) throw CreateFailed{};
            RewriteInPlace(Target, Bytes);
        }
    } catch (const CreateFailed&) {
        throw EFCreateError(CreateError);
    } catch (const WriteFailed&) {
        throw EWriteError("Stream-Write-Fehler");
    }
}
