// The bridge's settings from its --config file and its command line: the
// command line wins setting by setting (a repeatable one replaces all the
// file's lines of it), and every mistake names where it was made.
#include <gtest/gtest.h>

#include "BridgeProcess.h"
#include "Options.h"

namespace {

// One case of the table: the config text and arguments, then either what the parse must give or,
// with Error set, the exact message of the refusal.
struct PrecedenceRow {
    const char* Name;
    std::string File;  // the --config file's text
    std::vector<std::string> Args;
    // What comes out; Error (with FILE for the file's path) when it is refused.
    std::vector<std::string> Ports;
    std::string Http;
    bool User = false;
    // Only the number of interlocks is compared, not their contents.
    size_t Interlocks = 0;
    std::string Error = "";
};

// Puts the temporary path in place of each "FILE", so rows can be written before the path is
// known; 4 is the length of "FILE".
std::string WithFile(std::string Text, const std::string& File) {
    for (size_t At; (At = Text.find("FILE")) != std::string::npos;) Text.replace(At, 4, File);
    return Text;
}

}  // namespace

TEST(BridgeOptions, TheCommandLineWinsOverTheConfigFileSettingBySetting) {
    // Rows give fields in PrecedenceRow's order and leave out the rest at their defaults, so an
    // accepted row has an empty Error and, unless it says otherwise, User false and no interlocks.
    const PrecedenceRow Rows[] = {
        {"the file alone", "port = COM2\nhttp = 127.0.0.1:9000\n", {}, {"COM2"}, "127.0.0.1:9000"},
        {"the command line alone", "", {"--port", "COM3"}, {"COM3"}, "127.0.0.1:8080"},
        {"one port given replaces all of the file's",
         "port = COM1\nport = /dev/serial/by-id/x\n",
         {"--port", "com4"},
         {"COM4"},
         "127.0.0.1:8080"},
        {"each setting on its own", "port = COM1\nhttp = [::1]:9000\n", {"--http", "127.0.0.1:0"}, {"COM1"},
         "127.0.0.1:0"},
        {"a switch from the file", "port = COM1\nuser = yes\n", {}, {"COM1"}, "127.0.0.1:8080", true},
        {"a switch off in the file", "port = COM1\nuser = no\n", {}, {"COM1"}, "127.0.0.1:8080", false},
        {"repeated lines add up", "port = hall=COM1\ninterlock = hall/1,2\ninterlock = hall/3,4\n", {},
         {"COM1"}, "127.0.0.1:8080", false, 2},
        {"repeated options replace the file's lines",
         "port = hall=COM1\ninterlock = hall/1,2\ninterlock = hall/3,4\n",
         {"--interlock", "hall/4,5"},
         {"COM1"},
         "127.0.0.1:8080",
         false,
         1},
        // Refused, with the place of the mistake.
        {"a file's setting and an option that exclude each other", "user = yes\n", {"--dir", "/tmp"}, {}, "",
         false, 0, "--dir and --user exclude each other"},
        {"a setting twice in the file", "http = 127.0.0.1:1\nhttp = 127.0.0.1:2\n", {}, {}, "", false, 0,
         "FILE:2 is given twice"},
        {"an option twice", "", {"--http", "127.0.0.1:1", "--http=127.0.0.1:2"}, {}, "", false, 0,
         "--http is given twice"},
        {"a wrong value in the file", "port = COM1\npower-on = sometimes\n", {}, {}, "", false, 0,
         "FILE:2: \"sometimes\" is not off, restore or keep"},
        {"a wrong value on the command line", "power-on = off\n", {"--power-on", "sometimes"}, {}, "", false, 0,
         "--power-on: \"sometimes\" is not off, restore or keep"},
        {"an unknown setting, even where the command line gives others", "port = COM1\nspeed = 9600\n",
         {"--port", "COM2"}, {}, "", false, 0, "FILE:2: unknown setting \"speed\""},
        {"an empty value in the file", "http =\n", {}, {}, "", false, 0, "FILE:1 needs a value"},
        {"a line that is no setting", "# the hall\nport COM1\n", {}, {}, "", false, 0,
         "FILE:2: expected \"key = value\""},
        {"a file naming another", "config = other.conf\n", {}, {}, "", false, 0,
         "FILE:1: config cannot name another file"},
        {"a switch neither on nor off", "user = perhaps\n", {}, {}, "", false, 0, "FILE:1: user is yes or no"},
        {"a port of the file that names no port", "port = hall=relaycard\n", {}, {}, "", false, 0,
         "FILE:1: unknown port \"hall=relaycard\": give COM1 to COM4 or a device such as /dev/ttyUSB0"},
        {"an empty value after =", "", {"--port=", "COM1"}, {}, "", false, 0, "--port needs a value"},
        {"an option without its value", "", {"--port"}, {}, "", false, 0, "--port needs a value"},
        {"two files", "", {"--config", "FILE"}, {}, "", false, 0, "--config is given twice"},
    };
    TTempDir Dir;
    const std::string File = Dir / "bridge.conf";
    for (const PrecedenceRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        // Each row overwrites the same file, so a row sees only its own text.
        Dir.Write("bridge.conf", Row.File);
        // --config always comes first and Row.Args follow it, so the last row's "FILE" argument
        // gives --config twice.
        std::vector<std::string> Args = {"--config", File};
        for (const std::string& Arg : Row.Args) Args.push_back(WithFile(Arg, File));
        // A refusing row must throw TBridgeUsageError with exactly that message, FILE expanded;
        // any other exception escapes and fails the test, and an accepted parse is reported as a
        // failure.
        if (!Row.Error.empty()) {
            try {
                ParseBridgeOptions(Args);
                ADD_FAILURE() << "accepted";
            } catch (const TBridgeUsageError& E) {
                EXPECT_EQ(E.Message, WithFile(Row.Error, File));
            }
            continue;
        }
        const TBridgeOptions O = ParseBridgeOptions(Args);
        EXPECT_EQ(O.Ports, Row.Ports);
        EXPECT_EQ(O.HttpHost + ":" + std::to_string(O.HttpPort), Row.Http);
        EXPECT_EQ(O.User, Row.User);
        EXPECT_EQ(O.Interlocks.size(), Row.Interlocks);
    }
}

