// TComPort on a real pseudo-terminal: line settings as the kernel sees them,
// exclusive use, failures with their system codes, bytes in and out.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "CommsTestSupport.h"
#include "Termios2Probe.h"
#include "comms/Comms.h"

#ifndef TIOCGEXCL
#define TIOCGEXCL _IOR('T', 0x40, int)
#endif

namespace {

class ComPortPty : public ::testing::Test {
protected:
    ComPortPty() { Port.SetDeviceName(Line.SlavePath); }
    ~ComPortPty() override { Port.Close(); }

    // Runs hand-overs until the port has Count bytes waiting.
    void WaitForInput(int32_t Count) {
        ASSERT_TRUE(PumpUntil([&] { return Port.InputCount() >= Count; })) << "waiting " << Port.InputCount();
    }

    Pty Line;
    TComPort Port{nullptr};
};

TEST_F(ComPortPty, LineSettingsReachTheDevice) {
    struct Row {
        TBaudRate Baud;
        uint32_t Rate;
        speed_t Code;  // B0 where only BOTHER can carry the rate
        uint8_t DataBits;
        TParity Parity;
        TStopBits Stop;
        TFlowControl Flow;
        tcflag_t ParityFlags;
        bool Cstopb;
    };
    const Row Rows[] = {
        {br1200, 1200, B1200, 8, prNone, sbOneStopBit, fcNone, 0, false},  // the control window's line
        {br115200, 115200, B115200, 7, prEven, sbTwoStopBits, fcNone, PARENB, true},
        {br14400, 14400, B0, 8, prOdd, sbOneStopBit, fcRtsCts, PARENB | PARODD, false},
        {br56000, 56000, B0, 6, prMark, sbTwoStopBits, fcXonXoff, PARENB | PARODD | CMSPAR, true},
        {br110, 110, B110, 5, prSpace, sbOne5StopBits, fcNone, PARENB | CMSPAR, true},
    };
    for (const Row& R : Rows) {
        Port.SetBaudRate(R.Baud);
        Port.SetDataBits(R.DataBits);
        Port.SetParity(R.Parity);
        Port.SetStopBits(R.Stop);
        Port.SetFlowControl(R.Flow);
        Port.Open();
        termios T{};
        ASSERT_EQ(::tcgetattr(Port.Handle(), &T), 0);
        const std::string Case = std::to_string(R.Rate);
        // A pseudo-terminal forces CS8 and clears PARENB (the translation of
        // those is tested on its own); what it keeps must match.
        EXPECT_EQ(T.c_cflag & (PARODD | CMSPAR), R.ParityFlags & (PARODD | CMSPAR)) << Case;
        EXPECT_EQ((T.c_cflag & CSTOPB) != 0, R.Cstopb) << Case;
        EXPECT_EQ((T.c_cflag & CRTSCTS) != 0, R.Flow == fcRtsCts) << Case;
        EXPECT_EQ((T.c_iflag & IXON) != 0, R.Flow == fcXonXoff) << Case;
        EXPECT_EQ((T.c_iflag & IXOFF) != 0, R.Flow == fcXonXoff) << Case;
        EXPECT_EQ(T.c_iflag & (INPCK | IGNPAR | PARMRK | ISTRIP | ICRNL | IGNBRK | BRKINT), 0u)
            << Case << ": parity not checked, input raw";
        EXPECT_EQ(T.c_oflag & OPOST, 0u) << Case;
        EXPECT_EQ(T.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << Case;
        EXPECT_TRUE(T.c_cflag & CREAD) << Case;
        EXPECT_TRUE(T.c_cflag & CLOCAL) << Case;
        EXPECT_EQ(T.c_cc[VMIN], 1) << Case;
        EXPECT_EQ(T.c_cc[VTIME], 0) << Case;
        EXPECT_EQ(T.c_cc[VSTART], 17) << Case;
        EXPECT_EQ(T.c_cc[VSTOP], 19) << Case;
        if (R.Code != B0) {
            EXPECT_EQ(cfgetospeed(&T), R.Code) << Case;
        }
        uint32_t In = 0, Out = 0;
        bool Other = false;
        ASSERT_TRUE(ReadSpeeds(Port.Handle(), In, Out, Other));
        EXPECT_EQ(Out, R.Rate) << Case;
        EXPECT_EQ(In, R.Rate) << Case;
        EXPECT_EQ(Other, R.Code == B0) << Case;
    }
}

TEST_F(ComPortPty, StopBitsTheLineCannotCarryAreRefused) {
    const struct {
        uint8_t DataBits;
        TStopBits Stop;
    } Rows[] = {{6, sbOne5StopBits}, {7, sbOne5StopBits}, {8, sbOne5StopBits}, {5, sbTwoStopBits}};
    for (const auto& R : Rows) {
        Port.SetDataBits(R.DataBits);
        Port.SetStopBits(R.Stop);
        EXPECT_EQ(MessageOf<EComState>([&] { Port.Open(); }), "Unable to set com state: 22") << int(R.DataBits);
        EXPECT_FALSE(Port.Connected());
    }
    Port.SetStopBits(sbOneStopBit);
    EXPECT_NO_THROW(Port.Open());  // each refusal released the device
}

// The line settings of Fd as text, to compare them whole.
std::string LineSettings(int Fd) {
    termios T{};
    if (::tcgetattr(Fd, &T) != 0) return "unreadable";
    std::string Text = std::to_string(T.c_iflag) + " " + std::to_string(T.c_oflag) + " " +
                       std::to_string(T.c_cflag) + " " + std::to_string(T.c_lflag) + " cc";
    for (cc_t C : T.c_cc) Text += " " + std::to_string(C);
    uint32_t In = 0, Out = 0;
    bool Other = false;
    if (ReadSpeeds(Fd, In, Out, Other)) Text += " speeds " + std::to_string(In) + " " + std::to_string(Out);
    return Text;
}

// The next user of the line finds it as the component found it: what Open
// set goes with Close, also when Open failed after its settings had reached
// the device.
TEST_F(ComPortPty, CloseLeavesTheLineAsOpenFoundIt) {
    const int Watch = ::open(Line.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Watch, 0);
    // Not the pseudo-terminal's defaults, so that no default passes for them.
    termios Found{};
    ASSERT_EQ(::tcgetattr(Watch, &Found), 0);
    ::cfsetspeed(&Found, B4800);
    Found.c_cc[VMIN] = 4;
    Found.c_iflag |= IXANY;
    ASSERT_EQ(::tcsetattr(Watch, TCSANOW, &Found), 0);
    const std::string Before = LineSettings(Watch);

    Port.SetBaudRate(br115200);
    Port.Open();
    EXPECT_NE(LineSettings(Watch), Before);
    Port.Close();
    EXPECT_EQ(LineSettings(Watch), Before);

    Port.SetReadBufSize(-1);  // refused after the line settings went in
    EXPECT_EQ(MessageOf<EComState>([&] { Port.Open(); }), "Unable to set com state: 22");
    EXPECT_EQ(LineSettings(Watch), Before);
    ::close(Watch);
}

TEST_F(ComPortPty, OpenAndCloseOnARealDevice) {
    std::vector<std::string> Order;
    Port.OnOpen = [&](TObject*) { Order.push_back("OnOpen"); };
    Port.OnClose = [&](TObject*) { Order.push_back("OnClose"); };
    Port.Open();
    EXPECT_TRUE(Port.Connected());
    Port.Open();
    Port.Close();
    Port.Close();
    EXPECT_EQ(Order, (std::vector<std::string>{"OnOpen", "OnClose", "OnOpen", "OnClose"}));
    EXPECT_EQ(Port.Handle(), TComPort::INVALID_HANDLE_VALUE);
}

TEST_F(ComPortPty, OpenFailuresCarryTheSystemCode) {
    const struct {
        const char* Device;
        const char* Message;
        int Code;
    } Rows[] = {
        {"/dev/no-such-serial-device", "Unable to open com port: 2", ENOENT},
        {"/dev/null", "Unable to open com port: 25", ENOTTY},  // not a terminal
        {"", "Unable to open com port: 2", ENOENT},  // no device given
    };
    for (const auto& R : Rows) {
        TComPort Other(nullptr);
        Other.SetDeviceName(R.Device);
        bool Opened = false;
        Other.OnOpen = [&](TObject*) { Opened = true; };
        EXPECT_EQ(MessageOf<EComHandle>([&] { Other.Open(); }), R.Message);
        EXPECT_EQ(ErrorCodeOf<EComHandle>([&] { Other.Open(); }), R.Code);
        EXPECT_FALSE(Opened);
        EXPECT_FALSE(Other.Connected());
        EXPECT_EQ(Other.Handle(), TComPort::INVALID_HANDLE_VALUE);
    }
}

TEST_F(ComPortPty, OperationsOnAClosedPortFailWithTheirMessages) {
    std::string Text;
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("1"); }), "Unable to write to port: 9");
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText(""); }), "Unable to write to port: 9");
    EXPECT_EQ(MessageOf<EReadError>([&] { Port.ReceiveText(Text, 1024); }), "Unable to read from port: 9");
    EXPECT_EQ(MessageOf<EComStatus>([&] { Port.InputCount(); }), "Unable to read com status: 9");
    EXPECT_EQ(MessageOf<EComPurge>([&] { Port.ClearInput(); }), "Unable to purge com: 9");
}

