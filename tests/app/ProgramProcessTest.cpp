// The window program as a process: how it ends on a signal, what it does
// when its output cannot be written, and the command-line mistakes that end
// it before any window. The card is a pseudo-terminal; windows go to the
// offscreen platform.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ChildEnvironment.h"
#include "FileBytes.h"
#include "TempDir.h"

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif


namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls Condition until it holds or the bound has passed.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Bound = 20s) {
    const auto End = std::chrono::steady_clock::now() + Bound;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > End) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

enum class Output { File, Full, Closed };

// rs232-relais started with Args; its standard output goes to a file, to
// /dev/full or nowhere (closed), its standard error to a file.
class Program {
public:
    Program(const std::vector<std::string>& Args, const std::vector<std::string>& EnvChanges, const fs::path& Folder,
            Output Out = Output::File)
        : OutFile(Folder / "stdout.txt"), ErrFile(Folder / "stderr.txt") {
        std::vector<std::string> Env = EnvironmentEntries(EnvironmentVariables(), EnvChanges);
        std::vector<std::string> Argv{RELAIS_PROGRAM};
        Argv.insert(Argv.end(), Args.begin(), Args.end());

        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        if (Out == Output::Closed)
            posix_spawn_file_actions_addclose(&Actions, 1);
        else
            posix_spawn_file_actions_addopen(&Actions, 1, Out == Output::Full ? "/dev/full" : OutFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
        auto Pointers = [](std::vector<std::string>& Strings) {
            std::vector<char*> P;
            for (std::string& S : Strings) P.push_back(S.data());
            P.push_back(nullptr);
            return P;
        };
        std::vector<char*> ArgvP = Pointers(Argv), EnvP = Pointers(Env);
        if (posix_spawn(&Pid, RELAIS_PROGRAM, &Actions, nullptr, ArgvP.data(), EnvP.data()) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&Actions);
    }
    ~Program() {
        if (Pid > 0 && !Ended) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &Status, 0);
        }
    }

    // The wait status, or nullopt when the program did not end in time (it is
    // killed then).
    std::optional<int> Wait(std::chrono::milliseconds Bound = 20s) {
        const bool Done = WaitUntil([&] { return Ended || (Ended = ::waitpid(Pid, &Status, WNOHANG) == Pid); }, Bound);
        if (!Done) return std::nullopt;
        return Status;
    }
    std::string Out() const { return ReadBytes(OutFile); }
    std::string Err() const { return ReadBytes(ErrFile); }
    void Signal(int Sig) const { ::kill(Pid, Sig); }
    pid_t Id() const { return Pid; }

private:
    const fs::path OutFile, ErrFile;
    pid_t Pid = -1;
    int Status = 0;
    bool Ended = false;
};

std::string ExitText(std::optional<int> Status) {
    if (!Status) return "still running";
    if (WIFEXITED(*Status)) return "exit " + std::to_string(WEXITSTATUS(*Status));
    if (WIFSIGNALED(*Status)) return std::string("signal ") + strsignal(WTERMSIG(*Status));
    return "?";
}

std::string Exited(int Code) { return "exit " + std::to_string(Code); }
std::string Signalled(int Sig) { return std::string("signal ") + strsignal(Sig); }

// The card: the program's COM1, COM2..COM4 are paths in the test folder.
class ProgramProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(Master, F_SETFL, O_NONBLOCK);
        Env = {"QT_QPA_PLATFORM=offscreen", std::string("COM1=") + ::ttyname(Slave)};
        for (int N = 2; N <= 4; ++N)
            Env.push_back("COM" + std::to_string(N) + "=" + (Dir.Path / ("com" + std::to_string(N))).string());
    }
    void TearDown() override {
        ::close(Master);
        ::close(Slave);
    }

    // What the program wrote to the card so far.
    std::string CardReceived() {
        char Buffer[256];
        ssize_t N;
        while ((N = ::read(Master, Buffer, sizeof Buffer)) > 0) Received.append(Buffer, size_t(N));
        return Received;
    }

    // The exclusive mark lives with the terminal, which the test keeps open.
    int Exclusive() const {
        int Mark = -1;
        ::ioctl(Slave, TIOCGEXCL, &Mark);
        return Mark;
    }

    // Whether the program's main thread holds Sig blocked.
    static bool Blocks(pid_t Pid, int Sig) {
        std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
        for (std::string Line; std::getline(Status, Line);)
            if (Line.rfind("SigBlk:", 0) == 0) return (std::stoull(Line.substr(7), nullptr, 16) >> (Sig - 1)) & 1;
        return false;
    }

    TempDir Dir;
    int Master = -1, Slave = -1;
    std::string Received;
    std::vector<std::string> Env;
};

}  // namespace