// An empty name (a variable that expanded to nothing) is no file to skip.
TEST(BridgeOptions, AnEmptyConfigFileNameIsRefused) {
    TTempDir Dir;
    // The file is there and readable, so each refusal comes from the empty name, not from a
    // missing file.
    Dir.Write("bridge.conf", "port = COM2\n");
    const std::string File = Dir / "bridge.conf";
    const std::pair<std::vector<std::string>, std::string> Cases[] = {
        {{"--config", ""}, "--config needs a value"},
        {{"--config="}, "--config needs a value"},
        {{"--config", "", "--config", File}, "--config is given twice"},
        {{"--config", File, "--config", ""}, "--config is given twice"},
    };
    for (const auto& [Args, Message] : Cases) {
        // The four-argument cases trace both names, one of them empty; "--config=" traces the lone
        // argument.
        SCOPED_TRACE(Args.size() > 1 ? Args[1] + " " + (Args.size() > 2 ? Args[3] : "") : Args[0]);
        try {
            ParseBridgeOptions(Args);
            ADD_FAILURE() << "accepted";
        } catch (const TBridgeUsageError& E) {
            EXPECT_EQ(E.Message, Message);
        }
    }
}

TEST(BridgeOptions, AConfigFileThatCannotBeReadIsSaidSo) {
    TTempDir Dir;
    // A missing file and a folder are both unreadable, and both give the same message with the
    // path as given.
    for (const std::string& File : {Dir / "none.conf", Dir.Path()}) {
        try {
            ParseBridgeOptions({"--config", File});
            ADD_FAILURE() << File << " accepted";
        } catch (const TBridgeUsageError& E) {
            EXPECT_EQ(E.Message, "--config: cannot read " + File);
        }
    }
}
