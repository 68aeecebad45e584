// Where a settings file name leads on Windows.
#pragma once

#include <string>

// The full path of FileName as a wide string, for a name that can be a
// file: false for an empty name and for the names Windows keeps for its
// devices (COM1, NUL, CON, ...) in any folder, which lead to \\.\<device>.
bool FilePathOf(const std::string& FileName, std::wstring& Path);
