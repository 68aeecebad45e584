// listen: what the card sends appears as it arrives, raw to a pipe and
// visible on a terminal; Ctrl-C, the time limit, a closed output and an
// unplugged card end it.
#include <gtest/gtest.h>

#include <csignal>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "CtlTestSupport.h"
#include "SimProcess.h"

namespace {

const std::string Answer = std::string("Relais 3 EIN\r\n\x01\xff\\\0z", 19);

struct ListenCase {
    const char* Name;
    bool Terminal;
    std::string Shown;
};

class CtlListen : public testing::TestWithParam<ListenCase> {};

TEST_P(CtlListen, ShowsWhatArrivesWhileRunningAndEndsOnCtrlC) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    CtlProcess::Options Opts = Folder.Options();
    Opts.Terminal = GetParam().Terminal;
    CtlProcess Ctl({"--port", Sim.Link(), "listen"}, Opts);
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send Relais 3 EIN\\r\\n\\x01\\xff\\\\\\0z");
    EXPECT_TRUE(Ctl.WaitForOut(GetParam().Shown)) << Ctl.Out();
    EXPECT_TRUE(Ctl.Running());

    Ctl.Signal(SIGINT);
    EXPECT_EQ(Ctl.Wait(), 0);
    EXPECT_EQ(Ctl.Err(), "");
    // On a terminal a last line without its end gets one, for the prompt.
    EXPECT_EQ(Ctl.Out(), GetParam().Shown + (GetParam().Terminal ? "\n" : ""));
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CtlListen,
    testing::Values(ListenCase{"RawToAPipe", false, Answer},
                    ListenCase{"VisibleOnATerminal", true, "Relais 3 EIN\\r\\n\n\\x01\\xff\\\\\\0z"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CtlListenEnd, EndsByItselfAfterTheSeconds) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    CtlProcess Ctl({"--port", Sim.Link(), "listen", "--seconds", "0.5"}, Folder.Options());
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send kurz");
    EXPECT_EQ(Ctl.Wait(), 0);
    EXPECT_EQ(Ctl.Err(), "");
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

TEST(CtlListenEnd, TermAndHangUpEndItLikeCtrlC) {
    for (const int Sig : {SIGTERM, SIGHUP}) {
        SimProcess Sim({"--quiet"});
        TempFolder Folder;
        CtlProcess Ctl({"--port", Sim.Link(), "listen"}, Folder.Options());
        ASSERT_TRUE(Sim.WaitForEvent("open"));
        Ctl.Signal(Sig);
        EXPECT_EQ(Ctl.Wait(), 0) << Sig;
        // Closed properly: the port is free for the next opener at once.
        EXPECT_EQ(RunCtl({"--port", Sim.Link(), "reset"}, Folder.Options()).Status, 0);
    }
}

TEST(CtlListenEnd, AClosedOutputEndsItAtTheNextArrival) {
    SimProcess Sim({"--quiet"});
    TempFolder Folder;
    CtlProcess::Options Opts = Folder.Options();
    Opts.OutputClosed = true;
    CtlProcess Ctl({"--port", Sim.Link(), "listen"}, Opts);
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send x");
    EXPECT_EQ(Ctl.Wait(), 0);
    EXPECT_EQ(Ctl.Err(), "");
}

TEST(CtlListenEnd, AnUnpluggedCardEndsItWithTheMessageAndStatusSix) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    const CtlProcess::Options Opts = Folder.Options({"COM1=" + Sim.Link()});
    CtlProcess Ctl({"--port", "COM1", "listen"}, Opts);
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send vorher\\r\\n");
    ASSERT_TRUE(Ctl.WaitForOut("vorher\r\n"));
    Sim.Control("vanish");
    EXPECT_EQ(Ctl.Wait(), 6);
    EXPECT_EQ(Ctl.Err(),
              FailureText("Unable to read com status: 5", EIO, {1, Sim.Link(), TMappingSource::Environment}));
    EXPECT_EQ(Ctl.Out(), "vorher\r\n");
}

// More than one read's worth waiting at the open, and nothing after it: all
// of it is shown, not only the first read.
TEST(CtlListenEnd, ShowsAllThatWaitsNotOnlyOneRead) {
    int Master, Slave;
    char Name[256];
    ASSERT_EQ(::openpty(&Master, &Slave, Name, nullptr, nullptr), 0);
    termios Raw{};
    ::tcgetattr(Slave, &Raw);
    ::cfmakeraw(&Raw);
    ::tcsetattr(Slave, TCSANOW, &Raw);
    std::string Bytes;
    for (int I = 0; Bytes.size() < 3000; ++I) Bytes += "Zeile " + std::to_string(I) + "\r\n";
    ASSERT_EQ(::write(Master, Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
    ASSERT_TRUE(WaitFor([&] {
        int Waiting = 0;
        return ::ioctl(Slave, FIONREAD, &Waiting) == 0 && size_t(Waiting) == Bytes.size();
    }));

    TempFolder Folder;
    CtlProcess Ctl({"--port", Name, "listen", "--seconds", "1"}, Folder.Options());
    EXPECT_EQ(Ctl.Wait(), 0) << Ctl.Err();
    EXPECT_EQ(Ctl.Out().size(), Bytes.size());
    EXPECT_EQ(Ctl.Out(), Bytes);
    ::close(Slave);
    ::close(Master);
}

}  // namespace
