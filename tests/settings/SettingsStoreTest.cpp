#include "FileBytes.h"
#include "FileCalls.h"
#include "SettingsStore.h"
#include "ProcessIo.h"
#include "UserFolder.h"
#include "RunUnprivileged.h"
#include "SaveResult.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> LinesOf(const std::string& Bytes) {
    TSettingsList L;
    L.SetText(Bytes);
    return L.Lines();
}

}  // namespace

struct LoadCase {
    const char* Name;
    std::string File;
    std::vector<std::string> Lines;
    std::string Saved;
};

TEST(SettingsStore, LoadAndSaveKeepEveryLineAsBytes) {
    using namespace std::string_literals;
    const std::vector<LoadCase> Cases = {
        {"CR LF", "Relais1=A\r\nRelais2=B\r\n", {"Relais1=A", "Relais2=B"}, "Relais1=A\r\nRelais2=B\r\n"},
        {"LF", "a=1\nb=2\n", {"a=1", "b=2"}, "a=1\r\nb=2\r\n"},
        {"CR", "a=1\rb=2\r", {"a=1", "b=2"}, "a=1\r\nb=2\r\n"},
        {"LF CR makes an empty line", "a=1\n\rb=2", {"a=1", "", "b=2"}, "a=1\r\n\r\nb=2\r\n"},
        {"no final terminator", "a=1\r\nb=2", {"a=1", "b=2"}, "a=1\r\nb=2\r\n"},
        // What follows the NUL is kept as it is.
        {"NUL ends the text", "a=1\r\nb=2\0c=3\r\n"s, {"a=1", "b=2"}, "a=1\r\nb=2\r\n\0c=3\r\n"s},
        {"NUL at a line start", "a=1\r\n\0b=2"s, {"a=1"}, "a=1\r\n\0b=2"s},
        {"empty file", "", {}, ""},
        {"blank, comment and lines without =",
         "; comment\r\n\r\n[Section]\r\n  \r\nRelais1=X\r\n",
         {"; comment", "", "[Section]", "  ", "Relais1=X"},
         "; comment\r\n\r\n[Section]\r\n  \r\nRelais1=X\r\n"},
        {"bytes 0x80-0xFF unchanged", "Relais1=L\xfc" "fter\r\nRelais2=K\xc3\xbc" "che\r\n",
         {"Relais1=L\xfc" "fter", "Relais2=K\xc3\xbc" "che"},
         "Relais1=L\xfc" "fter\r\nRelais2=K\xc3\xbc" "che\r\n"},
        {"byte-order mark stays", "\xef\xbb\xbfRelais1=A\r\n", {"Relais1=A"}, "\xef\xbb\xbfRelais1=A\r\n"},
        {"byte-order mark alone", "\xef\xbb\xbf", {}, "\xef\xbb\xbf"},
    };
    for (const LoadCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TempDir Dir;
        const fs::path File = Dir.Path / "Init.txt";
        WriteBytes(File, C.File);
        TSettingsList L;
        L.LoadFile(File.string());
        EXPECT_EQ(L.Lines(), C.Lines);
        L.SaveFile(File.string());
        EXPECT_EQ(ReadBytes(File), C.Saved);
    }
}

