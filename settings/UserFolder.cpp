/*
 * Makes the per-user settings folder and puts the example files in it. MakeUserFolder first checks
 * that the folder's base already exists, so that create_directories in SeedFolder never builds
 * that base itself. SeedFolder then copies each name of ExampleFiles from the first source that
 * holds it as a regular file, and it leaves alone every name that is already present.
 */
#include "UserFolder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

std::string MakeUserFolder(const std::vector<std::string>& Sources) {
    const std::string Folder = UserSettingsFolder();
    if (Folder.empty()) throw std::runtime_error(NoUserFolderText);
    const std::string Base = UserFolderBase();
    std::error_code Error;
    // The base must already be there; create_directories would otherwise quietly create it
    // together with its parents.
    if (!fs::is_directory(Base, Error))
        throw std::runtime_error("Kann Ordner " + Folder + " nicht anlegen: den Ordner " + Base + " gibt es nicht");
    SeedFolder(Folder, Sources);
    return Folder;
}

void SeedFolder(const std::string& Folder, const std::vector<std::string>& Sources) {
    std::error_code Error;
    fs::create_directories(Folder, Error);
    // create_directories reports no error when the path already exists, so the is_directory test
    // also catches a non-directory under that name.
    if (Error || !fs::is_directory(Folder)) throw std::runtime_error("Kann Ordner " + Folder + " nicht anlegen");

    for (const std::string& Name : ExampleFiles) {
        const fs::path Target = fs::path(Folder) / Name;
        // symlink_status: a dangling link counts as there, so the copy never
        // writes through it.
        if (fs::exists(fs::symlink_status(Target, Error))) continue;
        // Sources are tried in order, and the first regular file found wins. When no source has
        // the file, the name stays missing and no error is raised.
        for (const std::string& Source : Sources) {
            const fs::path From = fs::path(Source) / Name;
            if (!fs::is_regular_file(From, Error)) continue;
            // skip_existing makes copy_file return false when a file appeared after the check, so
            // this throws rather than overwrite it.
            if (!fs::copy_file(From, Target, fs::copy_options::skip_existing, Error) || Error)
                throw std::runtime_error("Datei " + Target.string() + " kann nicht erstellt werden");
            break;
        }
    }
}
