/*
 * Checks the relay-card simulator from outside, through a SimProcess that runs it, exposes its
 * port link and control pipe, and reports the events it logs. Most tests open the port, wait for
 * the "open" event, then write control lines and compare what arrives on the port. A final "send
 * END" serves as an end marker, so ReadUntil knows where a command's output stops. Other tests
 * cover unplugging with vanish and return, shutdown on quit and on signals, and the command-line
 * errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SimProcess.h"

namespace fs = std::filesystem;

namespace {

// The control line to send, and the bytes the port should receive before the END marker; an empty
// string means the line sends nothing.
struct SendCase {
    const char* command;
    std::string bytes;
};

class SimSend : public testing::TestWithParam<SendCase> {};

TEST_P(SimSend, SendsTheTextWithItsEscapes)
{
    SimProcess sim({"--baud", "115200"});
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    sim.Control(GetParam().command);
    sim.Control("send END");
    EXPECT_EQ(ReadUntil(fd, "END"), GetParam().bytes + "END");
    close(fd);
}

// The escaped case is built with an explicit length of 8 because it holds a NUL; without it the
// string would end after "A". The literal is split after \xff so that "C" is not read as part of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, SimSend,
    testing::Values(SendCase{"send Hallo Welt", "Hallo Welt"},
                    SendCase{"send   two leading blanks", "  two leading blanks"},
                    SendCase{"send Relais 3 EIN\\r\\n", "Relais 3 EIN\r\n"},
                    SendCase{"send A\\x00B\\xffC\\tD\\\\", std::string("A\0B\xff" "C\tD\\", 8)},
                    SendCase{"send \\0", std::string(1, '\0')},
                    // Malformed or unknown lines are logged and change nothing.
                    SendCase{"send bad\\q", ""}, SendCase{"send \\x4", ""}, SendCase{"send", ""},
                    SendCase{"flood fast", ""}, SendCase{"flood -5", ""}, SendCase{"jump", ""},
                    SendCase{"vanish now", ""}));

// Waits for the event of the later line before searching for the earlier one, so that "jump" has
// already been logged.
TEST(SimControl, LogsEveryControlLineAndMarksUnknownOnes)
{
    SimProcess sim;
    sim.Control("jump");
    sim.Control("send ok");
    ASSERT_TRUE(sim.WaitForEvent("control \"send ok\""));
    const auto events = sim.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "control \"jump\" unknown"), events.end());
}

TEST(SimControl, FloodSendsNumberedLinesAtTheRateForItsTime)
{
    SimProcess sim({"--baud", "115200"});
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    const auto start = std::chrono::steady_clock::now();
    sim.Control("flood 2000 1");
    const std::string bytes = ReadBytes(fd, 2000, 20s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("flood of 2000 bytes at 2000 B/s took %.3f s\n", seconds);
    ASSERT_EQ(bytes.size(), 2000u);
    EXPECT_EQ(bytes.substr(0, 86),
              "flood 00000000 abcdefghijklmnopqrstuvwxyz\r\nflood 00000001 abcdefghijklmnopqrstuvwxyz\r\n");
    EXPECT_EQ(bytes.substr(43 * 46, 15), "flood 00000046 ");
    // 2000 bytes at the 2000 B/s the printout names take about a second; 0.9 s allows for timer
    // slack.
    EXPECT_GE(seconds, 0.9);
    ASSERT_TRUE(sim.WaitForEvent("flood end 2000"));
    // Nothing follows the flood's last byte.
    sim.Control("send END");
    EXPECT_EQ(ReadUntil(fd, "END"), "END");
    close(fd);
}

TEST(SimControl, FloodIsHeldToTheLineRateAndEndsOnStop)
{
    SimProcess sim;
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    sim.Control("flood 100000");
    ASSERT_TRUE(sim.WaitForEvent("flood 120 0"));
    EXPECT_EQ(ReadBytes(fd, 20).substr(0, 15), "flood 00000000 ");
    sim.Control("stop");
    ASSERT_TRUE(sim.WaitForEvent("flood end"));
    sim.Control("send END");
    const std::string tail = ReadUntil(fd, "END");
    // What was on its way when "stop" came may still arrive, then nothing more.
    EXPECT_LE(tail.size(), 3u + 5u) << tail;
    close(fd);
}

TEST(SimControl, VanishHangsUpTheProgramsSideAndReturnPlugsInAgain)
{
    SimProcess sim({"--baud", "115200"});
    const std::string first = fs::read_symlink(sim.Link());
    int fd = OpenPort(sim.Link());
    ASSERT_EQ(write(fd, "1", 1), 1);
    EXPECT_EQ(ReadUntil(fd, "\n"), "Relais 1 EIN\r\n");

    sim.Control("vanish");
    // Waits up to 10 s for the hang-up; after it, reads give end of file or an error and writes
    // fail with EIO.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0);
    EXPECT_EQ(write(fd, "2", 1), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(sim.WaitForEvent("vanish"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Link())));
    EXPECT_LT(OpenPort(sim.Link()), 0);
    close(fd);

    sim.Control("return");
    ASSERT_TRUE(sim.WaitForEvent("return /dev/pts/"));
    ASSERT_TRUE(fs::is_symlink(sim.Link()));
    fd = OpenPort(sim.Link());
    ASSERT_GE(fd, 0);
    // The card itself kept its relays: only the adapter was out.
    ASSERT_EQ(write(fd, "1", 1), 1);
    // The same "1" command now answers AUS where it first answered EIN, so the relay state
    // outlived the vanish.
    EXPECT_EQ(ReadUntil(fd, "\n"), "Relais 1 AUS\r\n");
    close(fd);
    (void)first;
}

TEST(SimControl, EndsCleanlyOnQuitAndOnSignals)
{
    // Signal 0 stands for the "quit" control line. Every way of ending must exit with status 0 and
    // remove both the link and the control pipe.
    for (int signal : {0, SIGTERM, SIGINT, SIGHUP}) {
        SimProcess sim;
        if (signal == 0)
            sim.Control("quit");
        ASSERT_TRUE(signal != 0 || sim.WaitForEvent("quit"));
        const int status = sim.Stop(signal == 0 ? 0 : signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal;
        EXPECT_FALSE(fs::exists(fs::symlink_status(sim.Link()))) << "signal " << signal;
        EXPECT_FALSE(fs::exists(sim.Dir() + "/control")) << "signal " << signal;
    }
}

// Runs the simulator through the shell with stderr merged into stdout, collects everything it
// prints, and returns the pclose status for WEXITSTATUS.
int RunSim(const std::string& args, std::string& output)
{
    const std::string command = std::string(RELAYCARD_SIM) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        output.append(buf, n);
    return pclose(pipe);
}

TEST(SimControl, RefusesBadArgumentsAndForeignFiles)
{
    struct Case {
        std::string args;
        int exitCode;
        std::string message;
    };
    // A folder of this run's own: a fixed name in /tmp may be another
    // user's file from their run.
    std::string folder = testing::TempDir() + "relaycard-sim-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string file = folder + "/plain-file";
    { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fputs("keep", f); fclose(f); }
    // Argument errors exit with 2, refusals to touch a foreign file exit with 1, and --help and
    // --version exit with 0.
    const std::vector<Case> cases = {
        {"--bogus", 2, "unknown argument \"--bogus\""},
        {"--baud", 2, "--baud needs a value"},
        {"--baud fast", 2, "--baud wants a rate"},
        {"--baud 0", 2, "--baud wants a rate"},
        {"--link " + file, 1, file + " exists and is not a symbolic link"},
        {"--control " + file, 1, file + " exists and is not a named pipe"},
        {"--help", 0, "usage: rs232-relais-card-simulator"},
        {"--version", 0, "rs232-relais-card-simulator " RELAIS_VERSION "\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        const int status = RunSim(c.args, output);
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.args;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.args << ": " << output;
    }
    // The plain file named by --link and --control must keep its contents.
    EXPECT_EQ(ReadFile(file), "keep");
    fs::remove_all(folder);
}

} // namespace
