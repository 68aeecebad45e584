/*
 * Implements the descriptor wrapper and a file lookup that judges every step as the named folder's
 * owner would be judged. ResolveTarget opens the folder, builds a TJudge from its owner, and
 * follows the final name's links one at a time, walking each link's folder part through
 * OpenDirectory on held descriptors. OpenForReading then opens the resolved name relative to the
 * held directory without following links, and checks the opened file against the judge once more.
 */
#include "FileAccess.h"

#include "SystemCalls.h"

#include <cerrno>
#include <deque>

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

TFd& TFd::operator=(TFd&& Other) noexcept {
    if (this != &Other) {
        // The held descriptor is closed before taking over, so a moved-into TFd never leaks its
        // old one.
        if (Fd >= 0) ::close(Fd);
        Fd = Other.Fd;
        Other.Fd = -1;
    }
    return *this;
}

TFd::~TFd() {
    if (Fd >= 0) ::close(Fd);
}

bool TFd::Close() {
    const int F = Fd;
    // Fd is cleared before the close, so the destructor never closes it a second time, even when
    // the close fails.
    Fd = -1;
    return ::close(F) == 0;
}

bool TJudge::Permits(const struct stat& St, int Want) const {
    if (Self || Uid == 0) return true;
    int Shift = 0;  // the "other" bits
    if (St.st_uid == Uid) {
        // As in the kernel, an owner match uses only the owner bits, even when group or other bits
        // would allow more.
        Shift = 6;
    } else {
        for (gid_t G : Groups)
            if (G == St.st_gid) Shift = 3;
    }
    const int Bits = int(St.st_mode >> Shift) & 7;
    // Example: mode 0640 and Want R_OK (4): the owner's bits 6 pass, a group member's 4 pass,
    // anyone else's 0 fail.
    return (Bits & Want) == Want;
}