TEST_F(ComPortPty, ExclusiveUseInThisProcessAndAnother) {
    Port.Open();
    TComPort Second(nullptr);
    Second.SetDeviceName(Line.SlavePath);
    EXPECT_EQ(MessageOf<EComHandle>([&] { Second.Open(); }), "Unable to open com port: 16");
    EXPECT_EQ(ErrorCodeOf<EComHandle>([&] { Second.Open(); }), EBUSY);
    EXPECT_FALSE(Second.Connected());

    const std::string Command = std::string(COMMS_OPEN_PROBE) + " " + Line.SlavePath;
    FILE* Probe = ::popen(Command.c_str(), "r");
    ASSERT_NE(Probe, nullptr);
    char Out[256] = {};
    ASSERT_NE(std::fgets(Out, sizeof Out, Probe), nullptr);
    EXPECT_NE(::pclose(Probe), 0);
    EXPECT_STREQ(Out, "Unable to open com port: 16\n");

    int Exclusive = 0;
    ASSERT_EQ(::ioctl(Port.Handle(), TIOCGEXCL, &Exclusive), 0);
    EXPECT_EQ(Exclusive, 1);
    Port.Close();
    // The exclusive mark is cleared again: the next opener is not refused.
    const int Raw = ::open(Line.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(Raw, 0);
    ASSERT_EQ(::ioctl(Raw, TIOCGEXCL, &Exclusive), 0);
    EXPECT_EQ(Exclusive, 0);
    ::close(Raw);
    EXPECT_NO_THROW(Second.Open());
    Second.Close();
}

// What another process with Environment set says on standard error when it
// opens Device and sends Text.
std::string ProbeTrace(const std::string& Environment, const std::string& Device, const std::string& Text) {
    const std::string Command =
        Environment + " " + COMMS_OPEN_PROBE + " '" + Device + "' " + (Text.empty() ? "" : Text) + " 2>&1 >/dev/null";
    FILE* Probe = ::popen(Command.c_str(), "r");
    if (!Probe) return "no probe";
    std::string Said;
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, Probe)) Said += Buf;
    ::pclose(Probe);
    return Said;
}

