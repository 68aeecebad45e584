// The per-user folder on Windows: %APPDATA%\rs232-relais, the roaming
// application data of the user, where the Start-menu entry starts the
// window program.
#include <cstdlib>
#include <filesystem>

#include "RelaisConfig.h"
#include "SystemCalls.h"
#include "UserFolder.h"

namespace fs = std::filesystem;

namespace {

// An absolute path in the variable, or empty.
std::string AbsoluteFolderIn(const wchar_t* Variable) {
    const wchar_t* Value = ::_wgetenv(Variable);
    if (!Value || !*Value || !fs::path(Value).is_absolute()) return {};
    return Utf8Of(Value);
}

}  // namespace

std::string UserSettingsFolder() {
    const std::string AppData = AbsoluteFolderIn(L"APPDATA");
    return AppData.empty() ? std::string() : AppData + "\\rs232-relais";
}

std::string UserFolderBase() { return AbsoluteFolderIn(L"APPDATA"); }

std::vector<std::string> ExampleFolders(const std::string& ProgramFolder) {
    // The installer puts them beside the program or where the build tree
    // keeps them.
    std::vector<std::string> Result;
    if (ProgramFolder.empty()) return Result;
    Result.push_back(ProgramFolder);
    Result.push_back(Utf8Of((fs::path(WideOf(ProgramFolder)) / RELAIS_DATA_FROM_PROGRAM).lexically_normal().wstring()));
    return Result;
}

const std::string NoUserFolderText = "Kein Ordner für die Einstellungen: APPDATA ist nicht gesetzt";
