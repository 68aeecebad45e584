// What a save and a load may touch: root in a user's folder writes and reads
// no more than that user could, nothing on the kernel's file systems, no
// temporary files left by a crash, no huge file held in memory, no FIFO
// opened for a settings file.
#include "FileBytes.h"
#include "FileCalls.h"
#include "RunUnprivileged.h"
#include "SaveResult.h"
#include "SettingsStore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs Body in a child process as the same user; the text it gives, or what
// ended it. A child that has not ended after the bound is killed: a hang
// shows as "killed 9" instead of stopping the suite.
std::string RunInChild(const std::function<std::string()>& Body, int BoundSeconds = 30) {
    int Status = 0;
    std::string Out = RunChildProcess(Body, false, unsigned(BoundSeconds), &Status);
    if (WIFSIGNALED(Status)) Out += "killed " + std::to_string(WTERMSIG(Status));
    return Out;
}

struct TAccount {
    uid_t Uid;
    gid_t Gid;
};

TAccount Nobody() {
    const passwd* P = getpwnam("nobody");
    return P ? TAccount{P->pw_uid, P->pw_gid} : TAccount{65534, 65534};
}

// Every name under Dir with its type, owner, mode and what it holds; links
// are not followed.
std::map<std::string, std::string> Tree(const fs::path& Dir) {
    std::map<std::string, std::string> Names;
    for (const fs::directory_entry& E : fs::recursive_directory_iterator(Dir)) {
        struct stat St {};
        lstat(E.path().c_str(), &St);
        std::ostringstream What;
        What << std::oct << St.st_mode << std::dec << " " << St.st_uid << ":" << St.st_gid << " " << St.st_ino;
        if (S_ISREG(St.st_mode)) What << " " << ReadBytes(E.path());
        if (S_ISLNK(St.st_mode)) What << " -> " << fs::read_symlink(E.path()).string();
        Names[E.path().string()] = What.str();
    }
    return Names;
}

}  // namespace

