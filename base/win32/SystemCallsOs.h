// The Windows part of SystemCalls.h: the C runtime's descriptors (read,
// write, close) stand in for the POSIX ones; a file a descriptor opens is
// always opened in binary mode (O_BINARY), so no byte is translated.
#pragma once

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <string>

#include <sys/types.h>

// The runtime's write takes an unsigned int count; more is written in turns.
inline ssize_t SystemWrite(int Fd, const void* Buffer, size_t Count) {
    return ::_write(Fd, Buffer, unsigned(Count > INT_MAX ? INT_MAX : Count));
}

// UTF-8 (the program's own strings) to UTF-16 and back, for the wide
// Windows calls; invalid bytes become U+FFFD.
std::wstring WideOf(const std::string& Utf8);
std::string Utf8Of(const std::wstring& Wide);

// The text of a Windows error code (GetLastError), without the line end.
std::string WindowsErrorText(unsigned long Code);