TEST(SettingsStore, KeysAreFoundByTheNamePartIgnoringAsciiCase) {
    TSettingsList L;
    L.SetText(
        "\xef\xbb\xbfRelais5=bom\r\n"
        "relais1=first\r\n"
        "RELAIS1=second\r\n"
        "Relais2 =blank in name\r\n"
        "Relais3= blank in value\r\n"
        "Relais4=A=B\r\n"
        "ComPort\r\n"
        "=no name\r\n");
    struct Row { const char* Key; int Index; const char* Value; };
    const Row Rows[] = {
        {"Relais1", 1, "first"},          // the first of two, whatever its case
        {"rElAiS1", 1, "first"},
        {"Relais2", -1, ""},              // "Relais2 " is another name
        {"Relais2 ", 3, "blank in name"},
        {"Relais3", 4, " blank in value"},
        {"Relais4", 5, "A=B"},            // the value runs from the first "="
        {"Relais5", 0, "bom"},            // the byte-order mark is no part of the name
        {"ComPort", -1, ""},              // a line without "=" has no name
        {"", 7, "no name"},
        {"Missing", -1, ""},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Key);
        EXPECT_EQ(L.KeyIndex(R.Key), R.Index);
        EXPECT_EQ(L.ValueOf(R.Key), R.Value);
    }
    // Folding is ASCII only: a Latin-1 letter does not match its other case.
    L.SetText("K\xe4se=1");
    EXPECT_EQ(L.KeyIndex("K\xc4SE"), -1);
    EXPECT_EQ(L.KeyIndex("k\xe4SE"), 0);
}

TEST(SettingsStore, PutValueRewritesInPlaceAppendsAndDeletes) {
    TSettingsList L;
    L.SetText("; my card\r\nrelais1=Old\r\nComPort=2\r\nRelais1=Second\r\nx=y\r\n");

    L.PutValue("Relais1", "Pumpe");  // the first match, with the caller's case
    EXPECT_EQ(L.Lines(), (std::vector<std::string>{"; my card", "Relais1=Pumpe", "ComPort=2",
                                                  "Relais1=Second", "x=y"}));

    L.PutValue("Relais3", "Licht");  // missing keys are appended in first-set order
    L.PutValue("Relais2", "A=B");
    L.PutValue("Relais3", "Licht Keller");
    EXPECT_EQ(L.Lines().back(), "Relais2=A=B");
    EXPECT_EQ(L.Lines()[5], "Relais3=Licht Keller");
    EXPECT_EQ(L.ValueOf("Relais2"), "A=B");

    L.PutValue("Relais1", "");       // deletes the first; the second is found then
    EXPECT_EQ(L.ValueOf("Relais1"), "Second");
    EXPECT_EQ(L.KeyIndex("Relais1"), 2);
    L.PutValue("Relais1", "");
    EXPECT_EQ(L.KeyIndex("Relais1"), -1);
    L.PutValue("Relais1", "");       // nothing left to delete
    L.PutValue("Missing", "");
    EXPECT_EQ(L.Lines(), (std::vector<std::string>{"; my card", "ComPort=2", "x=y",
                                                  "Relais3=Licht Keller", "Relais2=A=B"}));
    EXPECT_EQ(L.Text(), "; my card\r\nComPort=2\r\nx=y\r\nRelais3=Licht Keller\r\nRelais2=A=B\r\n");
}

