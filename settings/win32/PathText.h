// The program's path strings (UTF-8) as file system paths and back: on
// Windows a narrow path would be read in the ANSI code page instead.
#pragma once

#include <filesystem>
#include <string>

#include "SystemCalls.h"

inline std::filesystem::path PathOf(const std::string& Text) { return std::filesystem::path(WideOf(Text)); }
inline std::string TextOf(const std::filesystem::path& Path) { return Utf8Of(Path.wstring()); }
