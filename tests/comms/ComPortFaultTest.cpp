// Open/Close order and every failure with its message, through the platform
// double (the real device cannot be made to fail at each step).
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "CommsTestSupport.h"
#include "FakeSerialPlatform.h"
#include "comms/Comms.h"

namespace {

// Each test drives a port built on the platform double; Order records the open and close callbacks
// so tests can check how many ran and in what order.
class ComPortFault : public ::testing::Test {
protected:
    ComPortFault() : Port(nullptr, Fake) {
        Port.OnOpen = [this](TObject* Sender) {
            EXPECT_EQ(Sender, &Port);
            Order.push_back("OnOpen");
        };
        Port.OnClose = [this](TObject* Sender) {
            EXPECT_EQ(Sender, &Port);
            EXPECT_FALSE(Port.Connected());  // runs when the port is already closed
            Order.push_back("OnClose");
        };
    }

    ~ComPortFault() override { Port.Close(); }  // while Order still exists

    // Fake is declared before Port, so members are initialised in that order and Port's
    // constructor receives an already built double.
    std::shared_ptr<FakeSerialPlatform> Fake = std::make_shared<FakeSerialPlatform>();
    TComPort Port;
    std::vector<std::string> Order;
};

// A second Open on an open port closes it first, so the callbacks alternate and the handle
// changes; OpenHandles at 0 shows that both handles were released.
TEST_F(ComPortFault, OpenAndCloseCallbacks) {
    Port.Close();  // not connected: nothing
    EXPECT_TRUE(Order.empty());
    Port.Open();
    EXPECT_TRUE(Port.Connected());
    EXPECT_NE(Port.Handle(), TComPort::INVALID_HANDLE_VALUE);
    const int First = Port.Handle();
    Port.Open();  // closes first
    EXPECT_NE(Port.Handle(), First);
    Port.Close();
    Port.Close();
    EXPECT_EQ(Order, (std::vector<std::string>{"OnOpen", "OnClose", "OnOpen", "OnClose"}));
    EXPECT_EQ(Port.Handle(), TComPort::INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fake->OpenHandles, 0);
}

// Each row makes one platform call fail. A failed Open raises EComHandle, and a failure in any
// later settings step raises EComState; both carry the failing call's code. Each row uses a new
// double and port, so one row's failure cannot leak into the next.
TEST_F(ComPortFault, OpenFailuresLeaveThePortClosedAndTheHandleReleased) {
    const struct {
        const char* Call;
        int Code;
        const char* Message;
    } Rows[] = {
        {"Open", 2, "Unable to open com port: 2"},
        {"Open", 16, "Unable to open com port: 16"},
        {"Open", 13, "Unable to open com port: 13"},
        {"SetState", 22, "Unable to set com state: 22"},
        {"GetTimeouts", 5, "Unable to set com state: 5"},
        {"SetTimeouts", 1, "Unable to set com state: 1"},
        {"SetupQueues", 12, "Unable to set com state: 12"},
    };
    for (const auto& R : Rows) {
        auto F = std::make_shared<FakeSerialPlatform>();
        TComPort P(nullptr, F);
        bool Opened = false;
        P.OnOpen = [&](TObject*) { Opened = true; };
        F->FailCall(R.Call, R.Code);
        // Open is called twice, once for the message and once for the code, so the test relies on
        // the failure set by FailCall applying to both calls.
        const std::string Message = std::string(R.Call) == "Open"
                                        ? MessageOf<EComHandle>([&] { P.Open(); })
                                        : MessageOf<EComState>([&] { P.Open(); });
        EXPECT_EQ(Message, R.Message) << R.Call;
        const int Code = std::string(R.Call) == "Open" ? ErrorCodeOf<EComHandle>([&] { P.Open(); })
                                                       : ErrorCodeOf<EComState>([&] { P.Open(); });
        EXPECT_EQ(Code, R.Code) << R.Call;
        EXPECT_FALSE(Opened);
        EXPECT_FALSE(P.Connected());
        EXPECT_EQ(P.Handle(), TComPort::INVALID_HANDLE_VALUE) << R.Call;
        EXPECT_EQ(F->OpenHandles, 0) << R.Call << ": a handle whose settings failed must not stay open";
    }
}

// The second Open closes the working port, which fires OnClose, and then fails in SetState without
// firing OnOpen; the later Close finds nothing to close.
TEST_F(ComPortFault, FailedOpenOfAnOpenPortClosesItFirst) {
    Port.Open();
    Fake->FailCall("SetState", 22);
    EXPECT_EQ(MessageOf<EComState>([&] { Port.Open(); }), "Unable to set com state: 22");
    EXPECT_EQ(Order, (std::vector<std::string>{"OnOpen", "OnClose"}));
    EXPECT_FALSE(Port.Connected());
    EXPECT_EQ(Fake->OpenHandles, 0);
    Port.Close();  // nothing more
    EXPECT_EQ(Order.size(), 2u);
}

// All four calls fail at once; each operation reaches only its own platform call, so it throws its
// own exception type with that call's code.
TEST_F(ComPortFault, TransferStatusAndPurgeFailures) {
    Port.Open();
    Fake->FailCall("Write", 110);
    Fake->FailCall("Read", 5);
    Fake->FailCall("InputCount", 5);
    Fake->FailCall("Purge", 9);
    std::string Text = "keep";
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("1"); }), "Unable to write to port: 110");
    EXPECT_EQ(MessageOf<EReadError>([&] { Port.ReceiveText(Text, 1024); }), "Unable to read from port: 5");
    EXPECT_EQ(MessageOf<EComStatus>([&] { Port.InputCount(); }), "Unable to read com status: 5");
    EXPECT_EQ(MessageOf<EComPurge>([&] { Port.ClearInput(); }), "Unable to purge com: 9");
    EXPECT_EQ(MessageOf<EComPurge>([&] { Port.ClearOutput(); }), "Unable to purge com: 9");
    // The code travels beside the message, for whoever needs it.
    EXPECT_EQ(ErrorCodeOf<EWriteError>([&] { Port.SendText("1"); }), 110);
    EXPECT_EQ(ErrorCodeOf<EReadError>([&] { Port.ReceiveText(Text, 1024); }), 5);
    EXPECT_EQ(ErrorCodeOf<EComStatus>([&] { Port.InputCount(); }), 5);
    EXPECT_EQ(ErrorCodeOf<EComPurge>([&] { Port.ClearInput(); }), 9);
    EXPECT_TRUE(Port.Connected());  // a failed transfer leaves the port as it was
}

