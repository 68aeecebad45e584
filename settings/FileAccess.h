// Opening the settings file for reading. On POSIX systems (posix/FileAccessOs.h)
// the file is found the way its folder's owner would find it:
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

// What differs per system (posix/ or win32/, chosen by CMake).
#include "FileAccessOs.h"

// Opens FileName for reading, once: a regular file (POSIX: that the judge
// may read, not on a kernel file system, opened non-blocking so that a FIFO
// swapped in cannot hang the caller; Windows: in binary mode). An invalid
// descriptor when refused.
TFd OpenForReading(const std::string& FileName);
