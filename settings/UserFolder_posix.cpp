/*
 * The POSIX answers to where the per-user folder lies and where the example files are looked for,
 * taken from XDG_CONFIG_HOME, HOME and XDG_DATA_DIRS. UserSettingsFolder and UserFolderBase test
 * the variables in the same order with the same absolute-path rule, so the base always belongs to
 * the folder returned.
 */
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "RelaisConfig.h"
#include "UserFolder.h"

namespace fs = std::filesystem;

std::string UserSettingsFolder() {
    // XDG base directory rules: a relative value counts as unset.
    if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/')
        return std::string(Config) + "/rs232-relais";
    if (const char* Home = std::getenv("HOME"); Home && Home[0] == '/')
        return std::string(Home) + "/.config/rs232-relais";
    return {};
}

// The base is the parent of XDG_CONFIG_HOME. "/home/u/.config/" keeps its trailing separator after
// normalising and has no filename part, so its first parent_path is "/home/u/.config" and the
// second is "/home/u". "/home/u/.config" has a filename part and reaches "/home/u" in one step.
std::string UserFolderBase() {
    if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/') {
        const fs::path Path = fs::path(Config).lexically_normal();
        return (Path.has_filename() ? Path : Path.parent_path()).parent_path().string();
    }
    if (const char* Home = std::getenv("HOME"); Home && Home[0] == '/') return Home;
    return {};
}

std::vector<std::string> ExampleFolders(const std::string& ProgramFolder) {
    std::vector<std::string> Result;
    if (!ProgramFolder.empty())
        Result.push_back((fs::path(ProgramFolder) / RELAIS_DATA_FROM_PROGRAM).lexically_normal().string());
    const char* DataDirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the default list.
    std::string_view Dirs = (DataDirs && *DataDirs) ? DataDirs : "/usr/local/share:/usr/share";
    // The list is split at each colon, and empty or relative entries are dropped.
    // "/opt/share::rel:/usr/share" gives /opt/share/rs232-relais and /usr/share/rs232-relais. A
    // trailing colon leaves Dirs empty, which ends the loop.
    while (!Dirs.empty()) {
        const auto Colon = Dirs.find(':');
        const std::string_view Dir = Dirs.substr(0, Colon);
        if (!Dir.empty() && Dir.front() == '/') Result.push_back(std::string(Dir) + "/rs232-relais");
        Dirs = Colon == std::string_view::npos ? std::string_view() : Dirs.substr(Colon + 1);
    }
    return Result;
}

const std::string NoUserFolderText = "Kein Ordner für die Einstellungen: weder XDG_CONFIG_HOME noch HOME ist gesetzt";