TEST_F(ComPortFault, OpenReleasesTheDeviceWhenTheMonitorCannotBeMade) {
    // A SetMask failure surfaces as a std::system_error carrying EAGAIN rather than as EComState,
    // and the device opened before it must still be closed.
    Fake->FailCall("SetMask", EAGAIN);  // its modem-line helper thread cannot start
    int Code = 0;
    try {
        Port.Open();
    } catch (const std::system_error& E) {
        Code = E.code().value();
    }
    EXPECT_EQ(Code, EAGAIN);
    EXPECT_FALSE(Port.Connected());
    EXPECT_EQ(Port.Handle(), TComPort::INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fake->OpenHandles, 0) << "the device would read as busy from now on";
    EXPECT_TRUE(Order.empty());
    // Heal lifts the failure, so the same port object opens normally afterwards.
    Fake->Heal("SetMask");
    Port.Open();
    EXPECT_TRUE(Port.Connected());
    EXPECT_EQ(Fake->OpenHandles, 1);
}

// A command reported as failed must not reach the card when the line is
// released: a write that timed out or was cancelled drops what it left in
// the output queue.
TEST_F(ComPortFault, AWriteThatTimedOutIsNotSentLater) {
    // Each row gives the code for Write to fail with, whether Purge also fails, and the platform
    // calls expected after Open. Purge 5 is the value ClearOutput sends (see PurgeFlags), so for
    // time-outs and cancels the output queue is purged, while EIO leaves it alone. In the second
    // row the purge fails with EBADF, but the message still carries 110 from the write.
    const struct {
        int WriteCode;
        bool PurgeFails;
        std::vector<std::string> Calls;
        const char* Message;
    } Rows[] = {
        {ETIMEDOUT, false, {"Write 2", "Purge 5"}, "Unable to write to port: 110"},
        {ETIMEDOUT, true, {"Write 2", "Purge 5"}, "Unable to write to port: 110"},  // still the write's code
        {ECANCELED, false, {"Write 2", "Purge 5"}, "Unable to write to port: 125"},
        {EIO, false, {"Write 2"}, "Unable to write to port: 5"},  // a device that has gone keeps nothing
    };
    for (const auto& R : Rows) {
        auto F = std::make_shared<FakeSerialPlatform>();
        TComPort P(nullptr, F);
        // The cancel value is passed through to the platform's write unchanged, as LastWriteCancel
        // confirms.
        P.SetWriteCancel(42);
        P.Open();
        F->TakeCalls();
        F->FailCall("Write", R.WriteCode);
        if (R.PurgeFails) F->FailCall("Purge", EBADF);
        EXPECT_EQ(MessageOf<EWriteError>([&] { P.SendText("12"); }), R.Message);
        EXPECT_EQ(F->TakeCalls(), R.Calls) << R.Message;
        EXPECT_EQ(F->LastWriteCancel, 42);  // the write waits on the caller's cancel
    }
}

