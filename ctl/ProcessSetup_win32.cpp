#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "ProcessSetup.h"
#include "SystemCalls.h"

#include <windows.h>

// Writing to a closed pipe fails with EPIPE already: there is no signal.
void IgnoreBrokenPipe() {}

// A program without a console or redirection has no standard handles; the
// runtime's descriptors 0..2 are then not valid.
bool StandardOutputOpen() {
    const bool Open = ::_get_osfhandle(1) != -1 && ::_get_osfhandle(1) != -2;
    for (int Fd = 0; Fd <= 2; ++Fd) {
        const intptr_t H = ::_get_osfhandle(Fd);
        if (H != -1 && H != -2) continue;
        const int Null = ::_wopen(L"NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
        if (Null < 0) break;
        if (Null != Fd) {
            ::_dup2(Null, Fd);
            ::_close(Null);
        }
    }
    // Bytes as they are: no CR added before a line end.
    ::_setmode(1, _O_BINARY);
    return Open;
}

int OpenLogFile(const std::string& Path) {
    return ::_wopen(WideOf(Path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}
