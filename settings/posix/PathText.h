// The program's path strings as file system paths and back: on POSIX
// systems the bytes as they are.
#pragma once

#include <filesystem>
#include <string>

inline std::filesystem::path PathOf(const std::string& Text) { return std::filesystem::path(Text); }
inline std::string TextOf(const std::filesystem::path& Path) { return Path.string(); }