// With RELAIS_TRACE=1 a user sees what the component does, one line each
// with a time stamp; without it, nothing.
TEST_F(ComPortPty, TheTraceTellsEachStepOnlyWhenAskedFor) {
    std::string Said = ProbeTrace("RELAIS_TRACE=1", Line.SlavePath, "5");
    const std::vector<std::string> Steps = {"open " + Line.SlavePath + ": handle ",
                                            "configure handle ", ": 1200 baud, 8 data bits, parity none",
                                            "write handle ", ": 1 of 1 bytes", "wait handle ", ": stopped",
                                            "close handle "};
    size_t At = 0;
    for (const std::string& Step : Steps) {
        At = Said.find(Step, At);
        EXPECT_NE(At, std::string::npos) << Step << " in\n" << Said;
        if (At == std::string::npos) break;
    }
    std::istringstream Lines(Said);
    for (std::string L; std::getline(Lines, L);)
        EXPECT_EQ(L.rfind("relais-trace ", 0), 0u) << "every line is stamped: " << L;

    Said = ProbeTrace("RELAIS_TRACE=1", "/dev/no-such-serial-device", "");
    EXPECT_NE(Said.find("open /dev/no-such-serial-device failed: 2 ("), std::string::npos) << Said;
    EXPECT_EQ(ProbeTrace("RELAIS_TRACE=", Line.SlavePath, "5"), "");
    EXPECT_EQ(ProbeTrace("RELAIS_TRACE=0", "/dev/no-such-serial-device", ""), "");
}

TEST_F(ComPortPty, SendTextWritesTheBytesAsTheyAre) {
    Port.Open();
    EXPECT_EQ(Port.SendText(""), 0);
    EXPECT_EQ(Port.SendText("0"), 1);
    const std::string WithZero("a\0b\r\n", 5);
    EXPECT_EQ(Port.SendText(WithZero), 5);
    EXPECT_EQ(Line.Read(6), "0" + WithZero);  // nothing came of the empty text
}

