#include "SystemCalls.h"

#include <windows.h>

std::wstring WideOf(const std::string& Utf8) {
    if (Utf8.empty()) return {};
    const int N = ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), int(Utf8.size()), nullptr, 0);
    std::wstring Wide(size_t(N > 0 ? N : 0), L'\0');
    if (N > 0) ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), int(Utf8.size()), Wide.data(), N);
    return Wide;
}

std::string Utf8Of(const std::wstring& Wide) {
    if (Wide.empty()) return {};
    const int N = ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), int(Wide.size()), nullptr, 0, nullptr, nullptr);
    std::string Utf8(size_t(N > 0 ? N : 0), '\0');
    if (N > 0) ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), int(Wide.size()), Utf8.data(), N, nullptr, nullptr);
    return Utf8;
}

std::string WindowsErrorText(unsigned long Code) {
    wchar_t* Text = nullptr;
    const DWORD N =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::wstring Message = N && Text ? std::wstring(Text, N) : std::wstring();
    if (Text) ::LocalFree(Text);
    while (!Message.empty() &&
           (Message.back() == L'\n' || Message.back() == L'\r' || Message.back() == L' ' || Message.back() == L'.'))
        Message.pop_back();
    return Message.empty() ? "error " + std::to_string(Code) : Utf8Of(Message);
}

// Windows keeps no user/group bits to judge by: opening is the only sure
// test, and for a serial port it would already act on the device. The
// file's read-only attribute is what can be seen without opening.
bool UserMayOpen(const std::string& Path) {
    const DWORD Attributes = ::GetFileAttributesW(WideOf(Path).c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && !(Attributes & FILE_ATTRIBUTE_READONLY);
}

std::string ParentFolderOf(const std::string& Path) {
    const size_t Slash = Path.find_last_of("/\\");
    // "C:Init.txt" is relative to the drive's working folder.
    if (Slash == std::string::npos) return Path.size() >= 2 && Path[1] == ':' ? Path.substr(0, 2) : ".";
    if (Slash == 0) return Path.substr(0, 1);
    if (Slash == 2 && Path[1] == ':') return Path.substr(0, 3);  // "C:\"
    return Path.substr(0, Slash);
}
