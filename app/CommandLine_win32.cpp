#include "CommandLine.h"

#include <windows.h>

#include <cstdio>

bool FillClosedStandardDescriptors() {
    // A program of the window subsystem gets no console of its own. Started
    // from one without its output redirected, it writes --help, --version,
    // --list-ports and its mistakes to that console, as on Linux to the
    // terminal. Handles the caller set (a redirection) stay as they are.
    const auto Missing = [](DWORD Which) {
        const HANDLE H = ::GetStdHandle(Which);
        return H == nullptr || H == INVALID_HANDLE_VALUE;
    };
    const bool NoOutput = Missing(STD_OUTPUT_HANDLE);
    const bool NoError = Missing(STD_ERROR_HANDLE);
    if ((NoOutput || NoError) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (NoOutput) std::freopen("CONOUT$", "w", stdout);
        if (NoError) std::freopen("CONOUT$", "w", stderr);
    }
    // Without a console nothing is lost that the caller could see: there is
    // no closed descriptor that a file could take.
    return false;
}
