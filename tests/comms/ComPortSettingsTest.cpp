// Settings, the records ApplyLineSettings builds, device names, event masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "FakeSerialPlatform.h"
#include "SerialPlatform_posix.h"
#include "comms/ComThread.h"
#include "comms/Comms.h"

namespace {

// A port built with only a null owner holds these defaults: 9600 baud on COM1, no parity, one stop
// bit, no flow control, 8 data bits, every event, DTR on, and 2048-byte read and write queues. It
// starts unconnected, with handle -1.
TEST(ComPortSettings, NewPortDefaults) {
    TComPort Port(nullptr);
    EXPECT_EQ(Port.BaudRate(), br9600);
    EXPECT_EQ(Port.Port(), COM1);
    EXPECT_EQ(Port.Parity(), prNone);
    EXPECT_EQ(Port.StopBits(), sbOneStopBit);
    EXPECT_EQ(Port.FlowControl(), fcNone);
    EXPECT_EQ(Port.DataBits(), 8);
    EXPECT_EQ(Port.Events(), TEvents::All());
    EXPECT_TRUE(Port.EnableDTR());
    EXPECT_EQ(Port.WriteBufSize(), 2048);
    EXPECT_EQ(Port.ReadBufSize(), 2048);
    // Each handler is tested as a boolean, so an unset handler must convert to false.
    EXPECT_FALSE(Port.OnRxChar || Port.OnTxEmpty || Port.OnBreak || Port.OnRing || Port.OnCTS || Port.OnDSR ||
                 Port.OnRLSD || Port.OnError || Port.OnRxFlag || Port.OnOpen || Port.OnClose);
    EXPECT_FALSE(Port.Connected());
    EXPECT_EQ(Port.Handle(), -1);
}

// Written data bits are held to the range 5 to 8. Values below 5 are stored as 5 and values above
// 8 as 8, so 0 and 4 give 5 while 9 and 255 give 8. Values inside the range are kept as written.
TEST(ComPortSettings, DataBitsHeldWithinFiveToEight) {
    const struct {
        uint8_t Written, Stored;
    } Rows[] = {{4, 5}, {0, 5}, {9, 8}, {255, 8}, {5, 5}, {7, 7}, {8, 8}, {6, 6}};
    for (const auto& R : Rows) {
        TComPort Port(nullptr);
        Port.SetDataBits(7);  // start away from the default so 8 is a real write
        Port.SetDataBits(R.Written);
        EXPECT_EQ(Port.DataBits(), R.Stored) << "written " << int(R.Written);
    }
}

// With every default except 1200 baud, the DCB sets only these fields. XonLim 512 is a quarter of
// the 2048-byte write queue. Fields not set here, such as Parity and StopBits, must equal what a
// default TDCB holds.
TEST(ComPortSettings, ControlWindowSettingsGiveTheDcb) {
    TComPort Port(nullptr);
    Port.SetBaudRate(br1200);
    TDCB Expected;
    Expected.DCBlength = 28;
    Expected.BaudRate = 1200;
    Expected.fBinary = 1;
    Expected.fDtrControl = 1;
    Expected.XonLim = 512;
    Expected.XoffLim = 1;
    Expected.ByteSize = 8;
    Expected.XonChar = 17;
    Expected.XoffChar = 19;
    EXPECT_EQ(Port.BuildDCB(), Expected);
}

// Each row makes one setter call and names the DCB fields that call changes. Every other field
// must stay as the defaults' DCB has it.
TEST(ComPortSettings, DcbCases) {
    struct Row {
        const char* Name;
        std::function<void(TComPort&)> Set;
        std::function<void(TDCB&)> Change;  // from the defaults' DCB
    };
    // The read queue size leaves the DCB untouched, while XonLim follows the write queue: 1003 / 4
    // = 250 by integer division. RTS/CTS sets two fields, and so does XON/XOFF.
    const Row Rows[] = {
        {"RTS/CTS", [](TComPort& P) { P.SetFlowControl(fcRtsCts); },
         [](TDCB& D) { D.fOutxCtsFlow = 1; D.fRtsControl = 2; }},
        {"XON/XOFF", [](TComPort& P) { P.SetFlowControl(fcXonXoff); },
         [](TDCB& D) { D.fOutX = 1; D.fInX = 1; }},
        {"DTR off", [](TComPort& P) { P.SetEnableDTR(false); }, [](TDCB& D) { D.fDtrControl = 0; }},
        {"queues", [](TComPort& P) { P.SetReadBufSize(100); }, [](TDCB&) {}},
        {"XonLim from the output queue", [](TComPort& P) { P.SetWriteBufSize(1003); },
         [](TDCB& D) { D.XonLim = 250; }},
        {"mark parity", [](TComPort& P) { P.SetParity(prMark); }, [](TDCB& D) { D.Parity = 3; }},
        {"space parity", [](TComPort& P) { P.SetParity(prSpace); }, [](TDCB& D) { D.Parity = 4; }},
        {"odd parity", [](TComPort& P) { P.SetParity(prOdd); }, [](TDCB& D) { D.Parity = 1; }},
        {"1.5 stop bits", [](TComPort& P) { P.SetStopBits(sbOne5StopBits); }, [](TDCB& D) { D.StopBits = 1; }},
        {"2 stop bits", [](TComPort& P) { P.SetStopBits(sbTwoStopBits); }, [](TDCB& D) { D.StopBits = 2; }},
        {"115200", [](TComPort& P) { P.SetBaudRate(br115200); }, [](TDCB& D) { D.BaudRate = 115200; }},
        {"14400", [](TComPort& P) { P.SetBaudRate(br14400); }, [](TDCB& D) { D.BaudRate = 14400; }},
        {"110", [](TComPort& P) { P.SetBaudRate(br110); }, [](TDCB& D) { D.BaudRate = 110; }},
        {"7 data bits", [](TComPort& P) { P.SetDataBits(7); }, [](TDCB& D) { D.ByteSize = 7; }},
    };
    // The baseline is built once. Checking its baud rate first means each row's difference is
    // measured from a known starting point.
    const TDCB Defaults = TComPort(nullptr).BuildDCB();
    EXPECT_EQ(Defaults.BaudRate, 9600u);
    for (const Row& R : Rows) {
        TComPort Port(nullptr);
        R.Set(Port);
        TDCB Expected = Defaults;
        R.Change(Expected);
        EXPECT_EQ(Port.BuildDCB(), Expected) << R.Name;
    }
}

// The loop indexes Bauds by the enum value, so it relies on br110 being 0 and the members running
// in this order without gaps. For example, br14400 is index 7 and gives 14400.
TEST(ComPortSettings, EveryBaudRateOfTheEnumeration) {
    const uint32_t Bauds[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200};
    for (int I = br110; I <= br115200; ++I) {
        TComPort Port(nullptr);
        Port.SetBaudRate(TBaudRate(I));
        EXPECT_EQ(Port.BuildDCB().BaudRate, Bauds[I]);
    }
}

// BuildTimeouts is static and needs no port. A maximal read interval with a zero multiplier and
// constant makes a read return at once with whatever is waiting. The write gets a total bound
// built from a multiplier of 1000 and a constant of 1500.
TEST(ComPortSettings, TimeoutsReadAtOnceAndBoundTheWrite) {
    const TCommTimeouts T = TComPort::BuildTimeouts();
    EXPECT_EQ(T.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(T.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(T.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(T.WriteTotalTimeoutMultiplier, 1000u);
    EXPECT_EQ(T.WriteTotalTimeoutConstant, 1500u);
}

// Open hands the platform the device name, then the DCB, then timeouts read and rewritten, then
// the queue sizes, in that order. The read size 100 becomes the input queue and the default 2048
// the output queue.
TEST(ComPortSettings, OpenHandsTheRecordsAndQueueSizesToThePlatform) {
    auto Fake = std::make_shared<FakeSerialPlatform>();
    TComPort Port(nullptr, Fake);
    Port.SetBaudRate(br1200);
    Port.SetReadBufSize(100);
    Port.SetDeviceName("/nonexistent/ttyRelais2");
    Port.Open();
    EXPECT_EQ(Fake->LastDcb, Port.BuildDCB());
    EXPECT_EQ(Fake->LastTimeouts, TComPort::BuildTimeouts());  // the stale values read were all replaced
    EXPECT_EQ(Fake->LastInQueue, 100);
    EXPECT_EQ(Fake->LastOutQueue, 2048);
    const auto Calls = Fake->TakeCalls();
    const std::vector<std::string> Expected = {"Open /nonexistent/ttyRelais2", "SetState", "GetTimeouts", "SetTimeouts",
                                               "SetupQueues"};
    // Only the first five calls are compared; anything Open does after them is not checked here.
    EXPECT_EQ(std::vector<std::string>(Calls.begin(), Calls.begin() + 5), Expected);
}

// The program's COMn mapping is not the component's business: it opens the
// device it is given, whatever the port and the environment say.
TEST(ComPortSettings, OpenOpensTheDeviceItIsGiven) {
    auto Fake = std::make_shared<FakeSerialPlatform>();
    TComPort Port(nullptr, Fake);
    ::setenv("COM2", "/nonexistent/ttyRelais9", 1);
    Port.SetPort(COM2);
    Port.SetDeviceName("/nonexistent/serial/by-id/usb-adapter");
    Port.Open();
    Port.Close();
    ::unsetenv("COM2");
    const auto Calls = Fake->TakeCalls();
    // The device name is opened exactly once, and the second count shows that no other path was
    // opened either, the COM2 environment value included.
    EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "Open /nonexistent/serial/by-id/usb-adapter"), 1);
    EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(), [](const std::string& C) { return C.rfind("Open", 0) == 0; }),
              1);
}