// Any bytes without a byte-order mark load into lines that save in the
// normal form (every line ends in CR LF, then from the first NUL on the
// bytes as they were) and load back into the same lines.
TEST(SettingsStore, RoundTripOfArbitraryBytes) {
    std::mt19937 Random(20261216);
    const char Alphabet[] = {'a', 'b', '=', ' ', '\r', '\n', '\0', '\xfc', '\xff', 'R'};
    for (int Run = 0; Run < 3000; ++Run) {
        std::string Bytes(Random() % 40, ' ');
        for (char& C : Bytes)
            C = (Random() % 4 == 0) ? char(Random() % 256) : Alphabet[Random() % sizeof Alphabet];
        size_t Mark = 0;
        if (EncodingOfMark(Bytes, Mark) != TFileEncoding::Bytes) continue;
        const std::vector<std::string> Lines = LinesOf(Bytes);
        TSettingsList L;
        L.SetText(Bytes);
        const std::string Saved = L.Text();

        const size_t Nul = Bytes.find('\0');
        std::string Expected;
        for (const std::string& Line : Lines) {
            ASSERT_EQ(Line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
            Expected += Line + "\r\n";
        }
        if (Nul != std::string::npos) Expected += Bytes.substr(Nul);
        ASSERT_EQ(Saved, Expected);
        ASSERT_EQ(LinesOf(Saved), Lines) << "input of " << Bytes.size() << " bytes";

        // The text itself survives: only line ends change.
        auto Strip = [](std::string S) {
            std::erase_if(S, [](char C) { return C == '\r' || C == '\n'; });
            return S;
        };
        ASSERT_EQ(Strip(Saved.substr(0, Saved.find('\0'))), Strip(Bytes.substr(0, Nul)));
    }
}

TEST(SettingsStore, EmptyStoreWritesAnEmptyFile) {
    TempDir Dir;
    const fs::path File = Dir.Path / "Init.txt";
    WriteBytes(File, "Relais1=A\r\n");
    TSettingsList L;
    L.SaveFile(File.string());
    EXPECT_TRUE(fs::exists(File));
    EXPECT_EQ(fs::file_size(File), 0u);
}

TEST(SettingsStore, LoadOfAMissingFileNamesIt) {
    TempDir Dir;
    TSettingsList L;
    L.SetText("keep=1");
    try {
        L.LoadFile((Dir.Path / "Init.txt").string());
        FAIL() << "no error";
    } catch (const EFOpenError& E) {
        EXPECT_EQ(E.Message(), "Datei " + (Dir.Path / "Init.txt").string() + " kann nicht geöffnet werden");
    }
}

TEST(SettingsStore, SaveReplacesTheFileAndKeepsItsPermissions) {
    TempDir Dir;
    const fs::path File = Dir.Path / "Init.txt";
    WriteBytes(File, "Relais1=Old\r\n");
    chmod(File.c_str(), 0640);
    TSettingsList L;
    L.SetText("Relais1=New");
    L.SaveFile(File.string());
    EXPECT_EQ(ReadBytes(File), "Relais1=New\r\n");
    struct stat St {};
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path), fs::directory_iterator()), 1);
}

TEST(SettingsStore, SaveThroughASymbolicLinkReplacesTheFileItNames) {
    TempDir Dir;
    fs::create_directory(Dir.Path / "real");
    const fs::path Target = Dir.Path / "real" / "settings.txt";
    const fs::path Link = Dir.Path / "Init.txt";
    WriteBytes(Target, "Relais1=Old\r\n");
    fs::create_symlink(Target, Link);
    TSettingsList L;
    L.SetText("Relais1=New");
    L.SaveFile(Link.string());
    EXPECT_TRUE(fs::is_symlink(Link));
    EXPECT_EQ(ReadBytes(Target), "Relais1=New\r\n");
}

