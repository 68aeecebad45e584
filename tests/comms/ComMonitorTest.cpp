// The monitor's loop and dispatch, fed with chosen reports by the platform
// double: order, hand-over, stop, failures and what becomes of exceptions.
#include <gtest/gtest.h>

#include <atomic>

#include "CommsTestSupport.h"
#include "FakeSerialPlatform.h"
#include "comms/ComThread.h"
#include "comms/Comms.h"

namespace {

using Outcome = SerialEventWaiter::Outcome;

class ComMonitor : public ::testing::Test {
protected:
    ComMonitor() : Port(nullptr, Fake) {
        // Every dispatcher's callback notes itself in the platform's call log,
        // so callbacks and platform calls show in one order.
        Port.OnRxChar = [this](TObject*, int32_t InQue) { Fake->Log("RxChar " + std::to_string(InQue)); };
        auto Note = [this](const char* Name) { return [this, Name](TObject*) { Fake->Log(Name); }; };
        Port.OnTxEmpty = Note("TxEmpty");
        Port.OnBreak = Note("Break");
        Port.OnRing = Note("Ring");
        Port.OnCTS = Note("CTS");
        Port.OnDSR = Note("DSR");
        Port.OnRxFlag = Note("RxFlag");
        Port.OnRLSD = Note("RLSD");
        Port.OnError = Note("Error");
        Port.OnClose = Note("OnClose");
    }
    ~ComMonitor() override { Port.Close(); }

    // The callbacks in the log, without the platform calls around them.
    std::vector<std::string> Dispatched() {
        std::vector<std::string> Out;
        for (const std::string& C : Fake->TakeCalls())
            if (C != "InputCount") Out.push_back(C);
        return Out;
    }

    // Feeds one report and returns once its hand-over has run.
    void Deliver(uint32_t Bits) {
        const int Before = WakeUps.Count();
        Fake->PushReport(Bits);
        ASSERT_TRUE(WakeUps.WaitBeyond(Before));
        CheckSynchronize();
    }

    std::shared_ptr<FakeSerialPlatform> Fake = std::make_shared<FakeSerialPlatform>();
    TComPort Port;
    WakeUpCounter WakeUps;
    ThreadExceptionCatcher Caught;
};

TEST_F(ComMonitor, AllBitsOfOneReportInOneHandOverInTheFixedOrder) {
    Port.Open();
    Fake->TakeCalls();
    Fake->Waiting = 3;
    Deliver(0x1FF);
    EXPECT_EQ(WakeUps.Count(), 1);
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"RxChar 3", "TxEmpty", "Break", "Ring", "CTS", "DSR",
                                                       "RxFlag", "RLSD", "Error"}));
    Deliver(EV_RXCHAR | EV_ERR);
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"RxChar 3", "Error"}));
    Deliver(EV_RING | 0x8000);  // a bit outside the mask table is ignored
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Ring"}));
    Deliver(0);  // a report without bits: a hand-over that calls nothing
    EXPECT_EQ(WakeUps.Count(), 4);
    EXPECT_TRUE(Dispatched().empty());
}

TEST_F(ComMonitor, EmptyEventsStillStartAMonitorThatEndsWhenStopped) {
    Port.SetEvents({});
    Port.Open();
    EXPECT_EQ(Fake->LastMask, 0u);
    Fake->TakeCalls();
    Port.Close();
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Purge 10", "Purge 5", "Close 100", "OnClose"}));
}

TEST_F(ComMonitor, FailedReportIsDroppedAndTheNextOneDispatched) {
    Port.Open();
    Fake->TakeCalls();
    Fake->Push({Outcome::ReportFailed, EV_RXCHAR, 5});
    Deliver(EV_BREAK);
    EXPECT_EQ(WakeUps.Count(), 1);
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Break"}));
    EXPECT_TRUE(Caught.Messages.empty());
}

TEST_F(ComMonitor, StopWinsOverAReportReadyAtTheSameTime) {
    Port.Open();
    Fake->TakeCalls();
    // The report is ready but held back until the stop is set as well (Close
    // sets the stop before it waits).
    Fake->Hold(true);
    Fake->PushReport(EV_RXCHAR);
    Port.Close();
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Purge 10", "Purge 5", "Close 100", "OnClose"}));
    EXPECT_EQ(WakeUps.Count(), 0);
}

TEST_F(ComMonitor, CloseWhileTheMonitorWaitsInAHandOver) {
    Port.Open();
    Fake->TakeCalls();
    bool OpenDuringDispatch = false;
    Port.OnRxChar = [&](TObject*, int32_t) {
        OpenDuringDispatch = Port.Connected() && Port.Handle() != TComPort::INVALID_HANDLE_VALUE;
        Fake->Log("RxChar");
    };
    Fake->PushReport(EV_RXCHAR);
    // Until the monitor has queued its hand-over and is blocked in it; no
    // hand-over runs before Close.
    ASSERT_TRUE(WakeUps.WaitBeyond(0));
    Port.Close();
    EXPECT_TRUE(OpenDuringDispatch);
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"RxChar", "Purge 10", "Purge 5", "Close 100", "OnClose"}));
}