// A user's folder, and root saving in it. The user may have planted links
// to files that they could not write themselves: root must not write
// through them (the save is refused and nothing changes anywhere), while
// the user's own files save as before, keeping owner, group and mode.
TEST(FileSafety, RootSavesInAUsersFolderNoMoreThanTheUserCould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only root saves in a folder of another user (nobody)";
    const TAccount User = Nobody();
    struct Row {
        const char* Name;
        std::function<void(const fs::path& Top, const fs::path& Home)> Make;  // Home/Init.txt
        bool Saved;
        const char* Written;  // the file that holds the new text when saved, under Top
        bool Readable = false;  // by the user, and so by root's load
    };
    auto UserLink = [&](const fs::path& To, const fs::path& Name) {
        fs::create_symlink(To, Name);
        ASSERT_EQ(lchown(Name.c_str(), User.Uid, User.Gid), 0);
    };
    auto File = [](const fs::path& P, uid_t Uid, gid_t Gid, mode_t Mode) {
        WriteBytes(P, "Relais1=Old\r\n");
        ASSERT_EQ(chown(P.c_str(), Uid, Gid), 0);
        ASSERT_EQ(chmod(P.c_str(), Mode), 0);
    };
    const Row Rows[] = {
        {"link to a root-only file in root's folder",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "secret", 0, 0, 0600);
             UserLink(Top / "root" / "secret", Home / "Init.txt");
         },
         false, nullptr},
        {"link to a file in a folder the user cannot enter",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "closed" / "secret", 0, 0, 0666);
             UserLink(Top / "closed" / "secret", Home / "Init.txt");
         },
         false, nullptr},
        {"chain of links to a root-only file",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "secret", 0, 0, 0644);
             UserLink("../root/secret", Home / "middle");
             UserLink("middle", Home / "Init.txt");
         },
         false, nullptr, true},
        {"link through a linked folder to a root-only file",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "secret", 0, 0, 0600);
             UserLink(Top / "root", Home / "dir");
             UserLink("dir/secret", Home / "Init.txt");
         },
         false, nullptr},
        {"link to a root-only file in the user's own folder",
         [&](const fs::path&, const fs::path& Home) {
             File(Home / "secret", 0, 0, 0600);
             UserLink("secret", Home / "Init.txt");
         },
         false, nullptr},
        {"the user's own file",
         [&](const fs::path&, const fs::path& Home) { File(Home / "Init.txt", User.Uid, User.Gid, 0640); }, true,
         "home/Init.txt"},
        {"link to the user's own file in a sub-folder",
         [&](const fs::path&, const fs::path& Home) {
             fs::create_directory(Home / "sub");
             ASSERT_EQ(chown((Home / "sub").c_str(), User.Uid, User.Gid), 0);
             File(Home / "sub" / "mine", User.Uid, User.Gid, 0604);
             UserLink("sub/mine", Home / "Init.txt");
         },
         true, "home/sub/mine"},
        // Group bits count with the user's own groups only.
        {"link to a root file writable by another group",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "group", 0, 0, 0660);
             UserLink(Top / "root" / "group", Home / "Init.txt");
         },
         false, nullptr},
        {"link to a root file writable by the user's group",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "group", 0, User.Gid, 0660);
             UserLink(Top / "root" / "group", Home / "Init.txt");
         },
         true, "root/group"},
        // The user may write that file, but not replace it: it is rewritten
        // in place and stays root's.
        {"link to a file anyone may write in root's folder",
         [&](const fs::path& Top, const fs::path& Home) {
             File(Top / "root" / "shared", 0, 0, 0666);
             UserLink(Top / "root" / "shared", Home / "Init.txt");
         },
         true, "root/shared"},
    };
    TSettingsList L;
    L.SetText("Relais1=New");
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path Top = Dir.Path;
        chmod(Top.c_str(), 0755);
        const fs::path Home = Top / "home";
        fs::create_directory(Home);
        ASSERT_EQ(chown(Home.c_str(), User.Uid, User.Gid), 0);
        chmod(Home.c_str(), 0755);
        fs::create_directory(Top / "root");
        chmod((Top / "root").c_str(), 0755);
        fs::create_directory(Top / "closed");
        R.Make(Top, Home);
        chmod((Top / "closed").c_str(), 0700);
        auto Before = Tree(Top);
        const std::string Init = (Home / "Init.txt").string();
        if (!R.Saved) {
            EXPECT_EQ(SaveResult(L, Init), "Datei " + Init + " kann nicht erstellt werden");
            EXPECT_EQ(Tree(Top), Before);
            // The load follows the same rule: root does not read it either.
            TSettingsList Loaded;
            EXPECT_EQ(Loaded.LoadIfReadable(Init), R.Readable);
            continue;
        }
        struct stat Old {};
        ASSERT_EQ(stat(Init.c_str(), &Old), 0);
        EXPECT_EQ(SaveResult(L, Init), "saved");
        EXPECT_EQ(ReadBytes(Top / R.Written), "Relais1=New\r\n");
        struct stat New {};
        ASSERT_EQ(stat(Init.c_str(), &New), 0);
        EXPECT_EQ(New.st_uid, Old.st_uid);
        EXPECT_EQ(New.st_gid, Old.st_gid);
        EXPECT_EQ(New.st_mode, Old.st_mode);
        // Nothing else changed.
        auto After = Tree(Top);
        Before.erase((Top / R.Written).string());
        After.erase((Top / R.Written).string());
        EXPECT_EQ(After, Before);
        TSettingsList Loaded;
        EXPECT_TRUE(Loaded.LoadIfReadable(Init));
    }
}

