// A temporary folder for one test, removed with all it holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
public:
    TempDir() {
        std::string Templ = (std::filesystem::temp_directory_path() / "settings-XXXXXX").string();
        Path = mkdtemp(Templ.data());
    }
    ~TempDir() {
        std::error_code Ec;
        std::filesystem::permissions(Path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, Ec);
        std::filesystem::remove_all(Path, Ec);
    }
    std::filesystem::path Path;
};