namespace {

constexpr int MaxLinks = 40;  // the kernel's own limit

TJudge JudgeFor(uid_t Owner, gid_t FolderGroup) {
    TJudge J;
    J.Uid = Owner;
    J.Gid = FolderGroup;
    J.Self = Owner == ::geteuid();
    if (J.Self || Owner == 0) return J;
    // Without an account the owner counts with no groups: only the owner and
    // the "other" bits apply to them.
    passwd Pw{};
    passwd* Found = nullptr;
    std::vector<char> Buffer(16384);
    if (::getpwuid_r(Owner, &Pw, Buffer.data(), Buffer.size(), &Found) != 0 || !Found) return J;
    int Count = 64;
    std::vector<gid_t> Groups(static_cast<size_t>(Count));
    // When 64 entries are too few, getgrouplist stores the count it needs and the second call uses
    // a list of that size; a second failure leaves no groups.
    if (::getgrouplist(Pw.pw_name, Pw.pw_gid, Groups.data(), &Count) < 0) {
        Groups.resize(size_t(Count));
        if (::getgrouplist(Pw.pw_name, Pw.pw_gid, Groups.data(), &Count) < 0) Count = 0;
    }
    Groups.resize(size_t(Count));
    // The primary group always counts, even when the group list came back empty.
    if (Groups.empty()) Groups.push_back(Pw.pw_gid);
    J.Gid = Pw.pw_gid;
    J.Groups = std::move(Groups);
    return J;
}

TFd OpenPath(int Dir, const char* Name) {
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-directory fail to open, so callers must
    // handle links themselves.
    return TFd(::openat(Dir, Name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string ReadLink(int Dir, const std::string& Name, const struct stat& St) {
    // A size of 0 falls back to 255; the extra byte lets a target that fills the buffer be caught
    // as cut off and refused.
    std::string Link(size_t(St.st_size > 0 ? St.st_size : 255) + 1, '\0');
    const ssize_t N = ::readlinkat(Dir, Name.c_str(), Link.data(), Link.size());
    if (N <= 0 || size_t(N) >= Link.size()) return {};
    Link.resize(size_t(N));
    return Link;
}

std::deque<std::string> Components(const std::string& Path) {
    std::deque<std::string> Parts;
    size_t Start = 0;
    while (Start <= Path.size()) {
        const size_t Slash = Path.find('/', Start);
        const std::string Part = Path.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start);
        // Empty parts from doubled or trailing slashes and "." are dropped, while ".." is kept;
        // "a//./b/" gives a, b.
        if (!Part.empty() && Part != ".") Parts.push_back(Part);
        if (Slash == std::string::npos) break;
        Start = Slash + 1;
    }
    return Parts;
}

// Opens the directory Path names, relative to From, one component at a
// time; the judge must be able to search every directory it passes, and
// links on the way count against the limit.
TFd OpenDirectory(const TFd& From, const std::string& Path, const TJudge& Judge, int& Links) {
    // A fresh descriptor is opened even for a relative path, so an empty Path returns a new handle
    // on From's directory.
    TFd Dir = Path.starts_with("/") ? TFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) : OpenPath(From.Get(), ".");
    for (const std::string& Part : Components(Path)) {
        if (Dir.Get() < 0) return Dir;
        struct stat DirSt {};
        if (::fstat(Dir.Get(), &DirSt) != 0 || !S_ISDIR(DirSt.st_mode) || !Judge.Permits(DirSt, X_OK)) return TFd();
        struct stat St {};
        if (::fstatat(Dir.Get(), Part.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return TFd();
        if (S_ISLNK(St.st_mode)) {
            if (++Links > MaxLinks) return TFd();
            const std::string Link = ReadLink(Dir.Get(), Part, St);
            if (Link.empty()) return TFd();
            // A link's target is walked from the directory holding the link, sharing Links so
            // nested links stay under one limit.
            Dir = OpenDirectory(Dir, Link, Judge, Links);
        } else {
            Dir = OpenPath(Dir.Get(), Part.c_str());
        }
    }
    return Dir;
}

std::string BaseOf(const std::string& Path) {
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

}  // namespace

bool ResolveTarget(const std::string& FileName, TTarget& T) {
    if (FileName.empty()) return false;
    // The folder the caller named decides whose file this is; its own path
    // is the caller's choice and is followed as the kernel does.
    T.Dir = TFd(::open(ParentFolderOf(FileName).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (T.Dir.Get() < 0 || ::fstat(T.Dir.Get(), &T.DirSt) != 0) return false;
    T.Judge = JudgeFor(T.DirSt.st_uid, T.DirSt.st_gid);
    T.Name = BaseOf(FileName);
    for (int Links = 0;;) {
        if (T.Name.empty() || T.Name == "." || T.Name == "..") return false;
        if (!T.Judge.Permits(T.DirSt, X_OK)) return false;
        if (::fstatat(T.Dir.Get(), T.Name.c_str(), &T.St, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name is created; a link to nothing is refused.
            if (errno == ENOENT && Links == 0) {
                T.Kind = TKind::Missing;
                return true;
            }
            return false;
        }
        if (S_ISREG(T.St.st_mode)) {
            T.Kind = TKind::Regular;
            return true;
        }
        if (!S_ISLNK(T.St.st_mode) || ++Links > MaxLinks) return false;
        const std::string Link = ReadLink(T.Dir.Get(), T.Name, T.St);
        if (Link.empty()) return false;
        // The link target's folder is walked under the judge; its last component becomes the name
        // tried next, and a target ending in a slash leaves an empty name that is refused.
        T.Dir = OpenDirectory(T.Dir, ParentFolderOf(Link), T.Judge, Links);
        if (T.Dir.Get() < 0 || ::fstat(T.Dir.Get(), &T.DirSt) != 0 || !S_ISDIR(T.DirSt.st_mode)) return false;
        T.Name = BaseOf(Link);
    }
}

bool OnKernelFileSystem(int Fd) {
    struct statfs Fs {};
    // A file system that cannot be asked counts as a kernel one, so doubt refuses the file.
    if (::fstatfs(Fd, &Fs) != 0) return true;
    switch (Fs.f_type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case EFIVARFS_MAGIC:
        case BPF_FS_MAGIC:
            return true;
        default:
            return false;
    }
}

TFd OpenForReading(const std::string& FileName) {
    TTarget T;
    // ResolveTarget accepts a missing name; reading needs an existing regular file, so Missing is
    // refused.
    if (!ResolveTarget(FileName, T) || T.Kind != TKind::Regular) return TFd();
    // Not followed: a link swapped in since the check is refused. O_NONBLOCK
    // so that a FIFO swapped in cannot hang the start-up.
    TFd F(::openat(T.Dir.Get(), T.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat St {};
    // The opened file is checked again, since the name may have been swapped for another file
    // after ResolveTarget looked.
    if (F.Get() < 0 || ::fstat(F.Get(), &St) != 0 || !S_ISREG(St.st_mode) || !T.Judge.Permits(St, R_OK) ||
        OnKernelFileSystem(F.Get()))
        return TFd();
    return F;
}
