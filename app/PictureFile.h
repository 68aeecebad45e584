// The picture file as the system opens it (PictureFile_posix.cpp,
// PictureFile_win32.cpp): only a regular file, opened without blocking and
// without being handed to child processes.
#pragma once

#include <cstddef>
#include <string>

#include "Picture.h"

class TPictureFile {
public:
    // Opens FileName for reading; false (nothing open) when it is no regular
    // file (FIFO, device, directory, a link to one), is missing or cannot be
    // opened. What was checked before the open must still hold after it: the
    // same file, still a regular one.
    bool Open(const std::string& FileName);
    ~TPictureFile();

    const TPictureFileKey& Key() const { return FKey; }
    // Reads up to Count bytes; fewer only at the end of the file. False on a
    // read error.
    bool Read(char* Buffer, size_t Count, size_t& Got);

private:
    TPictureFileKey FKey;
    void* FHandle = nullptr;  // Windows: the file's HANDLE
    int FFd = -1;             // POSIX: its descriptor
};