// Closing purges the output queue; a command whose SendText has returned
// must not be among what that purge throws away.
TEST_F(ComPortPty, ACommandSentJustBeforeCloseArrives) {
    Port.SetEvents({});
    int Lost = 0;
    for (int Cycle = 0; Cycle < 3000; ++Cycle) {
        Port.Open();
        Port.SendText("0");
        Port.Close();
        if (Line.Read(1, 500) != "0") ++Lost;
    }
    EXPECT_EQ(Lost, 0);
}

TEST_F(ComPortPty, ReceiveTextGivesWhatIsWaitingAtOnce) {
    Port.SetEvents({});
    Port.Open();
    std::string Text = "old";
    EXPECT_EQ(Port.ReceiveText(Text, 1024), 0);  // nothing waiting: at once, empty
    EXPECT_EQ(Text, "");
    Line.Write(std::string("A\0B", 3));
    WaitForInput(3);
    EXPECT_EQ(Port.ReceiveText(Text, 1024), 3);
    EXPECT_EQ(Text, std::string("A\0B", 3));
    EXPECT_EQ(Port.ReceiveText(Text, 0), 0);
    EXPECT_EQ(Port.ReceiveText(Text, -5), 0);

    Line.Write(std::string(1500, 'x'));
    WaitForInput(1500);
    EXPECT_EQ(Port.ReceiveText(Text, 1024), 1024);
    EXPECT_EQ(Port.InputCount(), 476);
    EXPECT_EQ(Port.ReceiveText(Text, 1024), 476);
    EXPECT_EQ(Port.ReceiveText(Text, 1024), 0);
}

TEST_F(ComPortPty, ClearInputEmptiesTheInputQueue) {
    Port.SetEvents({});
    Port.Open();
    Line.Write("abc");
    WaitForInput(3);
    Port.ClearInput();
    Port.ClearOutput();
    EXPECT_EQ(Port.InputCount(), 0);
}

// A write held up on the line fails after 1000 ms a byte + 1500 ms, and what
// it could not send does not go out later, when the line is released.
TEST_F(ComPortPty, AWriteThatTimesOutIsAFailureAndIsNotSentLater) {
    Port.SetFlowControl(fcXonXoff);
    Port.SetEvents({});
    Port.Open();
    const struct {
        const char* Hold;
        std::function<void()> Stop, Start;
    } Rows[] = {
        {"XOFF from the other end",
         [&] {
             Line.Write("\x13m");  // XOFF, then a marker: once it is here the XOFF was seen
             WaitForInput(1);
             Port.ClearInput();
         },
         [&] { Line.Write("\x11"); }},
        {"output stopped on the port's side", [&] { ASSERT_EQ(::tcflow(Port.Handle(), TCOOFF), 0); },
         [&] { ASSERT_EQ(::tcflow(Port.Handle(), TCOON), 0); }},
    };
    for (const auto& R : Rows) {
        R.Stop();
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("0"); }), "Unable to write to port: 110") << R.Hold;
        EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2400)) << R.Hold;
        R.Start();
        EXPECT_EQ(Port.SendText("1"), 1) << R.Hold;
        EXPECT_EQ(Line.Read(2, 500), "1") << R.Hold;  // and nothing of the failed write
    }
}

// The write cancel: a held write ends as soon as its descriptor turns
// readable, fails with ECANCELED, and nothing of it goes out later; a write
// the line lets through is not touched by it.
TEST_F(ComPortPty, ACancelEndsAHeldWriteAtOnceAndNothingOfItGoesOutLater) {
    const int Cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(Cancel, 0);
    const uint64_t One = 1;
    Port.SetFlowControl(fcXonXoff);
    Port.SetEvents({});
    Port.SetWriteCancel(Cancel);
    Port.Open();

    ASSERT_EQ(::write(Cancel, &One, sizeof One), ssize_t(sizeof One));
    EXPECT_EQ(Port.SendText("free"), 4);  // nothing to wait for: the cancel is not looked at
    EXPECT_EQ(Line.Read(4), "free");

    // Held by XOFF from the other end, with the cancel already set: no wait
    // for the time-out (1000 ms a byte + 1500 ms).
    Line.Write("\x13m");  // XOFF, then a marker: once it is here the XOFF was seen
    WaitForInput(1);
    Port.ClearInput();
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("0"); }), "Unable to write to port: 125");
    Line.Write("\x11");
    // Held on the port's side, as output stopped by the system.
    ASSERT_EQ(::tcflow(Port.Handle(), TCOOFF), 0);
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("0"); }), "Unable to write to port: 125");

    // Held because the other end reads nothing: the write fills the line's
    // buffers (a few KiB) and waits; the cancel comes from another thread
    // once bytes have arrived, while the write is under way or already held.
    ASSERT_EQ(::tcflow(Port.Handle(), TCOON), 0);
    uint64_t Count;
    ASSERT_EQ(::read(Cancel, &Count, sizeof Count), ssize_t(sizeof Count));
    std::thread Canceller([&] {
        pollfd Arrival{Line.Master, POLLIN, 0};
        (void)::poll(&Arrival, 1, 10000);
        (void)!::write(Cancel, &One, sizeof One);
    });
    const std::string Big(200000, 'x');  // time-out: 200000 s
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText(Big); }), "Unable to write to port: 125");
    Canceller.join();

    ASSERT_EQ(::read(Cancel, &Count, sizeof Count), ssize_t(sizeof Count));
    std::string Arrived;
    for (std::string Part; !(Part = Line.Read(65536, 200)).empty();) Arrived += Part;
    EXPECT_LT(Arrived.size(), Big.size());
    EXPECT_EQ(Arrived.find_first_not_of('x'), std::string::npos);  // no "0" of the writes held before
    EXPECT_EQ(Port.SendText("1"), 1);
    EXPECT_EQ(Line.Read(2, 500), "1");  // and nothing of the cancelled writes
    Port.Close();
    ::close(Cancel);
}