// The owner destroys the port at the end of the block even though OnClose throws; the exception is
// queued instead of escaping the destructor.
TEST(ComPortDestruction, AFailingOnCloseDoesNotStopTheDestruction) {
    ThreadExceptionCatcher Caught;
    auto Fake = std::make_shared<FakeSerialPlatform>();
    {
        TComponent Owner(nullptr);
        auto* Port = new TComPort(&Owner, Fake);  // the owner destroys it
        Port->OnClose = [](TObject*) { throw EWriteError("Unable to write to port: 5"); };
        Port->Open();
    }
    // The handle is released even though OnClose threw during destruction.
    EXPECT_EQ(Fake->OpenHandles, 0);
    // Shown by the event loop, like the monitor's failures, not from inside
    // a destructor.
    EXPECT_TRUE(Caught.Messages.empty());
    // CheckSynchronize runs the queued hand-over, and only then does the hook receive the message,
    // with an "other: " prefix for an exception type it does not name.
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(Caught.Messages, std::vector<std::string>{"other: Unable to write to port: 5"});
}

// The double logs each purge with its flag value, so the input and output purges can be told apart
// in order.
TEST_F(ComPortFault, PurgeFlags) {
    Port.Open();
    Fake->TakeCalls();
    Port.ClearInput();
    Port.ClearOutput();
    EXPECT_EQ(Fake->TakeCalls(), (std::vector<std::string>{"Purge 10", "Purge 5"}));
}

// Without OnRxChar, DoRxChar makes no platform call at all. With it, the current input count is
// passed on, 0 and 1500 here. When the count fails, EComStatus is thrown before the callback runs,
// so Seen still holds two entries.
TEST_F(ComPortFault, DoRxCharAsksForTheCountOnlyWhenAssigned) {
    Port.DoRxChar();
    EXPECT_TRUE(Fake->TakeCalls().empty());
    Fake->Waiting = 0;
    std::vector<int32_t> Seen;
    Port.OnRxChar = [&](TObject* Sender, int32_t InQue) {
        EXPECT_EQ(Sender, &Port);
        Seen.push_back(InQue);
    };
    Port.DoRxChar();
    Fake->Waiting = 1500;
    Port.DoRxChar();
    EXPECT_EQ(Seen, (std::vector<int32_t>{0, 1500}));
    Fake->FailCall("InputCount", 5);
    EXPECT_EQ(MessageOf<EComStatus>([&] { Port.DoRxChar(); }), "Unable to read com status: 5");
    EXPECT_EQ(Seen.size(), 2u);
}

// Each dispatcher calls only its own callback; the list follows the order of the calls, not any
// fixed table.
TEST_F(ComPortFault, DispatchersCallOnlyAssignedCallbacks) {
    std::vector<std::string> Called;
    auto Note = [&](const char* Name) { return [&Called, Name](TObject*) { Called.push_back(Name); }; };
    // Unassigned: nothing happens.
    Port.DoTxEmpty(); Port.DoRxFlag(); Port.DoRing(); Port.DoBreak(); Port.DoCTS();
    Port.DoDSR(); Port.DoError(); Port.DoRLSD();
    EXPECT_TRUE(Called.empty());
    Port.OnTxEmpty = Note("TxEmpty"); Port.OnRxFlag = Note("RxFlag"); Port.OnRing = Note("Ring");
    Port.OnBreak = Note("Break"); Port.OnCTS = Note("CTS"); Port.OnDSR = Note("DSR");
    Port.OnError = Note("Error"); Port.OnRLSD = Note("RLSD");
    Port.DoTxEmpty(); Port.DoRxFlag(); Port.DoRing(); Port.DoBreak(); Port.DoCTS();
    Port.DoDSR(); Port.DoError(); Port.DoRLSD();
    EXPECT_EQ(Called, (std::vector<std::string>{"TxEmpty", "RxFlag", "Ring", "Break", "CTS", "DSR", "Error",
                                                 "RLSD"}));
}

// Settings changed while the port is open are only stored. The device keeps 9600 baud and mask
// 0x1FF until the next Open, which closes the port and sends 115200 and mask 0x1.
TEST_F(ComPortFault, SettingsChangedWhileOpenActAtTheNextOpen) {
    Port.Open();
    Port.SetBaudRate(br115200);
    Port.SetEvents({evRxChar});
    EXPECT_EQ(Fake->LastDcb.BaudRate, 9600u);
    EXPECT_EQ(Fake->LastMask, 0x1FFu);
    Port.Open();
    EXPECT_EQ(Fake->LastDcb.BaudRate, 115200u);
    EXPECT_EQ(Fake->LastMask, 0x1u);
}

}  // namespace
