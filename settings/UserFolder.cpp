#include "UserFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "RelaisConfig.h"

namespace fs = std::filesystem;

std::string UserSettingsFolder() {
    // XDG base directory rules: a relative value counts as unset.
    if (const char* Config = std::getenv("XDG_CONFIG_HOME"); Config && Config[0] == '/')
        return std::string(Config) + "/rs232-relais";
    if (const char* Home = std::getenv("HOME"); Home && Home[0] == '/')
        return std::string(Home) + "/.config/rs232-relais";
    return {};
}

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
    std::string_view Dirs = (DataDirs && *DataDirs) ? DataDirs : "/usr/local/share:/usr/share";
    while (!Dirs.empty()) {
        const auto Colon = Dirs.find(':');
        const std::string_view Dir = Dirs.substr(0, Colon);
        if (!Dir.empty() && Dir.front() == '/') Result.push_back(std::string(Dir) + "/rs232-relais");
        Dirs = Colon == std::string_view::npos ? std::string_view() : Dirs.substr(Colon + 1);
    }
    return Result;
}

const std::string NoUserFolderText = "Kein Ordner für die Einstellungen: weder XDG_CONFIG_HOME noch HOME ist gesetzt";

std::string MakeUserFolder(const std::vector<std::string>& Sources) {
    const std::string Folder = UserSettingsFolder();
    if (Folder.empty()) throw std::runtime_error(NoUserFolderText);
    const std::string Base = UserFolderBase();
    std::error_code Error;
    if (!fs::is_directory(Base, Error))
        throw std::runtime_error("Kann Ordner " + Folder + " nicht anlegen: den Ordner " + Base + " gibt es nicht");
    SeedFolder(Folder, Sources);
    return Folder;
}

void SeedFolder(const std::string& Folder, const std::vector<std::string>& Sources) {
    std::error_code Error;
    fs::create_directories(Folder, Error);
    if (Error || !fs::is_directory(Folder)) throw std::runtime_error("Kann Ordner " + Folder + " nicht anlegen");

    for (const std::string& Name : ExampleFiles) {
        const fs::path Target = fs::path(Folder) / Name;
        // symlink_status: a dangling link counts as there, so the copy never
        // writes through it.
        if (fs::exists(fs::symlink_status(Target, Error))) continue;
        for (const std::string& Source : Sources) {
            const fs::path From = fs::path(Source) / Name;
            if (!fs::is_regular_file(From, Error)) continue;
            if (!fs::copy_file(From, Target, fs::copy_options::skip_existing, Error) || Error)
                throw std::runtime_error("Datei " + Target.string() + " kann nicht erstellt werden");
            break;
        }
    }
}