TEST(SettingsStore, SaveFailuresNameTheFileAndLeaveItWhole) {
    TempDir Dir;
    chmod(Dir.Path.c_str(), 0755);
    const std::string Old = "Relais1=Old\r\nComPort=2\r\n";
    TSettingsList L;
    L.SetText("Relais1=New\r\nComPort=3");

    struct Row {
        const char* Name;
        mode_t DirMode;
        mode_t FileMode;  // 0: no file
        const char* Expected;
        std::string Bytes;
    };
    const Row Rows[] = {
        {"read-only file in a writable directory", 0777, 0444,
         "Datei Init.txt kann nicht erstellt werden", Old},
        {"read-only directory and file", 0555, 0444, "Datei Init.txt kann nicht erstellt werden", Old},
        {"read-only directory, no file", 0555, 0, "Datei Init.txt kann nicht erstellt werden", ""},
        // No temporary file can be made: the file is rewritten in place.
        {"read-only directory, writable file", 0555, 0666, "saved", "Relais1=New\r\nComPort=3\r\n"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        const fs::path Sub = Dir.Path / R.Name;
        fs::create_directory(Sub);
        const fs::path File = Sub / "Init.txt";
        if (R.FileMode) {
            WriteBytes(File, Old);
            chmod(File.c_str(), R.FileMode);
        }
        chmod(Sub.c_str(), R.DirMode);
        const std::string Result = RunUnprivileged([&] {
            if (chdir(Sub.c_str()) != 0) return std::string("chdir failed");
            return SaveResult(L, "Init.txt");
        });
        EXPECT_EQ(Result, R.Expected);
        chmod(Sub.c_str(), 0777);
        EXPECT_EQ(fs::exists(File) ? ReadBytes(File) : "", R.Bytes);
    }
}

TEST(SettingsStore, SaveToADirectoryOrAnEmptyNameFails) {
    TempDir Dir;
    fs::create_directory(Dir.Path / "Init.txt");
    TSettingsList L;
    L.SetText("a=1");
    EXPECT_EQ(SaveResult(L, (Dir.Path / "Init.txt").string()),
              "Datei " + (Dir.Path / "Init.txt").string() + " kann nicht erstellt werden");
    EXPECT_EQ(SaveResult(L, ""), "Datei  kann nicht erstellt werden");
}

// A file size limit makes the write come up short, as a full disk does. The
// limit's signal, SIGXFSZ, ends a process by default: the save must hold it
// back, whatever the program set for it.
TEST(SettingsStore, AShortWriteKeepsTheOldFile) {
    const std::string Old = "Relais1=Old\r\n";
    TSettingsList L;
    for (int I = 0; I < 200; ++I) L.PutValue("Key" + std::to_string(I), std::string(40, 'x'));

    struct Row {
        const char* Name;
        bool IgnoreSignal;
        mode_t DirMode;  // 0555: no temporary file, the file is rewritten in place
    };
    const Row Rows[] = {
        {"SIGXFSZ at its default", false, 0777},
        {"SIGXFSZ ignored", true, 0777},
        {"in place, SIGXFSZ at its default", false, 0555},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path File = Dir.Path / "Init.txt";
        WriteBytes(File, Old);
        chmod(File.c_str(), 0666);
        chmod(Dir.Path.c_str(), R.DirMode);
        const std::string Result = RunUnprivileged([&] {
            signal(SIGXFSZ, R.IgnoreSignal ? SIG_IGN : SIG_DFL);
            rlimit Limit{1024, 1024};
            if (setrlimit(RLIMIT_FSIZE, &Limit) != 0) return std::string("setrlimit failed");
            std::string Error = SaveResult(L, File.string());
            // The held-back signal is not delivered later either.
            sigset_t None;
            sigemptyset(&None);
            sigprocmask(SIG_SETMASK, &None, nullptr);
            return Error;
        });
        EXPECT_EQ(Result, "Stream-Write-Fehler");
        EXPECT_EQ(ReadBytes(File), Old);
        chmod(Dir.Path.c_str(), 0777);
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path), fs::directory_iterator()), 1);
    }
}

namespace {

// Every name in a folder with its type and, for files and links, what it
// holds; does not follow links.
std::map<std::string, std::string> Snapshot(const fs::path& Dir) {
    std::map<std::string, std::string> Names;
    for (const fs::directory_entry& E : fs::directory_iterator(Dir)) {
        const fs::file_status S = fs::symlink_status(E.path());
        std::string What = std::to_string(int(S.type()));
        if (S.type() == fs::file_type::regular) What += ":" + ReadBytes(E.path());
        if (S.type() == fs::file_type::symlink) What += ":" + fs::read_symlink(E.path()).string();
        Names[E.path().filename().string()] = What;
    }
    return Names;
}

// Fails fsync or rename with a chosen errno.
int FailingErrno = 0;
const TFileCalls FailingFsync = {
    SystemFileCalls().Write, SystemFileCalls().PWrite,
    [](int) { errno = FailingErrno; return -1; }, SystemFileCalls().Rename, SystemFileCalls().OpenAt};
const TFileCalls FailingRename = {
    SystemFileCalls().Write, SystemFileCalls().PWrite, SystemFileCalls().Fsync,
    [](int, const char*, int, const char*) { errno = FailingErrno; return -1; }, SystemFileCalls().OpenAt};

}  // namespace

