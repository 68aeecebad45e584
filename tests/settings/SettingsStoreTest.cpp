#include "SettingsStore.h"
#include "UserFolder.h"
#include "RunUnprivileged.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

void WriteBytes(const fs::path& P, const std::string& Bytes) {
    std::ofstream Out(P, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
}

std::vector<std::string> LinesOf(const std::string& Bytes) {
    TSettingsList L;
    L.SetText(Bytes);
    return L.Lines();
}

class TempDir {
public:
    TempDir() {
        std::string Templ = (fs::temp_directory_path() / "settings-XXXXXX").string();
        Path = mkdtemp(Templ.data());
    }
    ~TempDir() {
        std::error_code Ec;
        fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, Ec);
        fs::remove_all(Path, Ec);
    }
    fs::path Path;
};

std::string SaveError(const TSettingsList& L, const std::string& FileName) {
    try {
        L.SaveFile(FileName);
    } catch (const Exception& E) {
        return E.Message();
    }
    return "saved";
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
        {"NUL ends the text", "a=1\r\nb=2\0c=3\r\n"s, {"a=1", "b=2"}, "a=1\r\nb=2\r\n"},
        {"NUL at a line start", "a=1\r\n\0b=2"s, {"a=1"}, "a=1\r\n"},
        {"empty file", "", {}, ""},
        {"blank, comment and lines without =",
         "; comment\r\n\r\n[Section]\r\n  \r\nRelais1=X\r\n",
         {"; comment", "", "[Section]", "  ", "Relais1=X"},
         "; comment\r\n\r\n[Section]\r\n  \r\nRelais1=X\r\n"},
        {"bytes 0x80-0xFF unchanged", "Relais1=L\xfc" "fter\r\nRelais2=K\xc3\xbc" "che\r\n",
         {"Relais1=L\xfc" "fter", "Relais2=K\xc3\xbc" "che"},
         "Relais1=L\xfc" "fter\r\nRelais2=K\xc3\xbc" "che\r\n"},
        {"byte-order mark stays", "\xef\xbb\xbfRelais1=A\r\n", {"\xef\xbb\xbfRelais1=A"},
         "\xef\xbb\xbfRelais1=A\r\n"},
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
        {"Relais5", -1, ""},              // the mark belongs to the first name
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

// Any bytes load into lines that save in the normal form (every line ends in
// CR LF, nothing after a NUL) and load back into the same lines.
TEST(SettingsStore, RoundTripOfArbitraryBytes) {
    std::mt19937 Random(20261216);
    const char Alphabet[] = {'a', 'b', '=', ' ', '\r', '\n', '\0', '\xfc', '\xff', 'R'};
    for (int Run = 0; Run < 3000; ++Run) {
        std::string Bytes(Random() % 40, ' ');
        for (char& C : Bytes)
            C = (Random() % 4 == 0) ? char(Random() % 256) : Alphabet[Random() % sizeof Alphabet];
        const std::vector<std::string> Lines = LinesOf(Bytes);
        TSettingsList L;
        L.SetText(Bytes);
        const std::string Saved = L.Text();

        std::string Expected;
        for (const std::string& Line : Lines) {
            ASSERT_EQ(Line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
            Expected += Line + "\r\n";
        }
        ASSERT_EQ(Saved, Expected);
        ASSERT_EQ(LinesOf(Saved), Lines) << "input of " << Bytes.size() << " bytes";

        // The text itself survives: only line ends change, and a NUL cuts.
        auto Strip = [](std::string S) {
            S = S.substr(0, S.find('\0'));
            std::erase_if(S, [](char C) { return C == '\r' || C == '\n'; });
            return S;
        };
        ASSERT_EQ(Strip(Saved), Strip(Bytes));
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
            return SaveError(L, "Init.txt");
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
    EXPECT_EQ(SaveError(L, (Dir.Path / "Init.txt").string()),
              "Datei " + (Dir.Path / "Init.txt").string() + " kann nicht erstellt werden");
    EXPECT_EQ(SaveError(L, ""), "Datei  kann nicht erstellt werden");
}

// A file size limit makes the write come up short, as a full disk does.
TEST(SettingsStore, AShortWriteKeepsTheOldFile) {
    TempDir Dir;
    const fs::path File = Dir.Path / "Init.txt";
    const std::string Old = "Relais1=Old\r\n";
    WriteBytes(File, Old);
    chmod(Dir.Path.c_str(), 0777);
    chmod(File.c_str(), 0666);
    TSettingsList L;
    for (int I = 0; I < 200; ++I) L.PutValue("Key" + std::to_string(I), std::string(40, 'x'));

    const std::string Result = RunUnprivileged([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit Limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &Limit) != 0) return std::string("setrlimit failed");
        return SaveError(L, File.string());
    });
    EXPECT_EQ(Result, "Stream-Write-Fehler");
    EXPECT_EQ(ReadBytes(File), Old);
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
