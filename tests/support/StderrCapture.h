// Standard error into a file of the test's own for the life of the object
// (descriptor 2 itself, so a write(2) to it is caught as well as stdio),
// then back where it was.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileBytes.h"

class TStderrCapture {
public:
    TStderrCapture() {
        std::string Dir = (std::filesystem::temp_directory_path() / "relais-stderr-XXXXXX").string();
        if (!::mkdtemp(Dir.data())) std::abort();  // never a file at the root instead
        FDir = Dir;
        FPath = FDir + "/stderr";
        std::fflush(stderr);
        FSaved = ::dup(STDERR_FILENO);
        const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(Fd, STDERR_FILENO);
        ::close(Fd);
    }
    ~TStderrCapture() {
        std::fflush(stderr);
        ::dup2(FSaved, STDERR_FILENO);
        ::close(FSaved);
        std::error_code Ignored;
        std::filesystem::remove_all(FDir, Ignored);
    }
    TStderrCapture(const TStderrCapture&) = delete;
    TStderrCapture& operator=(const TStderrCapture&) = delete;

    const std::string& Path() const { return FPath; }
    std::string Text() const {
        std::fflush(stderr);
        return ReadBytes(FPath);
    }
    // "DEVICE:INODE" of the file, as systemd names its stream in JOURNAL_STREAM.
    std::string DeviceAndInode() const {
        struct stat Info {};
        ::fstat(STDERR_FILENO, &Info);
        return std::to_string(Info.st_dev) + ":" + std::to_string(Info.st_ino);
    }

private:
    std::string FDir, FPath;
    int FSaved = -1;
};