// A file root creates in a user's folder is the user's, so that root and the
// user can both save it again later.
TEST(FileSafety, AFileRootCreatesInAUsersFolderIsTheUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only root creates a file in a folder of another user (nobody)";
    const TAccount User = Nobody();
    TempDir Dir;
    chmod(Dir.Path.c_str(), 0755);
    ASSERT_EQ(chown(Dir.Path.c_str(), User.Uid, User.Gid), 0);
    const fs::path Init = Dir.Path / "Init.txt";
    TSettingsList L;
    L.SetText("Relais1=Root");
    EXPECT_EQ(SaveResult(L, Init.string()), "saved");
    struct stat St {};
    ASSERT_EQ(stat(Init.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, User.Uid);
    EXPECT_EQ(St.st_gid, User.Gid);
    L.SetText("Relais1=Again");
    EXPECT_EQ(SaveResult(L, Init.string()), "saved");
    L.SetText("Relais1=User");
    EXPECT_EQ(RunUnprivileged([&] { return SaveResult(L, Init.string()); }), "saved");
    EXPECT_EQ(ReadBytes(Init), "Relais1=User\r\n");
}

namespace {

int DenyingNewFiles(int Dir, const char* Name, int Flags, mode_t Mode) {
    if (Flags & (O_CREAT | O_TMPFILE)) {
        errno = EACCES;
        return -1;
    }
    return SystemFileCalls().OpenAt(Dir, Name, Flags, Mode);
}

// A folder that takes no new file, as sysfs's folders do (EACCES): the save
// would take the in-place path.
const TFileCalls NoNewFiles = {SystemFileCalls().Write, SystemFileCalls().PWrite, SystemFileCalls().Fsync,
                               SystemFileCalls().Rename, DenyingNewFiles};

}  // namespace

// A link to a kernel attribute: /proc/self/comm is a regular file its
// process may write, and neither the folder nor the file are refused by
// permissions. The save must not write it, also where the folder takes no
// new file; the load must not read it.
TEST(FileSafety, NothingIsWrittenOrReadOnKernelFileSystems) {
    TempDir Dir;
    const fs::path Init = Dir.Path / "Init.txt";
    fs::create_symlink("/proc/self/comm", Init);
    for (const bool InPlace : {false, true}) {
        SCOPED_TRACE(InPlace ? "in place" : "by rename");
        const std::string Result = RunInChild([&] {
            prctl(PR_SET_NAME, "before-save");
            TSettingsList L;
            L.SetText("Relais1=New");
            if (InPlace) SetFileCalls(&NoNewFiles);
            const std::string Saved = SaveResult(L, Init.string());
            SetFileCalls(nullptr);
            const bool Loaded = L.LoadIfReadable(Init.string());
            char Name[32] = {};
            prctl(PR_GET_NAME, Name);
            return Saved + "|" + Name + "|" + (Loaded ? "loaded" : "not loaded");
        });
        EXPECT_EQ(Result, "Datei " + Init.string() + " kann nicht erstellt werden|before-save|not loaded");
    }
    if (fs::exists("/sys/kernel")) {
        fs::remove(Init);
        fs::create_symlink("/sys/kernel/uevent_seqnum", Init);
        EXPECT_FALSE(FileReadable(Init.string()));
    }
}

namespace {

// Ends the process where a crash would: at the flush of the temporary file
// or at the rename; optionally without unnamed temporary files.
enum class TCrashAt { Flush, Rename };
TCrashAt CrashAt = TCrashAt::Flush;
bool NoUnnamedFiles = false;

int OpenWithoutTmpfile(int Dir, const char* Name, int Flags, mode_t Mode) {
    if (NoUnnamedFiles && (Flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return SystemFileCalls().OpenAt(Dir, Name, Flags, Mode);
}

const TFileCalls Crashing = {
    SystemFileCalls().Write, SystemFileCalls().PWrite,
    [](int Fd) {
        if (CrashAt == TCrashAt::Flush) raise(SIGKILL);
        return SystemFileCalls().Fsync(Fd);
    },
    [](int FromDir, const char* From, int ToDir, const char* To) {
        if (CrashAt == TCrashAt::Rename) raise(SIGKILL);
        return SystemFileCalls().Rename(FromDir, From, ToDir, To);
    },
    OpenWithoutTmpfile};

const TFileCalls Plain = {SystemFileCalls().Write, SystemFileCalls().PWrite, SystemFileCalls().Fsync,
                          SystemFileCalls().Rename, OpenWithoutTmpfile};

std::vector<std::string> Names(const fs::path& Dir) {
    std::vector<std::string> Result;
    for (const fs::directory_entry& E : fs::directory_iterator(Dir)) Result.push_back(E.path().filename());
    std::sort(Result.begin(), Result.end());
    return Result;
}

}  // namespace

// A save killed half-way leaves the old file whole and at most one stray
// name, the same each time; the next save leaves nothing but Init.txt.
TEST(FileSafety, ACrashDuringASaveLeavesNoTemporaryFilesToPileUp) {
    struct Row {
        const char* Name;
        TCrashAt At;
        bool NoUnnamed;
        std::vector<std::string> AfterCrashes;
    };
    const Row Rows[] = {
        {"killed at the flush", TCrashAt::Flush, false, {"Init.txt"}},
        {"killed at the rename", TCrashAt::Rename, false, {".Init.txt.tmp", "Init.txt"}},
        {"killed at the flush, no unnamed files", TCrashAt::Flush, true, {".Init.txt.tmp", "Init.txt"}},
        {"killed at the rename, no unnamed files", TCrashAt::Rename, true, {".Init.txt.tmp", "Init.txt"}},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        WriteBytes(Init, "Relais1=Old\r\n");
        TSettingsList L;
        L.SetText("Relais1=New");
        CrashAt = R.At;
        NoUnnamedFiles = R.NoUnnamed;
        for (int Crash = 0; Crash < 3; ++Crash) {
            EXPECT_EQ(RunInChild([&] {
                          SetFileCalls(&Crashing);
                          return SaveResult(L, Init.string());
                      }),
                      "killed 9");
        }
        EXPECT_EQ(ReadBytes(Init), "Relais1=Old\r\n");
        EXPECT_EQ(Names(Dir.Path), R.AfterCrashes);
        SetFileCalls(&Plain);
        EXPECT_EQ(SaveResult(L, Init.string()), "saved");
        SetFileCalls(nullptr);
        EXPECT_EQ(ReadBytes(Init), "Relais1=New\r\n");
        EXPECT_EQ(Names(Dir.Path), std::vector<std::string>{"Init.txt"});
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif
#else
constexpr bool UnderAddressSanitizer = false;
#endif

// Where the folder takes no new file, the old bytes are kept in memory to
// be put back if the write fails: a file beyond 16 MiB is refused whole
// instead of being read into memory (a 3 GiB one used to end the program).
TEST(FileSafety, AnInPlaceSaveRefusesAHugeFileAndKeepsIt) {
    struct Row {
        const char* Name;
        off_t Size;
        const char* Expected;
    };
    const Row Rows[] = {
        {"3 GiB", off_t(3) << 30, "Datei Init.txt kann nicht erstellt werden"},
        {"16 MiB and a byte", (off_t(16) << 20) + 1, "Datei Init.txt kann nicht erstellt werden"},
        {"16 MiB", off_t(16) << 20, "saved"},
    };
    TSettingsList L;
    L.SetText("Relais1=New");
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        TempDir Dir;
        const fs::path Init = Dir.Path / "Init.txt";
        WriteBytes(Init, "Relais1=Old\r\n");
        ASSERT_EQ(truncate(Init.c_str(), R.Size), 0) << strerror(errno);
        chmod(Init.c_str(), 0666);
        chmod(Dir.Path.c_str(), 0555);
        const std::string Result = RunUnprivileged([&] {
            // A sanitizer reserves terabytes of address space up front: the
            // limit would stop it, not the save.
            if (!UnderAddressSanitizer) {
                rlimit Limit{off_t(2) << 30, off_t(2) << 30};
                if (setrlimit(RLIMIT_AS, &Limit) != 0) return std::string("setrlimit failed");
            }
            if (chdir(Dir.Path.c_str()) != 0) return std::string("chdir failed");
            return SaveResult(L, "Init.txt");
        });
        chmod(Dir.Path.c_str(), 0755);
        EXPECT_EQ(Result, R.Expected);
        if (Result == "saved") {
            EXPECT_EQ(ReadBytes(Init), "Relais1=New\r\n");
        } else {
            EXPECT_EQ(fs::file_size(Init), uintmax_t(R.Size));
            std::ifstream In(Init, std::ios::binary);
            std::string Start(13, '\0');
            In.read(Start.data(), 13);
            EXPECT_EQ(Start, "Relais1=Old\r\n");
        }
    }
}

// The load opens the file once, non-blocking, and takes only a regular
// file: a FIFO (also one swapped in after a check) must not hang it.
TEST(FileSafety, LoadTakesOnlyARegularFileAndNeverWaits) {
    const bool Root = geteuid() == 0;
    struct Row {
        const char* Name;
        std::function<void(const fs::path& Dir)> Make;  // makes Dir/Init.txt
        bool NeedsRoot = false;
    };
    const Row Rows[] = {
        {"a FIFO", [](const fs::path& D) { mkfifo((D / "Init.txt").c_str(), 0666); }},
        {"a link to a FIFO",
         [](const fs::path& D) {
             mkfifo((D / "fifo").c_str(), 0666);
             fs::create_symlink("fifo", D / "Init.txt");
         }},
        {"a directory", [](const fs::path& D) { fs::create_directory(D / "Init.txt"); }},
        {"a character device",
         [](const fs::path& D) { mknod((D / "Init.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)); }, true},
        {"a dangling link", [](const fs::path& D) { fs::create_symlink("gone", D / "Init.txt"); }},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Name);
        if (R.NeedsRoot && !Root) continue;
        TempDir Dir;
        R.Make(Dir.Path);
        const std::string Init = (Dir.Path / "Init.txt").string();
        const std::string Result = RunInChild(
            [&] {
                TSettingsList L;
                L.SetText("keep=1");
                std::string Out = L.LoadIfReadable(Init) ? "loaded" : "not loaded";
                try {
                    L.LoadFile(Init);
                } catch (const EFOpenError& E) {
                    Out += "|" + E.Message();
                }
                return Out + "|" + L.ValueOf("keep");
            },
            10);
        EXPECT_EQ(Result, "not loaded|Datei " + Init + " kann nicht geöffnet werden|1");
    }
}