// TrySendText never waits: on a free line the write ends in it; on a held
// one it gives back what went out, and FinishText, on another thread, ends
// the write as SendText would: the rest once the line takes it, or the
// cancel with nothing of it going out later.
TEST_F(ComPortPty, TrySendTextEndsAtOnceOrLeavesTheRestToFinishText) {
    const int Cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(Cancel, 0);
    const uint64_t One = 1;
    Port.SetEvents({});
    Port.SetWriteCancel(Cancel);
    int32_t Taken = -1;
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.TrySendText("1", Taken); }), "Unable to write to port: 9");
    Port.Open();

    EXPECT_TRUE(Port.TrySendText("12", Taken));
    EXPECT_EQ(Taken, 2);
    EXPECT_TRUE(Port.TrySendText("", Taken));
    EXPECT_EQ(Taken, 0);
    EXPECT_EQ(Line.Read(3, 500), "12");

    // Output stopped on the port's side: back at once, the write not ended.
    ASSERT_EQ(::tcflow(Port.Handle(), TCOOFF), 0);
    ASSERT_FALSE(Port.TrySendText("3", Taken));
    std::thread Restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::tcflow(Port.Handle(), TCOON), 0);
    });
    EXPECT_EQ(Port.FinishText("3", Taken), 1);
    Restart.join();
    EXPECT_EQ(Line.Read(2, 500), "3");

    // More than the line's buffers hold while the other end reads nothing:
    // part of it goes out at once, the rest once the other end reads.
    const std::string Big(100000, 'x');
    ASSERT_FALSE(Port.TrySendText(Big, Taken));
    EXPECT_GT(Taken, 0);
    EXPECT_LT(size_t(Taken), Big.size());
    std::string Arrived;
    std::thread Reader([&] {
        for (std::string Part;
             Arrived.size() < Big.size() && !(Part = Line.Read(Big.size() - Arrived.size(), 5000)).empty();)
            Arrived += Part;
    });
    EXPECT_EQ(Port.FinishText(Big, Taken), int32_t(Big.size()));
    Reader.join();
    EXPECT_EQ(Arrived, Big);

    // Held, then cancelled: nothing of the rest goes out later.
    ASSERT_FALSE(Port.TrySendText(Big, Taken));
    ASSERT_EQ(::write(Cancel, &One, sizeof One), ssize_t(sizeof One));
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.FinishText(Big, Taken); }), "Unable to write to port: 125");
    uint64_t Count;
    ASSERT_EQ(::read(Cancel, &Count, sizeof Count), ssize_t(sizeof Count));
    Arrived.clear();
    for (std::string Part; !(Part = Line.Read(65536, 200)).empty();) Arrived += Part;
    EXPECT_LE(Arrived.size(), size_t(Taken));
    EXPECT_EQ(Port.SendText("1"), 1);
    EXPECT_EQ(Line.Read(2, 500), "1");
    Port.Close();
    ::close(Cancel);
}

TEST_F(ComPortPty, LostDeviceFailsTransfersWithItsCode) {
    Port.SetEvents({});
    Port.Open();
    Line.CloseMaster();
    std::string Text;
    EXPECT_EQ(MessageOf<EReadError>([&] { Port.ReceiveText(Text, 1024); }), "Unable to read from port: 5");
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("0"); }), "Unable to write to port: 5");
    Port.Close();
    EXPECT_FALSE(Port.Connected());
}

}  // namespace
