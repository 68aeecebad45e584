// The command line and the per-user folder: what start-up decides before any
// window exists.
#include "CommandLine.h"
#include "FileBytes.h"
#include "RelaisConfig.h"
#include "TempDir.h"
#include "UserFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using Folder = TStartOptions::TFolder;
using Strings = std::vector<std::string>;

// One row of the command-line table: the arguments, the folder and Dir start-up should settle on,
// what goes on to Qt, and the exit code with the first line of stderr. ExpectedFolder and Dir are
// compared only in rows where ExitCode is -1, so in a mistake row their values are not tested.
struct ParseRow {
    Strings Args;  // after the program's name
    Folder ExpectedFolder;
    // The folder given with --dir; empty in every row where no --dir value was accepted.
    std::string Dir;
    Strings QtArguments;  // after the program's name
    int ExitCode;         // -1: the program goes on
    std::string Err;      // first line of stderr
};

// Without a newline, find gives npos and substr keeps the whole text, so an empty stderr yields ""
// and a one-line message stays whole.
std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

}  // namespace

TEST(CommandLine, OwnOptionsQtOptionsAndMistakes) {
    const ParseRow Rows[] = {
        {{}, Folder::Working, "", {}, -1, ""},
        {{"--user-folder"}, Folder::User, "", {}, -1, ""},
        {{"--dir", "/srv/relais"}, Folder::Given, "/srv/relais", {}, -1, ""},
        // Each names where Init.txt is: both is a mistake, whatever the order.
        {{"--dir", "/a", "--user-folder"}, Folder::Given, "/a", {}, 2,
         "rs232-relais: --dir and --user-folder exclude each other"},
        {{"--user-folder", "--dir", "/a"}, Folder::User, "", {}, 2,
         "rs232-relais: --dir and --user-folder exclude each other"},
        // A value after "=" only where Qt reads that form; Qt would leave any
        // other in its list unread.
        {{"-style", "fusion", "--user-folder", "-style=fusion", "--stylesheet=a.qss", "-qmljsdebugger=port:1"},
         Folder::User, "", {"-style", "fusion", "-style=fusion", "--stylesheet=a.qss", "-qmljsdebugger=port:1"}, -1,
         ""},
        {{"-platform=offscreen"}, Folder::Working, "", {}, 2,
         "rs232-relais: option -platform=offscreen: Qt takes -platform VALUE, with the value as the next argument"},
        {{"--qwindowtitle=Relais"}, Folder::Working, "", {}, 2,
         "rs232-relais: option --qwindowtitle=Relais: Qt takes --qwindowtitle VALUE, with the value as the next "
         "argument"},
        {{"-reverse=1"}, Folder::Working, "", {}, 2, "rs232-relais: option -reverse=1: Qt takes -reverse alone"},
        {{"--platform", "xcb", "-reverse", "-qwindowgeometry", "100x100"}, Folder::Working, "",
         {"--platform", "xcb", "-reverse", "-qwindowgeometry", "100x100"}, -1, ""},
        // A Qt option's value is never read as an option of the program.
        {{"-qwindowtitle", "--help"}, Folder::Working, "", {"-qwindowtitle", "--help"}, -1, ""},
        {{"--bogus"}, Folder::Working, "", {}, 2, "rs232-relais: unknown option --bogus"},
        {{"-x"}, Folder::Working, "", {}, 2, "rs232-relais: unknown option -x"},
        {{"Init.txt"}, Folder::Working, "", {}, 2, "rs232-relais: unexpected argument Init.txt"},
        {{"--dir"}, Folder::Given, "", {}, 2, "rs232-relais: option --dir needs a value DIR"},
        {{"--dir", ""}, Folder::Given, "", {}, 2, "rs232-relais: option --dir needs a folder name"},
        {{"-style"}, Folder::Working, "", {"-style"}, 2, "rs232-relais: option -style needs a value"},
        // The first mistake ends the reading: --help after it is not acted on.
        {{"--nope", "--help"}, Folder::Working, "", {}, 2, "rs232-relais: unknown option --nope"},
    };
    for (const ParseRow& Row : Rows) {
        // The program's path goes in front, as in argv; the parser must keep it as the first Qt
        // argument, so the expected list at the comparison below starts with it too.
        Strings Args{"/usr/bin/rs232-relais"};
        Args.insert(Args.end(), Row.Args.begin(), Row.Args.end());
        std::ostringstream Out, Err;
        const TStartOptions O = ParseCommandLine(Args, Out, Err);
        SCOPED_TRACE(::testing::PrintToString(Row.Args));
        Strings Expected{"/usr/bin/rs232-relais"};
        Expected.insert(Expected.end(), Row.QtArguments.begin(), Row.QtArguments.end());
        EXPECT_EQ(O.QtArguments, Expected);
        // value_or(-1) turns "no exit code" into the table's -1, meaning the program goes on.
        EXPECT_EQ(O.ExitCode.value_or(-1), Row.ExitCode);
        EXPECT_EQ(FirstLine(Err.str()), Row.Err);
        // No row of the table writes to standard output; only --help and --version do, as the next
        // test checks.
        EXPECT_EQ(Out.str(), "");
        // Folder and Dir count only after a reading without mistakes; after a mistake the program
        // ends, so whatever they hold is not compared.
        if (Row.ExitCode == -1) {
            EXPECT_EQ(O.Folder, Row.ExpectedFolder);
            EXPECT_EQ(O.Dir, Row.Dir);
        } else {
            // Each mistake is followed on stderr by the usage text, below the message line
            // compared above.
            EXPECT_NE(Err.str().find("usage: rs232-relais"), std::string::npos);
        }
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputAndEnd) {
    std::ostringstream Out, Err;
    // --version writes the program's name and RELAIS_VERSION, a value the build defines, and ends
    // with exit code 0.
    TStartOptions O = ParseCommandLine({"rs232-relais", "--version"}, Out, Err);
    EXPECT_EQ(O.ExitCode, 0);
    EXPECT_EQ(Out.str(), std::string("rs232-relais ") + RELAIS_VERSION + "\n");

    // Out is emptied between the two readings; Err is not, so the check that it is empty covers
    // both.
    Out.str("");
    // --help before an unknown option ends the reading with 0 and no error: the reverse order of
    // the table's last row, where the mistake comes first.
    O = ParseCommandLine({"rs232-relais", "--help", "--bogus"}, Out, Err);
    EXPECT_EQ(O.ExitCode, 0);
    EXPECT_EQ(Err.str(), "");
    const std::string Help = Out.str();
    EXPECT_EQ(FirstLine(Help), "usage: rs232-relais [--user-folder | --dir DIR] [--list-ports] [Qt options]");
    // Each option must open its own help line, indented by two spaces and followed by a space.
    for (const char* Option : {"\n  --user-folder ", "\n  --dir DIR ", "\n  --list-ports ", "\n  --version ", "\n  --help "})
        EXPECT_NE(Help.find(Option), std::string::npos) << Option;
    std::istringstream Lines(Help);
    // Every line of the help text must stay within 79 characters.
    for (std::string Line; std::getline(Lines, Line);) EXPECT_LE(Line.size(), 79u) << Line;
}

// ExampleFolders puts the folder next to the program first, then rs232-relais in each
// XDG_DATA_DIRS entry. Unset or empty, the list falls back to /usr/local/share and /usr/share.
// Empty and relative entries are dropped, and a trailing slash is kept as given, hence
// "/usr/share//rs232-relais".
TEST(UserFolder, ExampleFoldersNextToTheProgramThenXdgDataDirs) {
    const struct {
        const char* DataDirs;
        Strings Expected;  // after the program-relative folder
    } Rows[] = {
        {nullptr, {"/usr/local/share/rs232-relais", "/usr/share/rs232-relais"}},
        {"", {"/usr/local/share/rs232-relais", "/usr/share/rs232-relais"}},
        {"/opt/share::relative:/usr/share/", {"/opt/share/rs232-relais", "/usr/share//rs232-relais"}},
    };
    // RELAIS_DATA_FROM_PROGRAM, set by the build, is relative to the program's folder; joining and
    // lexically_normal fold its parts into one plain path.
    const fs::path Relative = RELAIS_DATA_FROM_PROGRAM;
    for (const auto& Row : Rows) {
        if (Row.DataDirs) setenv("XDG_DATA_DIRS", Row.DataDirs, 1); else unsetenv("XDG_DATA_DIRS");
        Strings Expected{(fs::path("/opt/relais/bin") / Relative).lexically_normal().string()};
        Expected.insert(Expected.end(), Row.Expected.begin(), Row.Expected.end());
        EXPECT_EQ(ExampleFolders("/opt/relais/bin"), Expected) << (Row.DataDirs ? Row.DataDirs : "(unset)");
    }
    unsetenv("XDG_DATA_DIRS");
    // With an empty program folder, nothing relative to it comes first: the list starts with the
    // fallback data folder.
    EXPECT_EQ(ExampleFolders("").front(), "/usr/local/share/rs232-relais");
}

// SeedFolder creates the folder with its parents and fills each missing file from the first source
// that has it, skipping sources that do not exist.
TEST(UserFolder, SeedingCreatesTheFolderAndFillsOnlyMissingFiles) {
    TempDir Dir;
    const fs::path First = Dir.Path / "first", Second = Dir.Path / "second";
    fs::create_directories(First);
    fs::create_directories(Second);
    // First has only Init.txt and Second has all three, so Init.txt must come from First and both
    // bitmaps from Second.
    WriteBytes(First / "Init.txt", "Relais1=Pumpe\r\n");
    WriteBytes(Second / "Init.txt", "from the second\r\n");
    WriteBytes(Second / "ledon.bmp", "on");
    WriteBytes(Second / "ledoff.bmp", "off");
    // The first source does not exist; seeding must pass over it without an error.
    const Strings Sources{(Dir.Path / "missing").string(), First.string(), Second.string()};

    // A new folder, parents included, with each file from the first source that has it.
    const fs::path Fresh = Dir.Path / "config" / "rs232-relais";
    SeedFolder(Fresh.string(), Sources);
    EXPECT_EQ(ReadBytes(Fresh / "Init.txt"), "Relais1=Pumpe\r\n");
    EXPECT_EQ(ReadBytes(Fresh / "ledon.bmp"), "on");
    EXPECT_EQ(ReadBytes(Fresh / "ledoff.bmp"), "off");

    // The user's own files stay; a dangling link is not written through.
    const fs::path Used = Dir.Path / "used";
    fs::create_directories(Used);
    WriteBytes(Used / "Init.txt", "Relais1=Mine\n");
    // A link to a file in a folder that does not exist: seeding must count ledon.bmp as present
    // and not create the link's target.
    fs::create_symlink(Dir.Path / "nowhere" / "led.bmp", Used / "ledon.bmp");
    SeedFolder(Used.string(), Sources);
    EXPECT_EQ(ReadBytes(Used / "Init.txt"), "Relais1=Mine\n");
    EXPECT_TRUE(fs::is_symlink(Used / "ledon.bmp"));
    EXPECT_FALSE(fs::exists(Dir.Path / "nowhere"));
    // ledoff.bmp was missing, so it is filled from Second beside the user's own files.
    EXPECT_EQ(ReadBytes(Used / "ledoff.bmp"), "off");

    // No source at all: the folder is still made; the program then says what is missing.
    SeedFolder((Dir.Path / "bare").string(), {});
    EXPECT_TRUE(fs::is_directory(Dir.Path / "bare"));
    EXPECT_TRUE(fs::is_empty(Dir.Path / "bare"));
}

// The program makes the configuration folder and its own in it, never the
// folder above (a home that is not there is a mistake of the environment).
TEST(UserFolder, MadeOnlyInABaseThatExists) {
    // The test's own values come back at the end.
    struct Restore {
        std::optional<std::string> Home, ConfigHome;
        // nullopt tells an unset variable apart from an empty one, so each is restored as it was.
        static std::optional<std::string> Get(const char* Name) {
            const char* V = std::getenv(Name);
            return V ? std::optional<std::string>(V) : std::nullopt;
        }
        static void Put(const char* Name, const std::optional<std::string>& V) {
            if (V) setenv(Name, V->c_str(), 1); else unsetenv(Name);
        }
        ~Restore() {
            Put("HOME", Home);
            Put("XDG_CONFIG_HOME", ConfigHome);
        }
    } Saved{Restore::Get("HOME"), Restore::Get("XDG_CONFIG_HOME")};
    TempDir Dir;
    // Only "home" exists in the temporary folder; "nohome" and "gone" stay absent so that the
    // refusal rows have a missing base.
    fs::create_directories(Dir.Path / "home");
    const struct {
        const char* Home;
        const char* ConfigHome;
        std::string Folder;  // made; empty: refused with Error
        std::string Error;
    } Rows[] = {
        {"home", nullptr, "home/.config/rs232-relais", ""},
        {"home", "home/cfg", "home/cfg/rs232-relais", ""},
        {"home", "home/cfg/", "home/cfg/rs232-relais", ""},
        {"nohome", nullptr, "", "Kann Ordner {}/nohome/.config/rs232-relais nicht anlegen: den Ordner {}/nohome gibt es nicht"},
        {"home", "gone/cfg", "", "Kann Ordner {}/gone/cfg/rs232-relais nicht anlegen: den Ordner {}/gone gibt es nicht"},
        {nullptr, nullptr, "", "Kein Ordner für die Einstellungen: weder XDG_CONFIG_HOME noch HOME ist gesetzt"},
    };
    // Error messages hold absolute paths; every "{}" in a row becomes the temporary folder, so
    // "{}/nohome" reads as that folder's path followed by "/nohome".
    auto InDir = [&](std::string Text) {
        for (size_t At; (At = Text.find("{}")) != std::string::npos;) Text.replace(At, 2, Dir.Path.string());
        return Text;
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(std::string(Row.Home ? Row.Home : "(unset)") + " " + (Row.ConfigHome ? Row.ConfigHome : "(unset)"));
        if (Row.Home) setenv("HOME", (Dir.Path / Row.Home).c_str(), 1); else unsetenv("HOME");
        // Joined as a string, not as a path, so that the trailing slash of "home/cfg/" reaches the
        // program and must still give home/cfg/rs232-relais.
        if (Row.ConfigHome) setenv("XDG_CONFIG_HOME", (Dir.Path.string() + "/" + Row.ConfigHome).c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        // Every entry below the temporary folder, counted before the call; after a refusal the
        // count must be unchanged, so nothing was made, not even in part.
        const auto Before = std::distance(fs::recursive_directory_iterator(Dir.Path), {});
        try {
            const std::string Made = MakeUserFolder({});
            EXPECT_EQ(Row.Error, "");
            // Both sides are normalised, so a doubled slash or a trailing one in the made path
            // does not count as a difference.
            EXPECT_EQ(fs::path(Made).lexically_normal(), (Dir.Path / Row.Folder).lexically_normal());
            EXPECT_TRUE(fs::is_directory(Made));
        } catch (const std::runtime_error& E) {
            // With neither variable set, the message names no folder and InDir leaves it
            // unchanged.
            EXPECT_EQ(E.what(), InDir(Row.Error));
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(Dir.Path), {}), Before);
        }
    }
}

TEST(UserFolder, AFolderThatCannotBeMadeIsNamed) {
    TempDir Dir;
    // A plain file stands where the parent folder would be, so making plain/rs232-relais must
    // fail.
    WriteBytes(Dir.Path / "plain", "x");
    const std::string Blocked = (Dir.Path / "plain" / "rs232-relais").string();
    try {
        SeedFolder(Blocked, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& E) {
        // SeedFolder names only the folder it could not make, with no reason added, unlike the
        // refusals of MakeUserFolder above.
        EXPECT_STREQ(E.what(), ("Kann Ordner " + Blocked + " nicht anlegen").c_str());
    }

}
