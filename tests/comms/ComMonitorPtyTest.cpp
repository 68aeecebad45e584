// The monitor on a real pseudo-terminal: reception reports, unplugging, an
// idle port, many open/close cycles under traffic, and the waiter itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CommsTestSupport.h"
#include "SerialPlatform_posix.h"
#include "comms/ComThread.h"
#include "comms/Comms.h"

namespace {

class ComMonitorPty : public ::testing::Test {
protected:
    ComMonitorPty() { Port.SetDeviceName(Line.SlavePath); }
    ~ComMonitorPty() override { Port.Close(); }

    // The threads sleeping in an event wait now. Monitor threads are pooled,
    // so the port's monitor may run on a thread that existed before.
    static std::set<std::string> WaitingThreads() {
        std::set<std::string> Ids;
        for (const std::string& Id : TaskIds())
            if (InEventWait(Id)) Ids.insert(Id);
        return Ids;
    }

    // The monitor thread of the port opened after Before was taken: the one
    // thread that has begun an event wait since (a sanitizer may add threads
    // of its own).
    static std::string MonitorThread(const std::set<std::string>& Before) {
        std::string Tid;
        PumpUntil([&] {
            std::vector<std::string> Waiting;
            for (const std::string& Id : TaskIds())
                if (!Before.count(Id) && InEventWait(Id)) Waiting.push_back(Id);
            if (Waiting.size() == 1) Tid = Waiting.front();
            return Waiting.size() == 1;
        });
        return Tid;
    }

    // True while the thread sleeps in its event wait.
    static bool InEventWait(const std::string& Tid) {
        const long Nr = BlockedInSyscall(Tid);
#ifdef SYS_epoll_wait
        if (Nr == SYS_epoll_wait) return true;
#endif
        return Nr == SYS_epoll_pwait || Nr == SYS_epoll_pwait2;
    }

    Pty Line;
    TComPort Port{nullptr};
    ThreadExceptionCatcher Caught;
};

TEST_F(ComMonitorPty, ArrivingCharactersReachOnRxCharOnTheMainThread) {
    std::vector<std::string> Received;
    Port.SetEvents({evRxChar});
    Port.OnRxChar = [&](TObject* Sender, int32_t InQue) {
        EXPECT_TRUE(IsMainThread());
        EXPECT_EQ(Sender, &Port);
        std::string Text;
        EXPECT_EQ(Port.ReceiveText(Text, 1024), InQue);
        Received.push_back(Text);
    };
    Port.Open();
    Line.Write("AB");
    ASSERT_TRUE(PumpUntil([&] { return !Received.empty() && Received.back() == "AB"; }));
    Line.Write(std::string("C\0D", 3));
    ASSERT_TRUE(PumpUntil([&] { return Received.back() == std::string("C\0D", 3); }));
    EXPECT_TRUE(Caught.Messages.empty());
}

TEST_F(ComMonitorPty, UnreadCharactersCauseNoFurtherReports) {
    std::vector<int32_t> Reports;
    Port.SetEvents({evRxChar});
    Port.OnRxChar = [&](TObject*, int32_t InQue) { Reports.push_back(InQue); };  // reads nothing
    const auto Before = WaitingThreads();
    Port.Open();
    const std::string Monitor = MonitorThread(Before);
    ASSERT_FALSE(Monitor.empty());
    Line.Write("abc");
    ASSERT_TRUE(PumpUntil([&] { return !Reports.empty() && Reports.back() == 3; }));
    ASSERT_TRUE(PumpUntil([&] { return InEventWait(Monitor); }));
    const long Switches = ContextSwitches(Monitor);
    PumpFor(500);
    EXPECT_EQ(Reports, std::vector<int32_t>{3}) << "reported again while the bytes only waited";
    EXPECT_EQ(ContextSwitches(Monitor), Switches) << "the monitor woke up";
    Line.Write("d");  // new arrivals are reported, with all that waits
    ASSERT_TRUE(PumpUntil([&] { return Reports.size() == 2; }));
    EXPECT_EQ(Reports.back(), 4);
}

TEST_F(ComMonitorPty, ArrivalDuringAHandOverGivesOneMoreReportAtOnce) {
    std::vector<std::string> Received;
    Port.SetEvents({evRxChar});
    Port.OnRxChar = [&](TObject*, int32_t) {
        std::string Text;
        Port.ReceiveText(Text, 1024);
        if (Received.empty()) {
            // More bytes arrive while this hand-over runs.
            Line.Write("late");
            PumpUntil([&] { return Port.InputCount() == 4; });
        }
        Received.push_back(Text);
    };
    Port.Open();
    Line.Write("first");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() == 2; }));
    EXPECT_EQ(Received, (std::vector<std::string>{"first", "late"}));
}