// PortName follows the port enum. Indexing Names by that value needs COM1 to be 0.
TEST(ComPortSettings, PortNames) {
    TComPort Port(nullptr);
    const char* Names[] = {"COM1", "COM2", "COM3", "COM4"};
    for (int I = COM1; I <= COM4; ++I) {
        Port.SetPort(TPortType(I));
        EXPECT_EQ(Port.PortName(), Names[I]);
    }
}

// Each event maps to its own mask bit, and a set ORs its members' bits. For example, RxChar 0x0001
// with Error 0x0080 gives 0x0081, all nine events give 0x01FF, and the empty set gives 0.
TEST(ComPortSettings, EventMaskHoldsExactlyTheMembers) {
    const struct {
        TEvents Events;
        uint32_t Mask;
    } Rows[] = {
        {{}, 0},
        {{evRxChar}, 0x0001},
        {{evTxEmpty}, 0x0004},
        {{evRxFlag}, 0x0002},
        {{evRing}, 0x0100},
        {{evBreak}, 0x0040},
        {{evCTS}, 0x0008},
        {{evDSR}, 0x0010},
        {{evError}, 0x0080},
        {{evRLSD}, 0x0020},
        {{evRxChar, evError}, 0x0081},
        {TEvents::All(), 0x01FF},
    };
    // On a failure the set's bits are printed with the row.
    for (const auto& R : Rows) EXPECT_EQ(TComThread::EventMaskOf(R.Events), R.Mask) << R.Events.Bits();
}

// Children register with their owner on creation and leave its list when deleted. Deleting the
// owner deletes the port it still owns.
TEST(ComPortSettings, OwnerDestroysWhatItOwns) {
    auto* Owner = new TComponent(nullptr);
    auto Fake = std::make_shared<FakeSerialPlatform>();
    auto* Port = new TComPort(Owner, Fake);
    auto* Early = new TComponent(Owner);
    EXPECT_EQ(Owner->Components().size(), 2u);
    delete Early;  // goes first: leaves the owner's list
    EXPECT_EQ(Owner->Components().size(), 1u);
    Port->Open();
    int Closed = 0;
    // The handler is attached after Open, so only the close made during destruction is counted.
    Port->OnClose = [&](TObject*) { ++Closed; };
    delete Owner;  // destroys the port, which closes first
    EXPECT_EQ(Closed, 1);
    // The port's handle was handed back to the platform when it closed.
    EXPECT_EQ(Fake->OpenHandles, 0);
}

}  // namespace
