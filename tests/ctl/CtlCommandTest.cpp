// Each command against the simulated card, and each way of naming the port.
#include <gtest/gtest.h>

#include <filesystem>

#include "CtlTestSupport.h"
#include "SimProcess.h"

namespace {

struct CommandCase {
    std::vector<std::string> Args;
    std::string Bytes;  // what the card receives
};

class CtlCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(CtlCommand, SendsItsBytesAndClosesThePort) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    std::vector<std::string> Args = {"--port", Sim.Link()};
    Args.insert(Args.end(), GetParam().Args.begin(), GetParam().Args.end());
    const CtlResult R = RunCtl(Args, Folder.Options());
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, "");
    // A mark sent after it shows that everything has arrived, and nothing more.
    ASSERT_EQ(RunCtl({"--port", Sim.Link(), "send", "|"}, Folder.Options()).Status, 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received().size() > GetParam().Bytes.size(); }));
    EXPECT_EQ(Sim.Received(), GetParam().Bytes + "|");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CtlCommand,
    testing::Values(CommandCase{{"toggle", "1"}, "1"}, CommandCase{{"toggle", "3"}, "3"},
                    CommandCase{{"toggle", "5"}, "5"}, CommandCase{{"all-off"}, "0"},
                    // Several relays: in the order given, as one write.
                    CommandCase{{"toggle", "1", "2"}, "12"}, CommandCase{{"toggle", "5", "1", "3", "1"}, "5131"},
                    CommandCase{{"reset"}, "0"},
                    CommandCase{{"send", "AT+X\\r\\n"}, "AT+X\r\n"},
                    CommandCase{{"send", "\\x00\\xFFa\\tb\\\\\\0"}, std::string("\0\xff" "a\tb\\\0", 7)},
                    CommandCase{{"send", "--", "-5"}, "-5"},
                    CommandCase{{"send", ""}, ""}));

// Where the port comes from: --port COMn, or ComPort of Init.txt in the
// working folder, --dir or --user; each COMn through the environment or a
// COMn= line of Init.txt.
struct ChoiceCase {
    const char* Name;
    const char* InitFile;  // relative to the test folder; empty: none
    const char* InitText;  // "@" stands for the card's link
    std::vector<std::string> Args;
    std::vector<std::string> Env;  // "@" stands for the card's link, DIR for the test folder
};

std::string WithLink(std::string Text, const std::string& Link) {
    for (size_t At; (At = Text.find('@')) != std::string::npos;) Text.replace(At, 1, Link);
    return Text;
}

class CtlPortChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(CtlPortChoice, ReachesTheCard) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    const ChoiceCase& C = GetParam();
    if (*C.InitFile) Folder.Write(C.InitFile, WithLink(C.InitText, Sim.Link()));
    std::vector<std::string> Args, Env = {"XDG_CONFIG_HOME=" + (Folder / "config")};
    for (const auto& A : C.Args) Args.push_back(WithLink(A == "DIR" ? Folder / "settings" : A, Sim.Link()));
    for (std::string E : C.Env) {
        if (const size_t At = E.find("DIR"); At != std::string::npos) E.replace(At, 3, Folder.Path());
        Env.push_back(WithLink(E, Sim.Link()));
    }
    Args.push_back("toggle");
    Args.push_back("4");
    const CtlResult R = RunCtl(Args, Folder.Options(Env));
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "4"; })) << Sim.Received();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, CtlPortChoice,
    testing::Values(
        ChoiceCase{"PortCom2FromEnvironment", "", "", {"--port", "COM2"}, {"COM2=@"}},
        ChoiceCase{"PortNameInLowerCase", "", "", {"--port", "com3"}, {"COM3=@"}},
        ChoiceCase{"WorkingFolderComPort", "Init.txt", "Relais1=Pumpe\r\nComPort=3\r\n", {}, {"COM3=@"}},
        ChoiceCase{"ComPortAbsentMeansCom1", "Init.txt", "Relais1=Pumpe\r\n", {}, {"COM1=@"}},
        ChoiceCase{"ComPortInvalidMeansCom1", "Init.txt", "ComPort= 2\r\n", {}, {"COM1=@"}},
        ChoiceCase{"DirFolder", "settings/Init.txt", "ComPort=2\n", {"--dir", "DIR"}, {"COM2=@"}},
        ChoiceCase{"UserFolder", "config/rs232-relais/Init.txt", "ComPort=4\r\n", {"--user"}, {"COM4=@"}},
        ChoiceCase{"UserFolderAsTheProgramSpellsIt", "config/rs232-relais/Init.txt", "ComPort=4\r\n",
                   {"--user-folder"}, {"COM4=@"}},
        ChoiceCase{"UserFolderFromHome", "home/.config/rs232-relais/Init.txt", "ComPort=2\r\n", {"--user"},
                   {"XDG_CONFIG_HOME", "HOME=DIR/home", "COM2=@"}},
        // An empty variable leaves the mapping to the COMn= line of Init.txt.
        ChoiceCase{"Com3LineOfInitTxt", "Init.txt", "ComPort=3\r\nCOM3=@\r\n", {}, {"COM3="}},
        ChoiceCase{"PortComNWithLineOfDir", "settings/Init.txt", "COM2=@\r\n", {"--port", "COM2", "--dir", "DIR"},
                   {"COM2="}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

// A relative COMn= line means the device beside its Init.txt, wherever the
// tool is called from; a relative COMn variable, the one beside the caller.
namespace fs = std::filesystem;

TEST(CtlRelativePort, ALineIsRelativeToItsInitTxtAndAVariableToTheCaller) {
    struct Case {
        const char* Name;
        std::string Cwd;  // DIR for the test folder
        std::vector<std::string> Args;
        std::vector<std::string> Env;
    };
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    Folder.Write("settings/Init.txt", "ComPort=2\r\nCOM2=mycard\r\n");
    fs::create_symlink(Sim.Link(), Folder / "settings/mycard");
    fs::create_directories(Folder / "work");
    fs::create_symlink(Sim.Link(), Folder / "work/here");
    const Case Cases[] = {
        {"--dir from /", "/", {"--dir", Folder / "settings"}, {"COM2="}},
        {"relative --dir", "DIR", {"--dir", "settings"}, {"COM2="}},
        {"--user from /", "/", {"--user"}, {"COM2=", "XDG_CONFIG_HOME=" + (Folder / "config")}},
        {"variable beside the caller", "DIR/work", {"--dir", Folder / "settings"}, {"COM2=here"}},
    };
    fs::create_directories(Folder / "config");
    fs::create_directory_symlink(Folder / "settings", Folder / "config/rs232-relais");
    std::string Expected;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        CtlProcess::Options Opts = Folder.Options(C.Env);
        Opts.Cwd = C.Cwd == "/" ? "/" : Folder.Path() + C.Cwd.substr(3);
        std::vector<std::string> Args = C.Args;
        Args.insert(Args.end(), {"toggle", "4"});
        const CtlResult R = RunCtl(Args, Opts);
        EXPECT_EQ(R.Status, 0) << R.Err;
        Expected += "4";
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == Expected; })) << Sim.Received();
    }
}
