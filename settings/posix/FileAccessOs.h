// The POSIX part of FileAccess.h: whose permissions count, and where a name
// finally leads.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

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