// A save writes regular files only. Whatever else the name stands for, or
// leads to through links, nothing is written anywhere and every name in the
// folder stays as it was.
TEST(SettingsStore, SaveRefusesWhatIsNoRegularFile) {
    const bool Root = geteuid() == 0;
    struct Row {
        const char* Name;
        std::function<void(const fs::path& Dir)> Make;  // makes Dir/Init.txt
        bool NeedsRoot = false;
    };
    auto Link = [](const fs::path& To, const fs::path& Name) { fs::create_symlink(To, Name); };
    // The node of the null device, made in the temporary folder; even a
    // wrong write could not harm anything through it.
    auto Device = [](const fs::path& P) {
        ASSERT_EQ(mknod(P.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    };
    const Row Rows[] = {
        {"a FIFO", [](const fs::path& D) { mkfifo((D / "Init.txt").c_str(), 0666); }},
        {"a link to a FIFO",
         [&](const fs::path& D) {
             mkfifo((D / "fifo").c_str(), 0666);
             Link(D / "fifo", D / "Init.txt");
         }},
        {"a character device", [&](const fs::path& D) { Device(D / "Init.txt"); }, true},
        {"a link to a character device",
         [&](const fs::path& D) {
             Device(D / "null");
             Link("null", D / "Init.txt");
         },
         true},
        {"two links to a character device",
         [&](const fs::path& D) {
             Device(D / "null");
             Link(D / "null", D / "middle");
             Link("middle", D / "Init.txt");
         },
         true},
        {"a link to a directory",
         [&](const fs::path& D) {
             fs::create_directory(D / "sub");
             Link("sub", D / "Init.txt");
         }},
        {"a link to itself", [&](const fs::path& D) { Link("Init.txt", D / "Init.txt"); }},
        {"a link loop",
         [&](const fs::path& D) {
             Link("b", D / "Init.txt");
             Link("Init.txt", D / "b");
         }},
        // Its target is not created: it might name a device that is only
        // unplugged, and the link's owner sees why the save failed.
        {"a dangling link", [&](const fs::path& D) { Link(D / "gone.txt", D / "Init.txt"); }},
        {"a link through a missing folder", [&](const fs::path& D) { Link("no/Init.txt", D / "Init.txt"); }},
    };
    TSettingsList L;
    L.SetText("Relais1=New");
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        if (R.NeedsRoot && !Root) continue;
        TempDir Dir;
        R.Make(Dir.Path);
        const auto Before = Snapshot(Dir.Path);
        const fs::path File = Dir.Path / "Init.txt";
        EXPECT_EQ(SaveResult(L, File.string()), "Datei " + File.string() + " kann nicht erstellt werden");
        EXPECT_EQ(Snapshot(Dir.Path), Before);
        struct stat St {};
        if (R.NeedsRoot) {
            ASSERT_EQ(stat(File.c_str(), &St), 0);
            EXPECT_TRUE(S_ISCHR(St.st_mode));
        }
    }
}

TEST(SettingsStore, SaveFollowsAChainOfLinksToARegularFile) {
    TempDir Dir;
    fs::create_directory(Dir.Path / "real");
    WriteBytes(Dir.Path / "real" / "settings.txt", "Relais1=Old\r\n");
    fs::create_symlink("real/settings.txt", Dir.Path / "middle");  // relative to the link's folder
    fs::create_symlink(Dir.Path / "middle", Dir.Path / "Init.txt");
    TSettingsList L;
    L.SetText("Relais1=New");
    L.SaveFile((Dir.Path / "Init.txt").string());
    EXPECT_EQ(ReadBytes(Dir.Path / "real" / "settings.txt"), "Relais1=New\r\n");
    EXPECT_TRUE(fs::is_symlink(Dir.Path / "middle"));
    EXPECT_TRUE(fs::is_symlink(Dir.Path / "Init.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path / "real"), fs::directory_iterator()), 1);
}

// Root saving in a user's folder must not leave a file the user can no
// longer save.
TEST(SettingsStore, SaveKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: giving a file to another user (nobody) takes chown";
    const passwd* Nobody = getpwnam("nobody");
    const uid_t Uid = Nobody ? Nobody->pw_uid : 65534;
    const gid_t Gid = Nobody ? Nobody->pw_gid : 65534;
    TempDir Dir;
    const fs::path File = Dir.Path / "Init.txt";
    WriteBytes(File, "Relais1=Old\r\n");
    ASSERT_EQ(chown(File.c_str(), Uid, Gid), 0);
    ASSERT_EQ(chmod(File.c_str(), 02640), 0);
    TSettingsList L;
    L.SetText("Relais1=New");
    L.SaveFile(File.string());
    struct stat St {};
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, Uid);
    EXPECT_EQ(St.st_gid, Gid);
    EXPECT_EQ(St.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadBytes(File), "Relais1=New\r\n");
    // ... and the user saves it again.
    chmod(Dir.Path.c_str(), 0777);
    chmod(File.c_str(), 0640);
    L.SetText("Relais1=Mine");
    EXPECT_EQ(RunUnprivileged([&] { return SaveResult(L, File.string()); }), "saved");
    EXPECT_EQ(ReadBytes(File), "Relais1=Mine\r\n");
}

TEST(SettingsStore, ANewFileTakesTheUmask) {
    TempDir Dir;
    const fs::path File = Dir.Path / "Init.txt";
    const mode_t OldMask = umask(027);
    TSettingsList L;
    L.SetText("a=1");
    L.SaveFile(File.string());
    umask(OldMask);
    struct stat St {};
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0640u);
}

// Failures a real disk shows rarely: the flush to disk (EIO, ENOSPC on a
// delayed allocation) and the rename.
TEST(SettingsStore, AFailedFlushOrRenameKeepsTheOldFile) {
    struct Row {
        const char* Name;
        const TFileCalls* Calls;
        int Errno;
        const char* Expected;
    };
    const Row Rows[] = {
        {"fsync EIO", &FailingFsync, EIO, "Stream-Write-Fehler"},
        {"fsync ENOSPC", &FailingFsync, ENOSPC, "Stream-Write-Fehler"},
        {"rename EBUSY", &FailingRename, EBUSY, "Datei Init.txt kann nicht erstellt werden"},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        WriteBytes(Dir.Path / "Init.txt", "Relais1=Old\r\n");
        const fs::path Here = fs::current_path();
        fs::current_path(Dir.Path);
        TSettingsList L;
        L.SetText("Relais1=New");
        FailingErrno = R.Errno;
        SetFileCalls(R.Calls);
        const std::string Result = SaveResult(L, "Init.txt");
        SetFileCalls(nullptr);
        fs::current_path(Here);
        EXPECT_EQ(Result, R.Expected);
        EXPECT_EQ(ReadBytes(Dir.Path / "Init.txt"), "Relais1=Old\r\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path), fs::directory_iterator()), 1);
    }
}

namespace {

}  // namespace

// The text ends at the first NUL, and the load reads no further than the
// chunk holding it: a sparse file of 4 GiB of zeros behind the text costs
// one chunk, not 4 GiB of memory.
TEST(SettingsStore, LoadStopsReadingAtTheFirstNul) {
    using namespace std::string_literals;
    constexpr off_t Huge = off_t(4) << 30;
    constexpr size_t Chunk = 64 * 1024;
    const std::string LongLine = "Relais1=" + std::string(3 * Chunk, 'x');
    struct Row {
        const char* Name;
        std::string Text;  // at the start of the file; zeros up to Huge follow
        std::vector<std::string> Lines;
    };
    const Row Rows[] = {
        {"zeros only", "", {}},
        {"a line, then zeros", "Relais1=A\r\nComPort=2", {"Relais1=A", "ComPort=2"}},
        {"a NUL, then more text", "a=1\r\n\0b=2\r\n"s, {"a=1"}},
        {"text over several chunks", LongLine + "\r\nb=2\r\n", {LongLine, "b=2"}},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path File = Dir.Path / "Init.txt";
        WriteBytes(File, R.Text);
        ASSERT_EQ(truncate(File.c_str(), Huge), 0) << strerror(errno);
        TSettingsList L;
        L.SetText("old=1");
        const size_t ReadBefore = BytesRead();
        L.LoadFile(File.string());
        const size_t Read = BytesRead() - ReadBefore;
        EXPECT_EQ(L.Lines(), R.Lines);
        EXPECT_LE(Read, R.Text.size() + 2 * Chunk);  // reading /proc/self/io counts too
    }
}

// Line ends split across the load's chunks read as in one piece.
TEST(SettingsStore, LoadSplitsLinesAcrossChunks) {
    constexpr size_t Chunk = 64 * 1024;
    for (const std::string End : {"\r\n", "\n\r", "\r", "\n"}) {
        for (size_t Before : {Chunk - 2, Chunk - 1, Chunk}) {
            SCOPED_TRACE(::testing::Message() << int(End[0]) << " after " << Before);
            const std::string Bytes = std::string(Before, 'a') + End + "b=1" + End + End;
            TempDir Dir;
            WriteBytes(Dir.Path / "Init.txt", Bytes);
            TSettingsList L;
            L.LoadFile((Dir.Path / "Init.txt").string());
            EXPECT_EQ(L.Lines(), LinesOf(Bytes));
        }
    }
}

TEST(SettingsStore, FileReadable) {
    TempDir Dir;
    chmod(Dir.Path.c_str(), 0755);
    const fs::path File = Dir.Path / "Init.txt";
    WriteBytes(File, "a=1");
    const fs::path Secret = Dir.Path / "secret.txt";
    WriteBytes(Secret, "a=1");
    chmod(Secret.c_str(), 0200);
    const fs::path Fifo = Dir.Path / "fifo";
    mkfifo(Fifo.c_str(), 0666);
    fs::create_symlink(File, Dir.Path / "link");
    fs::create_symlink(Dir.Path / "gone", Dir.Path / "dangling");

    struct Row { std::string Name; bool Readable; };
    const Row Rows[] = {
        {File.string(), true},
        {(Dir.Path / "link").string(), true},
        {(Dir.Path / "missing.txt").string(), false},
        {(Dir.Path / "dangling").string(), false},
        {Dir.Path.string(), false},          // a directory
        {Fifo.string(), false},              // not a plain file, and must not hang
        {"", false},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        EXPECT_EQ(FileReadable(R.Name), R.Readable);
    }
    // Permissions only bind an unprivileged user.
    EXPECT_EQ(RunUnprivileged([&] { return std::string(FileReadable(Secret.string()) ? "yes" : "no"); }), "no");
    EXPECT_EQ(RunUnprivileged([&] { return std::string(FileReadable(File.string()) ? "yes" : "no"); }), "yes");
}

TEST(UserFolder, FollowsXdgConfigHomeThenHome) {
    const struct {
        const char* ConfigHome;
        const char* Home;
        const char* Expected;
    } Rows[] = {
        {"/x/cfg", "/home/u", "/x/cfg/rs232-relais"},
        {nullptr, "/home/u", "/home/u/.config/rs232-relais"},
        {"", "/home/u", "/home/u/.config/rs232-relais"},
        {"relative", "/home/u", "/home/u/.config/rs232-relais"},
        {nullptr, nullptr, ""},
    };
    const std::string SavedHome = getenv("HOME") ? getenv("HOME") : "";
    for (const auto& Row : Rows) {
        if (Row.ConfigHome) setenv("XDG_CONFIG_HOME", Row.ConfigHome, 1); else unsetenv("XDG_CONFIG_HOME");
        if (Row.Home) setenv("HOME", Row.Home, 1); else unsetenv("HOME");
        EXPECT_EQ(UserSettingsFolder(), Row.Expected) << (Row.ConfigHome ? Row.ConfigHome : "(unset)");
    }
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", SavedHome.c_str(), 1);
}
