// listen: what the card sends appears as it arrives, raw to a pipe and
// visible on a terminal; Ctrl-C, the time limit, a closed output and an
// unplugged card end it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <pty.h>
#include <regex>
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
    TPtyPair Pty;
    termios Raw{};
    ::tcgetattr(Pty.Slave, &Raw);
    ::cfmakeraw(&Raw);
    ::tcsetattr(Pty.Slave, TCSANOW, &Raw);
    std::string Bytes;
    for (int I = 0; Bytes.size() < 3000; ++I) Bytes += "Zeile " + std::to_string(I) + "\r\n";
    ASSERT_EQ(::write(Pty.Master, Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
    ASSERT_TRUE(WaitFor([&] {
        int Waiting = 0;
        return ::ioctl(Pty.Slave, FIONREAD, &Waiting) == 0 && size_t(Waiting) == Bytes.size();
    }));

    TempFolder Folder;
    CtlProcess Ctl({"--port", Pty.Name, "listen", "--seconds", "1"}, Folder.Options());
    EXPECT_EQ(Ctl.Wait(), 0) << Ctl.Err();
    EXPECT_EQ(Ctl.Out().size(), Bytes.size());
    EXPECT_EQ(Ctl.Out(), Bytes);
}

// --timestamps: each line begins with the local time to the millisecond
// (ISO 8601 with the zone's offset, here a zone 2 h 30 min east of UTC); a
// line without its end is ended after a pause, and what comes next gets a
// stamp of its own.
TEST(CtlListenOptions, TimestampsBeginEachLineAndEachChunkAfterAPause) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    CtlProcess Ctl({"--port", Sim.Link(), "listen", "--timestamps"}, Folder.Options({"TZ=XYZ-02:30"}));
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send eins\\r\\nzw");
    ASSERT_TRUE(Ctl.WaitForOut("zw\n"));  // the pause ended the line
    Sim.Control("send ei\\r\\n");
    ASSERT_TRUE(Ctl.WaitForOut("ei\r\n"));
    Ctl.Signal(SIGINT);
    EXPECT_EQ(Ctl.Wait(), 0);
    const std::string Stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+02:30 )";
    EXPECT_TRUE(std::regex_match(Ctl.Out(), std::regex(Stamp + "eins\r\n" + Stamp + "zw\n" + Stamp + "ei\r\n")))
        << Ctl.Out();
}

// --hex: as hexdump -C shows it, 16 bytes a line, offsets counting on; a
// short line is shown after a pause rather than held back.
TEST(CtlListenOptions, HexShowsSixteenBytesALineAsHexdumpDoes) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    CtlProcess::Options Opts = Folder.Options();
    Opts.Terminal = true;  // the hex view is the same on a terminal
    CtlProcess Ctl({"--port", Sim.Link(), "listen", "--hex"}, Opts);
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send 0123456789abcdefghij\\r\\n\\x01\\xff");
    const std::string Lines = "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                              "00000010  67 68 69 6a 0d 0a 01 ff                           |ghij....|\n";
    ASSERT_TRUE(Ctl.WaitForOut(Lines)) << Ctl.Out();
    Sim.Control("send Z");
    ASSERT_TRUE(Ctl.WaitForOut(Lines + "00000018  5a                                                |Z|\n")) << Ctl.Out();
    Ctl.Signal(SIGTERM);
    EXPECT_EQ(Ctl.Wait(), 0);
}

bool FileHolds(const std::string& Path, const std::string& Text) { return ReadFile(Path) == Text; }

// --log: appended to (what was there stays), as a file gets it (no terminal
// escapes); after logrotate has moved it away, SIGHUP reopens it by its name
// and the next lines go to the new file, while the call goes on.
TEST(CtlListenOptions, LogIsAppendedToAndReopenedOnHangUp) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    const std::string Log = Folder / "card.log";
    Folder.Write("card.log", "vorher\n");
    CtlProcess::Options Opts = Folder.Options();
    Opts.Terminal = true;
    CtlProcess Ctl({"--port", Sim.Link(), "listen", "--log", Log}, Opts);
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    Sim.Control("send eins\\r\\n");
    ASSERT_TRUE(WaitFor([&] { return FileHolds(Log, "vorher\neins\r\n"); })) << ReadFile(Log);
    ASSERT_TRUE(Ctl.WaitForOut("eins\\r\\n\n"));

    ASSERT_EQ(::rename(Log.c_str(), (Log + ".1").c_str()), 0);
    Ctl.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return ::access(Log.c_str(), F_OK) == 0; }));
    Sim.Control("send zwei\\r\\n");
    ASSERT_TRUE(WaitFor([&] { return FileHolds(Log, "zwei\r\n"); })) << ReadFile(Log);
    EXPECT_TRUE(Ctl.Running());
    Ctl.Signal(SIGTERM);
    EXPECT_EQ(Ctl.Wait(), 0);
    EXPECT_EQ(ReadFile(Log + ".1"), "vorher\neins\r\n");
    EXPECT_EQ(Ctl.Out(), "eins\\r\\n\nzwei\\r\\n\n");
}

// A log that cannot be opened or written ends the call with status 7 and
// why; nothing is dropped silently. (The written case: a FIFO whose reader
// goes away.)
TEST(CtlListenOptions, ALogThatCannotBeWrittenEndsTheCall) {
    SimProcess Sim({"--quiet", "--baud", "115200"});
    TempFolder Folder;
    const std::string Missing = Folder / "nowhere/card.log";
    CtlResult R = RunCtl({"--port", Sim.Link(), "listen", "--log", Missing}, Folder.Options());
    EXPECT_EQ(R.Status, 7);
    EXPECT_EQ(R.Err, "rs232-relais-ctl: cannot open the log " + Missing + ": No such file or directory\n");
    EXPECT_EQ(Sim.Events().size(), 1u) << "the port was not opened";

    const std::string Fifo = Folder / "fifo";
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const int Reader = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Reader, 0);
    CtlProcess Ctl({"--port", Sim.Link(), "listen", "--log", Fifo}, Folder.Options());
    ASSERT_TRUE(Sim.WaitForEvent("open"));
    ::close(Reader);
    Sim.Control("send x");
    EXPECT_EQ(Ctl.Wait(), 7);
    EXPECT_EQ(Ctl.Err(), "rs232-relais-ctl: cannot write to the log " + Fifo + ": Broken pipe\n");
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

}  // namespace
