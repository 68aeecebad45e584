/*
 * Names Windows port devices: COM names become \\.\COMn, relative paths are joined to a folder,
 * and the working folder is captured before main() runs.
 */
#include <cwctype>
#include <filesystem>

#include "PortDevice.h"
#include "SystemCalls.h"

#include <windows.h>

namespace {

// "COM1".."COM255", in any case.
bool IsComName(const std::string& Value) {
    // "COM" plus one to three digits with no leading zero: "com12" passes, "COM012" and "COM256"
    // fail.
    if (Value.size() < 4 || Value.size() > 6) return false;
    for (size_t I = 0; I < 3; ++I)
        if (std::toupper(static_cast<unsigned char>(Value[I])) != "COM"[I]) return false;
    if (Value[3] == '0') return false;
    for (size_t I = 3; I < Value.size(); ++I)
        if (Value[I] < '0' || Value[I] > '9') return false;
    return std::stoi(Value.substr(3)) <= 255;
}

bool IsAbsolute(const std::string& Path) {
    return Path.starts_with("\\\\") || Path.starts_with("//") ||
           (Path.size() >= 3 && Path[1] == ':' && (Path[2] == '\\' || Path[2] == '/'));
}

}  // namespace

const std::string StartFolder = [] {
    std::wstring Folder(MAX_PATH, L'\0');
    DWORD N = ::GetCurrentDirectoryW(DWORD(Folder.size()), Folder.data());
    // When the buffer is too small the call returns the size needed, terminator included, so a
    // second call fills it; a result that still does not fit leaves the folder empty.
    if (N >= Folder.size()) {
        Folder.assign(N, L'\0');
        N = ::GetCurrentDirectoryW(DWORD(Folder.size()), Folder.data());
    }
    Folder.resize(N < Folder.size() ? N : 0);
    return Utf8Of(Folder);
}();

std::string DefaultDeviceOf(int Number) { return "\\\\.\\COM" + std::to_string(Number); }

std::string DeviceUnder(const std::string& Folder, std::string Path) {
    // COM names are checked before the folder, so "COM7" is never taken as a file beside Init.txt.
    if (IsComName(Path)) return "\\\\.\\" + Path;
    if (Folder.empty() || Path.empty() || IsAbsolute(Path)) return Path;
    const char Last = Folder.back();
    return Last == '\\' || Last == '/' ? Folder + Path : Folder + "\\" + Path;
}
