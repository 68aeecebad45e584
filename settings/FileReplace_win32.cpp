// The save on Windows: the bytes go to ".<name>.tmp" beside the file, reach
// the disk (FlushFileBuffers), and take the file's place with ReplaceFileW,
// which keeps the old file's attributes and access list (MoveFileExW for a
// new file). A link is followed to the file it finally names. Nothing is
// truncated: until the replacement the old file is untouched, and on every
// failure the temporary file is removed.
#include <algorithm>
#include <string>

#include "Exceptions.h"
#include "FileCalls.h"
#include "FileReplace.h"
#include "FileTarget_win32.h"

#include <windows.h>

namespace {

struct CreateFailed {};
struct WriteFailed {};

// The file a name finally leads to, links followed; Path itself when the
// file does not exist yet. Refuses what is no plain file.
bool ResolveExisting(std::wstring& Path, bool& Exists) {
    const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
    Exists = Attributes != INVALID_FILE_ATTRIBUTES;
    if (!Exists) {
        const DWORD Code = ::GetLastError();
        return Code == ERROR_FILE_NOT_FOUND;  // a missing folder, a bad name: refused
    }
    if (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return false;
    if (!(Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    const HANDLE H =
        ::CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;  // a dangling link: its target is not created
    std::wstring Final(MAX_PATH, L'\0');
    DWORD N = ::GetFinalPathNameByHandleW(H, Final.data(), DWORD(Final.size()), FILE_NAME_NORMALIZED);
    if (N >= Final.size()) {
        Final.assign(N + 1, L'\0');
        N = ::GetFinalPathNameByHandleW(H, Final.data(), DWORD(Final.size()), FILE_NAME_NORMALIZED);
    }
    const bool Disk = ::GetFileType(H) == FILE_TYPE_DISK;
    ::CloseHandle(H);
    if (N == 0 || N >= Final.size() || !Disk) return false;
    Final.resize(N);
    Path = Final;
    return true;
}

std::wstring TemporaryNameOf(const std::wstring& Path) {
    const size_t Slash = Path.find_last_of(L"\\/");
    const size_t Start = Slash == std::wstring::npos ? 0 : Slash + 1;
    return Path.substr(0, Start) + L"." + Path.substr(Start) + L".tmp";
}

void WriteAllTo(void* File, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const auto Part = static_cast<unsigned long>(std::min<size_t>(Bytes.size() - Done, 1u << 30));
        unsigned long Written = 0;
        if (!FileCalls().Write(File, Bytes.data() + Done, Part, &Written) || Written == 0) throw WriteFailed{};
        Done += Written;
    }
}

}  // namespace

void ReplaceFileContents(const std::string& FileName, const std::string& Bytes) {
    const std::string CreateError = "Datei " + FileName + " kann nicht erstellt werden";
    std::wstring Temporary;
    try {
        std::wstring Target;
        bool Exists = false;
        if (!FilePathOf(FileName, Target) || !ResolveExisting(Target, Exists)) throw CreateFailed{};
        Temporary = TemporaryNameOf(Target);
        void* File = FileCalls().CreateNew(Temporary.c_str());
        // A leftover of a crash under the fixed name goes first.
        if (!File && ::GetLastError() == ERROR_FILE_EXISTS && ::DeleteFileW(Temporary.c_str()))
            File = FileCalls().CreateNew(Temporary.c_str());
        if (!File) {
            Temporary.clear();  // not ours: left alone
            throw CreateFailed{};
        }
        struct Closer {
            void* File;
            ~Closer() {
                if (File) ::CloseHandle(File);
            }
        } Close{File};
        WriteAllTo(File, Bytes);
        if (!FileCalls().Flush(File)) throw WriteFailed{};
        ::CloseHandle(File);
        Close.File = nullptr;
        const bool Replaced = Exists ? FileCalls().Replace(Target.c_str(), Temporary.c_str())
                                     : FileCalls().Move(Temporary.c_str(), Target.c_str());
        if (!Replaced) throw CreateFailed{};
    } catch (const CreateFailed&) {
        if (!Temporary.empty()) ::DeleteFileW(Temporary.c_str());
        throw EFCreateError(CreateError);
    } catch (const WriteFailed&) {
        if (!Temporary.empty()) ::DeleteFileW(Temporary.c_str());
        throw EWriteError("Stream-Write-Fehler");
    }
}