TEST_F(ComMonitorPty, TxEmptyAfterAWrite) {
    int TxEmpty = 0;
    Port.SetEvents({evTxEmpty});
    Port.OnTxEmpty = [&](TObject*) { ++TxEmpty; };
    Port.Open();
    PumpFor(100);
    EXPECT_EQ(TxEmpty, 0);  // nothing written yet
    Port.SendText("0");
    ASSERT_TRUE(PumpUntil([&] { return TxEmpty == 1; }));
    Port.SendText("12");
    ASSERT_TRUE(PumpUntil([&] { return TxEmpty == 2; }));
    EXPECT_EQ(Line.Read(3), "012");
}

TEST_F(ComMonitorPty, AnIdlePortNeverWakesItsMonitor) {
    int Reports = 0;
    Port.OnRxChar = [&](TObject*, int32_t) { ++Reports; };  // all nine events, as a new port has
    const auto Before = WaitingThreads();
    Port.Open();
    const std::string Monitor = MonitorThread(Before);
    ASSERT_FALSE(Monitor.empty());
    const long Switches = ContextSwitches(Monitor);
    PumpFor(2000);
    EXPECT_EQ(ContextSwitches(Monitor), Switches);
    EXPECT_EQ(Reports, 0);
}

TEST_F(ComMonitorPty, UnpluggedDeviceIsReportedOnceWithoutSpinning) {
    int Closed = 0;
    Port.OnClose = [&](TObject*) { ++Closed; };
    const auto Before = WaitingThreads();
    Port.Open();
    const std::string Monitor = MonitorThread(Before);
    ASSERT_FALSE(Monitor.empty());
    Line.CloseMaster();  // the slave side hangs up, as an unplugged adapter does
    ASSERT_TRUE(PumpUntil([&] { return !Caught.Messages.empty(); }));
    ASSERT_TRUE(PumpUntil([&] { return InEventWait(Monitor); })) << BlockedInSyscall(Monitor) << " " << ContextSwitches(Monitor);
    const long Switches = ContextSwitches(Monitor);
    PumpFor(500);
    EXPECT_EQ(ContextSwitches(Monitor), Switches) << "the monitor spins on the lost device";
    EXPECT_EQ(Caught.Messages, std::vector<std::string>{"EComStatus: Unable to read com status: 5"});
    Port.Close();
    EXPECT_EQ(Closed, 1);
    EXPECT_EQ(Caught.Messages.size(), 1u);  // the purge does not report it again
    EXPECT_FALSE(InEventWait(Monitor));  // its body has ended (the system thread may be kept for later)

    Pty NewAdapter;
    Port.SetDeviceName(NewAdapter.SlavePath);
    std::string Received;
    Port.OnRxChar = [&](TObject*, int32_t) { Port.ReceiveText(Received, 1024); };
    Port.Open();
    NewAdapter.Write("ok");
    ASSERT_TRUE(PumpUntil([&] { return Received == "ok"; }));
    Port.Close();  // before this adapter goes too
}

TEST_F(ComMonitorPty, ManyOpenCloseCyclesUnderTrafficLeakNothing) {
    long Bytes = 0;
    Port.OnRxChar = [&](TObject*, int32_t) {
        std::string Text;
        while (Port.ReceiveText(Text, 1024) > 0) Bytes += long(Text.size());
    };
    Port.Open();  // the first open makes what lasts (the platform's records)
    Port.Close();
    const size_t Fds = OpenFdCount();
    const auto Threads = TaskIds();

    std::atomic<bool> Stop{false};
    std::thread Writer([&] {
        while (!Stop) {
            (void)!::write(Line.Master, "0123456789", 10);
            pollfd P{Line.Master, POLLOUT, 0};
            ::poll(&P, 1, 5);
        }
    });
    for (int I = 0; I < 1000; ++I) {
        Port.Open();
        if (I % 10 == 0) Port.SendText("x");
        if (I % 100 == 0) {
            // Now and then until something was received, so that closes also
            // meet hand-overs in flight.
            const long Seen = Bytes;
            EXPECT_TRUE(PumpUntil([&] { return Bytes > Seen; }));
        }
        Port.Close();
    }
    Stop = true;
    Writer.join();
    EXPECT_EQ(OpenFdCount(), Fds);
    EXPECT_EQ(TaskIds(), Threads);
    EXPECT_TRUE(Caught.Messages.empty()) << Caught.Messages.front();
}

