// What differs per system (LogOutput_posix.cpp, LogOutput_win32.cpp, chosen
// by CMake): where a message goes and whether it goes to the journal.
#pragma once

#include <string>

// Whether standard error is the journal's stream right now (it may be
// redirected while the program runs, so this is asked per message).
bool LogToJournal();

// Writes Text, whole lines, to standard error as one write, never mixed with
// another thread's; errno is left as it was.
void WriteLogText(const std::string& Text);
