// Where the program keeps its files when it is not run in a folder of the
// user's choosing, and how that folder gets its first files.
#pragma once

#include <string>
#include <vector>

// $XDG_CONFIG_HOME/rs232-relais when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/rs232-relais; empty when neither gives an absolute path.
// Creates nothing.
std::string UserSettingsFolder();

// The folder the per-user folder is made in, which must exist already: HOME
// for $HOME/.config/rs232-relais (a program makes no home), the folder
// holding XDG_CONFIG_HOME for $XDG_CONFIG_HOME/rs232-relais. Empty when
// UserSettingsFolder is.
std::string UserFolderBase();

// The example files a new per-user folder starts with.
inline const std::vector<std::string> ExampleFiles = {"Init.txt", "ledon.bmp", "ledoff.bmp"};

// Folders that may hold the example files, first choice first: the data
// folder that lies where the installation (or the build tree) puts it
// relative to the program's folder, then rs232-relais in each of
// $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
std::vector<std::string> ExampleFolders(const std::string& ProgramFolder);

// What the program says when UserSettingsFolder is empty.
extern const std::string NoUserFolderText;

// The per-user folder, made in its base (UserFolderBase) where missing and
// seeded from Sources (SeedFolder). Throws std::runtime_error with the text
// to show when there is no such folder, its base does not exist, or
// SeedFolder fails; creates nothing then.
std::string MakeUserFolder(const std::vector<std::string>& Sources);

// Creates Folder with its parents when missing and copies each example file
// that Folder does not hold yet from the first of Sources that has it. A
// file that is there (even a dangling link) is never touched. Throws
// std::runtime_error with the text to show when the folder cannot be made
// or a file cannot be written.
void SeedFolder(const std::string& Folder, const std::vector<std::string>& Sources);
