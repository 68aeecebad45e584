#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "SimProcess.h"

namespace {

struct AnswerCase {
    const char* name;
    std::string sent;
    std::string answers;
    const char* relays;   // the last plain state line
};

class SimAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(SimAnswers, SwitchesRelaysAndAnswersEachCommand)
{
    const auto& c = GetParam();
    SimProcess sim({"--baud", "115200"});
    const int fd = OpenPort(sim.Link());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // The pipe and the line are separate ways in: END goes after the answers
    // only once the card has read the commands.
    ASSERT_TRUE(WaitFor([&] { return sim.Received() == c.sent; }));
    sim.Control("send END");
    EXPECT_EQ(ReadUntil(fd, "END"), c.answers + "END");
    EXPECT_EQ(sim.Received(), c.sent);
    ASSERT_TRUE(WaitFor([&] { return sim.StdoutText().find(std::string("relays ") + c.relays) != std::string::npos; }))
        << sim.StdoutText();
    const std::string out = sim.StdoutText();
    EXPECT_EQ(out.substr(out.rfind("relays ")), std::string("relays ") + c.relays + "\n");
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimAnswers,
    testing::Values(
        AnswerCase{"one", "3", "Relais 3 EIN\r\n", "1:AUS 2:AUS 3:EIN 4:AUS 5:AUS"},
        AnswerCase{"twice", "33", "Relais 3 EIN\r\nRelais 3 AUS\r\n", "1:AUS 2:AUS 3:AUS 4:AUS 5:AUS"},
        AnswerCase{"all_off", "140", "Relais 1 EIN\r\nRelais 4 EIN\r\nAlle Relais AUS\r\n",
                   "1:AUS 2:AUS 3:AUS 4:AUS 5:AUS"},
        AnswerCase{"every_relay", "12345",
                   "Relais 1 EIN\r\nRelais 2 EIN\r\nRelais 3 EIN\r\nRelais 4 EIN\r\nRelais 5 EIN\r\n",
                   "1:EIN 2:EIN 3:EIN 4:EIN 5:EIN"},
        AnswerCase{"no_commands", std::string("x6/:\r\n\0\xff", 8), "", "1:AUS 2:AUS 3:AUS 4:AUS 5:AUS"},
        AnswerCase{"mixed", std::string("a5\0" "2", 4), "Relais 5 EIN\r\nRelais 2 EIN\r\n",
                   "1:AUS 2:EIN 3:AUS 4:AUS 5:EIN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimLine, QuietCardSwitchesButDoesNotAnswer)
{
    SimProcess sim({"--quiet", "--baud", "115200"});
    const int fd = OpenPort(sim.Link());
    ASSERT_EQ(write(fd, "25", 2), 2);
    ASSERT_TRUE(WaitFor([&] { return sim.Received() == "25"; }));
    sim.Control("send END");
    EXPECT_EQ(ReadUntil(fd, "END"), "END");
    EXPECT_TRUE(WaitFor([&] { return sim.StdoutText().find("relays 1:AUS 2:EIN 3:AUS 4:AUS 5:EIN") != std::string::npos; }));
    close(fd);
}

TEST(SimLine, LogsEveryReceivedByteWithItsTimeInOrder)
{
    SimProcess sim({"--quiet"});
    const int fd = OpenPort(sim.Link());
    const std::string sent("0\x00\xff\r\n\"\\3", 8);
    ASSERT_EQ(write(fd, sent.data(), sent.size()), 8);
    ASSERT_TRUE(WaitFor([&] { return sim.Received().size() == sent.size(); }));
    EXPECT_EQ(sim.Received(), sent);

    std::vector<std::string> rx;
    double last = 0;
    for (const auto& line : sim.LogLines()) {
        const double time = std::stod(line.substr(0, line.find(' ')));
        EXPECT_GE(time, last) << line;
        EXPECT_GT(time, 1.5e9) << "seconds since the epoch: " << line;
        last = time;
        const std::string event = line.substr(line.find(' ') + 1);
        if (event.rfind("rx ", 0) == 0)
            rx.push_back(event);
    }
    const std::vector<std::string> expected = {"rx 30 \"0\"", "rx 00 \"\\x00\"", "rx ff \"\\xff\"",
                                               "rx 0d \"\\r\"", "rx 0a \"\\n\"", "rx 22 \"\\\"\"",
                                               "rx 5c \"\\\\\"", "rx 33 \"3\""};
    EXPECT_EQ(rx, expected);
    close(fd);
}

TEST(SimLine, LogsWhenTheProgramOpensAndClosesThePort)
{
    SimProcess sim;
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    close(fd);
    ASSERT_TRUE(sim.WaitForEvent("close"));
    const auto events = sim.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1);
}

struct PaceCase {
    const char* baud;
    std::size_t bytes;
};

class SimPacing : public testing::TestWithParam<PaceCase> {};

// 8N1 takes ten bit times a byte: 1200 baud carries 120 bytes a second.
TEST_P(SimPacing, SendsNoFasterThanTheLineRate)
{
    const auto& c = GetParam();
    SimProcess sim({"--baud", c.baud});
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    // Timed from the command, not from the first byte read: a reader that is
    // late for the first byte must not make the card look too fast.
    const auto start = std::chrono::steady_clock::now();
    sim.Control("send " + std::string(c.bytes, 'x'));
    const std::string all = ReadBytes(fd, c.bytes, 30s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(all.size(), c.bytes);
    // The first byte leaves at once; each further one takes ten bit times.
    const double expected = (c.bytes - 1) * 10.0 / std::stod(c.baud);
    std::printf("%s baud: %zu bytes in %.3f s (line time %.3f s)\n", c.baud, c.bytes, seconds, expected);
    EXPECT_GE(seconds, expected * 0.999);  // clock rounding of the byte time
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rates, SimPacing,
                         testing::Values(PaceCase{"1200", 61}, PaceCase{"9600", 481}, PaceCase{"115200", 5761}),
                         [](const auto& info) { return std::string("baud") + info.param.baud; });

TEST(SimLine, WhatItSendsWhileThePortIsClosedIsLost)
{
    SimProcess sim({"--baud", "115200"});
    sim.Control("send lost");
    ASSERT_TRUE(sim.WaitForEvent("drop 4 \"lost\""));
    const int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    sim.Control("send kept");
    EXPECT_EQ(ReadUntil(fd, "kept"), "kept");
    ASSERT_TRUE(sim.WaitForEvent("tx 4 \"kept\""));
    close(fd);
}

// Sent while the program held the line but not read before it closed: lost
// with the close, as a real port's input is, and not handed to the next
// program that opens the line.
TEST(SimLine, WhatTheProgramDidNotReadIsLostWhenItCloses)
{
    SimProcess sim({"--baud", "115200"});
    int fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    sim.Control("send unread");
    ASSERT_TRUE(sim.WaitForEvent("tx 6 \"unread\""));
    // In the line's input queue before the close: the kernel moves it there
    // after the card's write, later on a busy machine.
    int queued = 0;
    for (int i = 0; i < 500 && (ioctl(fd, FIONREAD, &queued) != 0 || queued < 6); ++i) usleep(10000);
    ASSERT_EQ(queued, 6);
    close(fd);
    ASSERT_TRUE(sim.WaitForEvent("drop 6 unread"));
    fd = OpenPort(sim.Link());
    ASSERT_TRUE(sim.WaitForEvent("open"));
    sim.Control("send fresh");
    EXPECT_EQ(ReadUntil(fd, "fresh"), "fresh");
    close(fd);
}

TEST(SimLine, ShowsTheRelaysOnATerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    SimProcess sim({"--baud", "115200"}, slave);
    close(slave);
    EXPECT_NE(ReadUntil(master, "Relais 5").find("[ aus ]"), std::string::npos);
    const int fd = OpenPort(sim.Link());
    ASSERT_EQ(write(fd, "2", 1), 1);
    // The panel is drawn again with relay 2 lit, below the logged byte.
    const std::string screen = ReadUntil(master, "41m  EIN");
    EXPECT_NE(screen.find("rx 32 \"2\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[1;97;41m  EIN"), std::string::npos) << screen;
    close(fd);
    close(master);
}

} // namespace
