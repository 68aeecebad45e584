// The settings save on Windows in a temporary folder: the new bytes whole or
// the old ones untouched, no temporary file left behind, names that are no
// file refused; and what COMn= lines and the environment map a port to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Exceptions.h"
#include "FileCalls.h"
#include "PortMapping.h"
#include "SettingsStore.h"

#include <windows.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so CR LF pairs come back exactly as stored; a file that
// cannot be opened gives an empty string.
std::string Read(const fs::path& File) {
    std::ifstream In(File, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Writes in binary mode, so no newline translation touches the bytes, and replaces whatever the
// file held before.
void Write(const fs::path& File, const std::string& Bytes) {
    std::ofstream Out(File, std::ios::binary);
    Out << Bytes;
}

// Each test gets its own folder under the temporary directory, named by process id and test name,
// so no two tests share a folder.
class Win32Save : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() /
              ("relais-save-" + std::to_string(::GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run with the same process id and test name left there.
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        File = Dir / "Init.txt";
    }
    // Puts the system file calls back first. It also restores the write permission that one test
    // takes away, before the folder is removed; errors are ignored so cleanup cannot fail a test.
    void TearDown() override {
        SetFileCalls(nullptr);
        std::error_code Ignored;
        fs::permissions(File, fs::perms::owner_write, fs::perm_options::add, Ignored);
        fs::remove_all(Dir, Ignored);
    }
    // The folder holds only the file itself: no temporary file is left.
    void ExpectOnlyTheFile() const {
        // An empty folder passes as well, since only entries that exist are checked.
        for (const auto& Entry : fs::directory_iterator(Dir))
            EXPECT_EQ(Entry.path().filename(), "Init.txt") << Entry.path().string();
    }
    // Builds a settings list from text; the tests then save it with SaveFile.
    TSettingsList Settings(const std::string& Text) const {
        TSettingsList S;
        S.SetText(Text);
        return S;
    }
    fs::path Dir, File;
};

TEST_F(Win32Save, SavesANewFileAndReplacesAnOldOneByteForByte) {
    Settings("ComPort=2\r\nCOM2=COM7\r\n").SaveFile(File.string());
    EXPECT_EQ(Read(File), "ComPort=2\r\nCOM2=COM7\r\n");
    // A second save replaces the file whole: the 11 new bytes leave nothing of the 22 old ones
    // behind.
    Settings("ComPort=3\r\n").SaveFile(File.string());
    EXPECT_EQ(Read(File), "ComPort=3\r\n");
    // Reading the file back checks that the saved bytes parse to the value written.
    TSettingsList Loaded;
    Loaded.LoadFile(File.string());
    EXPECT_EQ(Loaded.ValueOf("ComPort"), "3");
    ExpectOnlyTheFile();
}

TEST_F(Win32Save, ALeftoverOfACrashIsReplacedNotPiledUp) {
    // Plants a file named .Init.txt.tmp, as an interrupted save would leave it; afterwards only
    // Init.txt may remain.
    Write(Dir / ".Init.txt.tmp", "half");
    Settings("ComPort=1\r\n").SaveFile(File.string());
    EXPECT_EQ(Read(File), "ComPort=1\r\n");
    ExpectOnlyTheFile();
}

// One way a file step can fail: Break swaps one member of a copy of the system calls, and
// WriteError picks the exception the save must throw.
struct FailingCall {
    const char* Name;
    std::function<void(TFileCalls&)> Break;
    bool WriteError;  // EWriteError "Stream-Write-Fehler", else EFCreateError
};

TEST_F(Win32Save, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
    static const FailingCall Cases[] = {
        {"short write",
         [](TFileCalls& C) {
             // Reports zero bytes written and sets disk-full as the last error.
             C.Write = [](void*, const void*, unsigned long, unsigned long* Written) -> int {
                 *Written = 0;
                 ::SetLastError(ERROR_DISK_FULL);
                 return 0;
             };
         },
         true},
        {"flush", [](TFileCalls& C) { C.Flush = [](void*) -> int { return 0; }; }, true},
        {"replace", [](TFileCalls& C) { C.Replace = [](const wchar_t*, const wchar_t*) -> int { return 0; }; }, false},
        {"no temporary file",
         [](TFileCalls& C) {
             // No temporary file can be made: sets access denied as the last error and returns
             // null.
             C.CreateNew = [](const wchar_t*) -> void* {
                 ::SetLastError(ERROR_ACCESS_DENIED);
                 return nullptr;
             };
         },
         false},
    };
    // Each case starts from the same old file, so the check afterwards shows that the failed save
    // left those bytes alone.
    for (const FailingCall& Case : Cases) {
        Write(File, "ComPort=4\r\n");
        // Only one call is replaced, so the steps before it really run on disk.
        TFileCalls Calls = SystemFileCalls();
        Case.Break(Calls);
        // TearDown also resets the calls if a case ends the test early.
        SetFileCalls(&Calls);
        try {
            Settings("ComPort=1\r\n").SaveFile(File.string());
            ADD_FAILURE() << Case.Name << ": saved";
        } catch (const EWriteError& E) {
            EXPECT_TRUE(Case.WriteError) << Case.Name;
            EXPECT_EQ(E.Message(), "Stream-Write-Fehler");
        } catch (const EFCreateError& E) {
            EXPECT_FALSE(Case.WriteError) << Case.Name;
            // The create error names the target file, not a temporary one, even when only the
            // replace step failed.
            EXPECT_EQ(E.Message(), "Datei " + File.string() + " kann nicht erstellt werden");
        }
        SetFileCalls(nullptr);
        EXPECT_EQ(Read(File), "ComPort=4\r\n") << Case.Name;
        ExpectOnlyTheFile();
    }
}

TEST_F(Win32Save, NamesThatAreNoFileAreRefusedAndNothingIsWritten) {
    Write(File, "ComPort=4\r\n");
    fs::create_directory(Dir / "Folder");
    // COM1 and NUL are device names on Windows, Folder is a directory, the empty name is no file,
    // and the last path's parent folder does not exist.
    for (const std::string& Name : {(Dir / "COM1").string(), (Dir / "NUL").string(), (Dir / "Folder").string(),
                                    std::string(), (Dir / "missing" / "Init.txt").string()}) {
        EXPECT_THROW(Settings("ComPort=1\r\n").SaveFile(Name), EFCreateError) << Name;
    }
    // With its write permission removed, the existing file cannot be replaced, so its old bytes
    // must stay.
    fs::permissions(File, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_THROW(Settings("ComPort=1\r\n").SaveFile(File.string()), EFCreateError);
    EXPECT_EQ(Read(File), "ComPort=4\r\n");
    // The refused device name left nothing readable at that path, while the real file is still
    // there.
    EXPECT_FALSE(FileReadable((Dir / "COM1").string()));
    EXPECT_TRUE(FileReadable(File.string()));
}

struct MappingCase {
    const char* Name;
    const char* Environment;  // COM2, or null for none
    const char* Line;         // the COM2= line of Init.txt, or null
    std::string Device;
    TMappingSource Source;
};

// Each case sets the COM2 variable and at most one COM2= line, then resolves port 2 against the
// folder C:\Daten.
TEST(Win32PortMapping, ComNamesAreDevicesAndPathsAreRelativeToInitTxt) {
    const MappingCase Cases[] = {
        {"default", nullptr, nullptr, "\\\\.\\COM2", TMappingSource::Default},
        {"another COM name", nullptr, "COM2=COM7", "\\\\.\\COM7", TMappingSource::SettingsFile},
        {"COM name in any case", nullptr, "COM2=com12", "\\\\.\\com12", TMappingSource::SettingsFile},
        {"a device path as it is", nullptr, "COM2=\\\\.\\CNCA0", "\\\\.\\CNCA0", TMappingSource::SettingsFile},
        {"relative to the folder", nullptr, "COM2=ports\\card", "C:\\Daten\\ports\\card", TMappingSource::SettingsFile},
        {"the environment first", "COM9", "COM2=COM7", "\\\\.\\COM9", TMappingSource::Environment},
        {"no COM name beyond 255", nullptr, "COM2=COM256", "C:\\Daten\\COM256", TMappingSource::SettingsFile},
    };
    for (const MappingCase& C : Cases) {
        // An empty value means none: _putenv_s with an empty value removes the variable.
        _putenv_s("COM2", C.Environment ? C.Environment : "");
        TSettingsList Settings;
        Settings.SetText(C.Line ? std::string(C.Line) + "\r\n" : std::string());
        // A relative value is joined to the folder, so ports\card gives C:\Daten\ports\card;
        // COM256 is past the COM names and is joined the same way.
        const TPortMapping Port = ResolvePort(2, &Settings, "C:\\Daten");
        EXPECT_EQ(Port.Device, C.Device) << C.Name;
        EXPECT_EQ(Port.Source, C.Source) << C.Name;
    }
    // Removed again so the variable does not leak into later tests in the process.
    _putenv_s("COM2", "");
}

}  // namespace