TEST(PosixEventWaiter, TheStopWinsOverAReportReadyAtTheSameTime) {
    Pty Line;
    PosixSerialPlatform Platform;
    const int Fd = Platform.Open(Line.SlavePath);
    ASSERT_GE(Fd, 0);
    ASSERT_TRUE(Platform.SetState(Fd, TComPort(nullptr).BuildDCB()));  // raw, else "x" waits for a line end
    auto Waiter = Platform.CreateEventWaiter(Fd);
    Waiter->SetMask(EV_RXCHAR);
    Line.Write("x");
    int32_t Waiting = 0;
    ASSERT_TRUE(PumpUntil([&] { return Platform.InputCount(Fd, Waiting) && Waiting == 1; }));
    uint32_t Mask = 0;
    Waiter->Stop();
    EXPECT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::Stopped);
    EXPECT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::Stopped);  // it stays set
    Waiter.reset();

    auto Fresh = Platform.CreateEventWaiter(Fd);
    Fresh->SetMask(EV_RXCHAR | EV_CTS | EV_BREAK);
    // Characters that arrived before the wait began are reported.
    EXPECT_EQ(Fresh->Wait(Mask), SerialEventWaiter::Outcome::Report);
    EXPECT_EQ(Mask, EV_RXCHAR);
    Fresh.reset();
    Platform.Close(Fd);
}

// Bytes that arrived together with a hang-up are reported before the loss,
// so that they are read. A pseudo-terminal's hang-up drops its input, so a
// pipe shows the kernel's report of both at once (its other end closed).
TEST(PosixEventWaiter, InputThatCameWithAHangUpIsReportedBeforeTheLoss) {
    for (const bool StopAfterTheReport : {false, true}) {
        SCOPED_TRACE(StopAfterTheReport ? "stop after the report" : "no stop");
        int Pipe[2];
        ASSERT_EQ(::pipe2(Pipe, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(::write(Pipe[1], "bye", 3), 3);
        ::close(Pipe[1]);
        auto Waiter = CreatePosixEventWaiter(Pipe[0], std::make_shared<PosixDevice>(), std::make_shared<WaitSetCache>());
        Waiter->SetMask(EV_RXCHAR);
        uint32_t Mask = 0;
        // Not a report: the device is no longer watched, a further wait would sleep.
        ASSERT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::Report);
        EXPECT_EQ(Mask, EV_RXCHAR);
        char Bytes[8];
        EXPECT_EQ(::read(Pipe[0], Bytes, sizeof Bytes), 3);
        if (StopAfterTheReport) {
            Waiter->Stop();
            EXPECT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::Stopped);
        } else {
            EXPECT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::DeviceLost);
            Waiter->Stop();  // from now on only the stop ends a wait
            EXPECT_EQ(Waiter->Wait(Mask), SerialEventWaiter::Outcome::Stopped);
        }
        Waiter.reset();
        ::close(Pipe[0]);
    }
}

// The largest time-outs (MAXDWORD a byte and MAXDWORD more) give a deadline
// beyond what the clock counts: the write waits for the line all the same,
// instead of failing at once with a deadline that overflowed into the past.
TEST(PosixPlatform, TheLargestWriteTimeOutsWaitForTheLine) {
    Pty Line;
    PosixSerialPlatform Platform;
    const int Fd = Platform.Open(Line.SlavePath);
    ASSERT_GE(Fd, 0);
    ASSERT_TRUE(Platform.SetState(Fd, TComPort(nullptr).BuildDCB()));
    TCommTimeouts Longest = TComPort::BuildTimeouts();
    Longest.WriteTotalTimeoutMultiplier = Longest.WriteTotalTimeoutConstant = 0xFFFFFFFFu;
    ASSERT_TRUE(Platform.SetTimeouts(Fd, Longest));
    ASSERT_EQ(::tcflow(Fd, TCOOFF), 0);  // held until the line is released

    const std::string Data(4096, 'x');
    std::atomic<long> WriterTid{0};
    std::atomic<bool> Done{false};
    bool Ok = false;
    int Code = 0;
    std::thread Writer([&] {
        WriterTid = long(::syscall(SYS_gettid));
        int32_t Written = 0;
        Ok = Platform.Write(Fd, Data.data(), int32_t(Data.size()), Written, -1);
        Code = errno;
        Done = true;
    });
    // Held in its wait for the line, or (the fault) ended already.
    auto Waiting = [&] {
        const long Tid = WriterTid.load();
        if (!Tid) return false;
        const long Nr = BlockedInSyscall(std::to_string(Tid));
        return Nr == SYS_poll || Nr == SYS_ppoll;
    };
    EXPECT_TRUE(PumpUntil([&] { return Done.load() || Waiting(); }));
    ASSERT_EQ(::tcflow(Fd, TCOON), 0);
    std::string Arrived;
    PumpUntil([&] {
        Arrived += Line.Read(65536, 10);
        return Done.load() && Arrived.size() >= Data.size();
    });
    Writer.join();
    EXPECT_TRUE(Ok) << "errno " << Code;
    EXPECT_EQ(Arrived.size(), Data.size());
    Platform.Close(Fd);
}

}  // namespace