// As "Beenden": the port is closed (its exclusive mark goes; an ordinary
// user's next opener would get "busy" otherwise), the settings are left as
// they are, and the caller still sees the signal as the cause of the end.
TEST_F(ProgramProcessTest, ATerminatingSignalClosesThePortFirst) {
    const std::string Init = "Relais1=Pumpe\r\nComPort=1\r\n";
    std::ofstream(Dir.Path / "Init.txt", std::ios::binary) << Init;
    for (int Sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(Sig));
        Received.clear();
        Program P({}, Env, Dir.Path);
        ASSERT_TRUE(WaitUntil([&] { return CardReceived() == "0"; })) << CardReceived() << P.Err();
        ASSERT_EQ(Exclusive(), 1);
        P.Signal(Sig);
        EXPECT_EQ(ExitText(P.Wait()), Signalled(Sig)) << P.Err();
        EXPECT_EQ(Exclusive(), 0);
        EXPECT_EQ(ReadBytes(Dir.Path / "Init.txt"), Init);
    }
}

// A signal while a box is open at start-up ends the program without opening
// the port: the box about a missing Init.txt (the control window exists, not
// shown yet), and the one about a failed start-up (a per-user folder in a
// home that is not there; no window at all).
TEST_F(ProgramProcessTest, ASignalDuringAStartUpBoxEndsTheProgram) {
    const fs::path NoHome = Dir.Path / "gone" / "home";
    const std::vector<std::string> Rows[] = {{}, {"--user-folder"}};
    for (const std::vector<std::string>& Args : Rows) {
        SCOPED_TRACE(::testing::PrintToString(Args));
        std::vector<std::string> RowEnv = Env;
        RowEnv.push_back("HOME=" + NoHome.string());
        RowEnv.push_back("XDG_CONFIG_HOME");
        Program P(Args, RowEnv, Dir.Path);
        ASSERT_TRUE(WaitUntil([&] { return Blocks(P.Id(), SIGTERM); }));
        P.Signal(SIGTERM);
        EXPECT_EQ(ExitText(P.Wait()), Signalled(SIGTERM)) << P.Err();
        EXPECT_EQ(CardReceived(), "");
        EXPECT_EQ(Exclusive(), 0);
        EXPECT_FALSE(fs::exists(Dir.Path / "gone"));
    }
}

TEST_F(ProgramProcessTest, OutputThatCannotBeWrittenIsAnError) {
    const struct {
        std::vector<std::string> Args;
        Output Out;
        std::string Exit;
        std::string Err;
    } Rows[] = {
        {{"--help"}, Output::Full, Exited(1), "rs232-relais: cannot write to standard output: No space left on device\n"},
        {{"--version"}, Output::Full, Exited(1),
         "rs232-relais: cannot write to standard output: No space left on device\n"},
        {{"--list-ports"}, Output::Full, Exited(1),
         "rs232-relais: cannot write to standard output: No space left on device\n"},
        {{"--help"}, Output::Closed, Exited(1), "rs232-relais: cannot write to standard output: Bad file descriptor\n"},
        {{"--version"}, Output::Closed, Exited(1),
         "rs232-relais: cannot write to standard output: Bad file descriptor\n"},
        {{"--list-ports"}, Output::Closed, Exited(1),
         "rs232-relais: cannot write to standard output: Bad file descriptor\n"},
        {{"--version"}, Output::File, Exited(0), ""},
        {{"--list-ports"}, Output::File, Exited(0), ""},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(::testing::PrintToString(Row.Args) + " output " + std::to_string(int(Row.Out)));
        Program P(Row.Args, Env, Dir.Path, Row.Out);
        EXPECT_EQ(ExitText(P.Wait()), Row.Exit);
        EXPECT_EQ(P.Err(), Row.Err);
    }
}

// Ended before any window, so also without a display.
TEST_F(ProgramProcessTest, MistakesEndItBeforeAnyWindow) {
    const std::vector<std::string> NoDisplay = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "HOME",
                                                "XDG_CONFIG_HOME"};
    Env.insert(Env.end(), NoDisplay.begin(), NoDisplay.end());
    const struct {
        std::vector<std::string> Args;
        std::string Exit;
        std::string FirstErrLine;
    } Rows[] = {
        // Qt would leave it unread and find no display (an abort).
        {{"-platform=offscreen"}, Exited(2),
         "rs232-relais: option -platform=offscreen: Qt takes -platform VALUE, with the value as the next argument"},
        {{"--dir", Dir.Path.string(), "--user-folder"}, Exited(2),
         "rs232-relais: --dir and --user-folder exclude each other"},
        // Not /Init.txt.
        {{"--user-folder", "--list-ports"}, Exited(1),
         "rs232-relais: Kein Ordner für die Einstellungen: weder XDG_CONFIG_HOME noch HOME ist gesetzt"},
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(::testing::PrintToString(Row.Args));
        Program P(Row.Args, Env, Dir.Path);
        EXPECT_EQ(ExitText(P.Wait()), Row.Exit);
        const std::string Err = P.Err();
        EXPECT_EQ(Err.substr(0, Err.find('\n')), Row.FirstErrLine);
        EXPECT_EQ(P.Out(), "");
    }
}
