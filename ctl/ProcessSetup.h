// What rs232-relais-ctl sets up in its process before the call, per system
// (ProcessSetup_posix.cpp, ProcessSetup_win32.cpp).
#pragma once

#include <string>

// A closed output is then seen as EPIPE instead of ending the process.
void IgnoreBrokenPipe();

// Whether standard output is open; then 0, 1 and 2 are made to be open, so
// that the port can never get one of them and take what is meant for them.
bool StandardOutputOpen();

// Opens the log of listen for appending, creating it; -1 with errno set.
int OpenLogFile(const std::string& Path);