TEST_F(ComMonitor, ExceptionFromACallbackEndsTheLoopNotTheProcess) {
    Port.OnBreak = [](TObject*) { throw EReadError("Unable to read from port: 5"); };
    Port.Open();
    Fake->TakeCalls();
    Deliver(EV_RXCHAR | EV_BREAK | EV_ERR);  // Error is not reached
    ASSERT_TRUE(PumpUntil([&] { return !Caught.Messages.empty(); }));
    EXPECT_EQ(Caught.Messages, (std::vector<std::string>{"other: Unable to read from port: 5"}));
    Fake->PushReport(EV_RXCHAR);  // nobody waits for reports any more
    Port.Close();
    // The loop was left at once: no purge; Close still completes.
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"RxChar 0", "Close 100", "OnClose"}));
    EXPECT_FALSE(Port.Connected());
}

TEST_F(ComMonitor, StatusFailureInDoRxCharGoesToTheHook) {
    Port.Open();
    Fake->FailCall("InputCount", 5);
    Deliver(EV_RXCHAR | EV_TXEMPTY);
    ASSERT_TRUE(PumpUntil([&] { return !Caught.Messages.empty(); }));
    EXPECT_EQ(Caught.Messages, (std::vector<std::string>{"EComStatus: Unable to read com status: 5"}));
    Fake->TakeCalls();
    Port.Close();
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Close 100", "OnClose"}));
}

// The failure arises on the monitor thread while Close waits for it; it is
// shown by the next pass of the event loop, never from inside Close (where a
// modal box would open inside a window's deactivation).
TEST_F(ComMonitor, PurgeFailureAtTheEndIsReportedAfterCloseHasCompleted) {
    Fake->FailCall("Purge", 5);
    for (int Cycle = 0; Cycle < 200; ++Cycle) {
        Port.Open();
        Fake->TakeCalls();
        Port.Close();
        // ClearOutput is skipped when ClearInput failed.
        ASSERT_EQ(Dispatched(), (std::vector<std::string>{"Purge 10", "Close " + std::to_string(100 + Cycle),
                                                           "OnClose"}));
        ASSERT_TRUE(Caught.Messages.empty()) << "shown inside Close in cycle " << Cycle;
        EXPECT_TRUE(CheckSynchronize());
        ASSERT_EQ(Caught.Messages, (std::vector<std::string>{"EComPurge: Unable to purge com: 5"}));
        Caught.Messages.clear();
    }
}

TEST_F(ComMonitor, CloseRunsTheWaitingDispatchButLeavesAQueuedFailureToTheLoop) {
    Port.Open();
    Fake->TakeCalls();
    // The monitor queues a failure, then asks for a dispatch and blocks in it.
    Fake->Push({Outcome::DeviceLost, 0, 5});
    Fake->PushReport(EV_BREAK);
    ASSERT_TRUE(WakeUps.WaitBeyond(1));  // both queued; nothing has run
    Port.Close();
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Break", "Close 100", "OnClose"}));
    EXPECT_TRUE(Caught.Messages.empty()) << "shown inside Close";
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(Caught.Messages, (std::vector<std::string>{"EComStatus: Unable to read com status: 5"}));
}

TEST_F(ComMonitor, FailedWaitEndsTheLoopAndCloseDoesNotWait) {
    Port.Open();
    Fake->TakeCalls();
    Fake->Push({Outcome::Failed, 0, 9});
    Fake->PushReport(EV_RXCHAR);
    // The loop purges and ends on its own.
    std::vector<std::string> Calls;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& C : Fake->TakeCalls()) Calls.push_back(C);
        return Calls.size() == 2;
    }));
    EXPECT_EQ(Calls, (std::vector<std::string>{"Purge 10", "Purge 5"}));
    Port.Close();
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Close 100", "OnClose"}));
    EXPECT_EQ(WakeUps.Count(), 0);
}

TEST_F(ComMonitor, LostDeviceIsReportedOnceAndNotPurged) {
    Port.Open();
    Fake->TakeCalls();
    Fake->Push({Outcome::DeviceLost, 0, 5});
    ASSERT_TRUE(PumpUntil([&] { return !Caught.Messages.empty(); }));
    Port.Close();
    EXPECT_EQ(Caught.Messages, (std::vector<std::string>{"EComStatus: Unable to read com status: 5"}));
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"Close 100", "OnClose"}));
}

TEST_F(ComMonitor, OpenOnAnOpenPortReplacesTheMonitor) {
    Port.Open();
    Port.Open();
    Fake->TakeCalls();
    Deliver(EV_CTS);
    EXPECT_EQ(Dispatched(), (std::vector<std::string>{"CTS"}));
    EXPECT_EQ(WakeUps.Count(), 1);
}

}  // namespace
