// Finding the settings file the way its folder's owner would.
//
// The program may run as root in an ordinary user's folder. Whatever a name
// in that folder leads to, through links the user planted, is judged as the
// folder's owner would be judged by the kernel (owner, group with the
// owner's supplementary groups, and mode): the save and the load touch
// nothing that owner could not write or read themselves. Every directory
// along the way is held open, so a link swapped in after the check is not
// followed.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// A descriptor closed on every path out.
class TFd {
public:
    explicit TFd(int AFd = -1) : Fd(AFd) {}
    TFd(TFd&& Other) noexcept : Fd(Other.Fd) { Other.Fd = -1; }
    TFd& operator=(TFd&& Other) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd();
    int Get() const { return Fd; }
    // Closes now and tells whether the close succeeded (NFS reports a
    // failed write-back here).
    bool Close();

private:
    int Fd;
};

// Whose permissions count: the owner of the folder that holds the named
// file. Self when that is the caller's own user id: the kernel's own checks
// then say all there is to say.
struct TJudge {
    uid_t Uid = 0;
    gid_t Gid = 0;              // the primary group; the folder's without an account
    std::vector<gid_t> Groups;  // the primary group and the supplementary ones
    bool Self = true;
    // Want: R_OK, W_OK, X_OK, or'ed. Root as the judge may do anything.
    bool Permits(const struct stat& St, int Want) const;
};

enum class TKind { Missing, Regular };

// Where a file name finally leads: a name in a directory held open.
struct TTarget {
    TFd Dir;  // the directory that holds Name (O_PATH)
    struct stat DirSt {};
    std::string Name;  // a single name in Dir
    TKind Kind = TKind::Missing;
    struct stat St {};  // of Name, not followed
    TJudge Judge;
};

// Follows FileName's links one at a time, so the kind of the final target is
// known before anything is opened: opening a device node could already act
// on the device. The directories passed on the way (inside link targets too)
// must each be searchable by the judge. Only the name itself may be missing
// (it is then created); a dangling link, a loop (more than 40 links), and a
// final target that is no regular file fail. Returns false on failure.
bool ResolveTarget(const std::string& FileName, TTarget& Target);

// True for files of the kernel's attribute file systems (/proc, /sys and the
// like), where a write acts on the kernel instead of storing bytes.
bool OnKernelFileSystem(int Fd);

// Opens FileName for reading, once: a regular file the judge may read, not
// on a kernel file system, opened non-blocking so that a FIFO swapped in
// cannot hang the caller. An invalid descriptor when refused.
TFd OpenForReading(const std::string& FileName);
