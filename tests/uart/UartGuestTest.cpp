// TComPort on a real UART driver: the 8250 driver of a QEMU guest, whose
// second 16550 (/dev/ttyS1) is connected to a socket that run_guest.py drives
// on the host. Runs only inside that guest (the initramfs carries a marker
// file); on the host it would open the machine's own serial port.
//
// The host's side answers requests sent over the line itself, as control
// bytes that the data of these tests never contains:
//   \x02            send a break
//   \x05<n>\n       send n bytes of the stream pattern
//   \x06            answer "<ms> <data>\n": the data bytes received since the
//                   last answer and the milliseconds from the first to the last
//   \x10            send XOFF, then "H"
//   \x11 (XON)      send XON: the guest sends it with tcflow(TCION), which
//                   passes a line held by XOFF
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "CommsTestSupport.h"
#include "comms/Comms.h"

#ifndef TIOCM_LOOP
#define TIOCM_LOOP 0x8000  // the UART's loopback mode (asm-generic/termios.h)
#endif

namespace {

const char* const Device = "/dev/ttyS1";
const char* const GuestMarker = "/relais-uart-guest";

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point Start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// The pattern the host streams: printable, never a request or XON/XOFF.
std::string StreamPattern(size_t Count) {
    std::string S;
    for (size_t I = 0; I < Count; ++I) S += char('A' + I % 26);
    return S;
}

void Figure(const char* Format, double A, double B = 0) {
    std::printf("[ figure   ] ");
    std::printf(Format, A, B);
    std::printf("\n");
    std::fflush(stdout);
}

class Uart : public ::testing::Test {
protected:
    void SetUp() override {
        Port.SetDeviceName(Device);
        Port.SetBaudRate(br1200);  // the control window's line
        Port.OnRxChar = [this](TObject*, int32_t) {
            std::string Text;
            while (Port.ReceiveText(Text, 1024) > 0) Received += Text;
            ++RxReports;
        };
        Port.OnBreak = [this](TObject*) { ++Breaks; };
        Port.OnError = [this](TObject*) { ++Errors; };
        Port.OnTxEmpty = [this](TObject*) { ++TxEmpties; };
    }
    void TearDown() override {
        Port.Close();
        Port.SetFlowControl(fcNone);
        // What the host's side still counts from this test is not the next one's.
        Port.Open();
        Report();
        Port.Close();
    }

    // The host's record of the data bytes it received since the last report.
    struct HostReport {
        double Ms = 0;
        std::string Data;
    };
    HostReport Report() {
        Received.clear();
        Port.SendText("\x06");
        HostReport R;
        if (!PumpUntil([&] { return Received.find('\n') != std::string::npos; })) {
            ADD_FAILURE() << "no report from the host; got \"" << Received << "\"";
            return R;
        }
        const size_t Blank = Received.find(' ');
        R.Ms = std::atof(Received.substr(0, Blank).c_str());
        R.Data = Received.substr(Blank + 1, Received.find('\n') - Blank - 1);
        Received.clear();
        return R;
    }

    std::string HeldWriteTimesOut(const std::function<void(int Other)>& Release);

    TComPort Port{nullptr};
    std::string Received;
    int RxReports = 0, Breaks = 0, Errors = 0, TxEmpties = 0;
};

TEST_F(Uart, WriteAt1200BaudArrivesWholeAndInOrder) {
    Port.SetEvents({evRxChar});
    Port.Open();
    termios T{};
    ASSERT_EQ(::tcgetattr(Port.Handle(), &T), 0);
    EXPECT_EQ(cfgetospeed(&T), speed_t(B1200));
    const std::string Text = StreamPattern(120);  // one second of a paced 1200-baud line
    const auto Start = Clock::now();
    EXPECT_EQ(Port.SendText(Text), 120);
    const double WriteMs = MillisSince(Start);
    const HostReport Host = Report();
    EXPECT_EQ(Host.Data, Text);
    Figure("SendText of 120 bytes at 1200 baud: %.1f ms on the guest (a paced line takes 1000 ms)", WriteMs);
    Figure("host side: first to last of the 120 bytes %.1f ms", Host.Ms);
}

TEST_F(Uart, TransmitterEmptyOncePerWrite) {
    Port.SetEvents({evRxChar, evTxEmpty});
    Port.Open();
    PumpFor(300);
    EXPECT_EQ(TxEmpties, 0) << "nothing written yet";
    for (const std::string& Text : {std::string("ping"), StreamPattern(1000)}) {
        const int Before = TxEmpties;
        Port.SendText(Text);
        ASSERT_TRUE(PumpUntil([&] { return TxEmpties > Before; }, 20000)) << Text.size() << " bytes";
        PumpFor(300);
        EXPECT_EQ(TxEmpties, Before + 1) << Text.size() << " bytes";
    }
    EXPECT_EQ(Report().Data, "ping" + StreamPattern(1000));
}

TEST_F(Uart, BreakFromTheHostIsReported) {
    Port.SetEvents({evRxChar, evBreak, evError});
    Port.Open();
    Port.SendText("\x02");
    ASSERT_TRUE(PumpUntil([&] { return Breaks > 0; }, 20000)) << "received \"" << Received << "\"";
    EXPECT_EQ(Breaks, 1);
    EXPECT_EQ(Errors, 0) << "a break is not a framing error";
    // The driver puts a break into the input as a NUL byte.
    EXPECT_EQ(Received, std::string(1, '\0'));
}

TEST_F(Uart, EveryByteOfAStreamReachesTheHandler) {
    Port.SetEvents({evRxChar, evError});
    Port.Open();
    constexpr size_t Count = 3000;
    const auto Start = Clock::now();
    Port.SendText("\x05" + std::to_string(Count) + "\n");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= Count; }, 60000)) << Received.size() << " bytes";
    const double Ms = MillisSince(Start);
    EXPECT_EQ(Received, StreamPattern(Count));
    EXPECT_EQ(Errors, 0);
    Figure("stream of 3000 bytes: %.0f bytes/s on the guest, %.0f reports", Count * 1000.0 / Ms, RxReports);
    Received.clear();
}

// A write the line holds ends with the time-out code; the line is then
// released with Release. Gives what the host received after the release.
std::string Uart::HeldWriteTimesOut(const std::function<void(int Other)>& Release) {
    const auto Start = Clock::now();
    EXPECT_EQ(MessageOf<EWriteError>([&] { Port.SendText("x"); }), "Unable to write to port: 110");
    Figure("held 1-byte write failed after %.0f ms (limit 1000 ms per byte + 1500 ms)", MillisSince(Start));
    // A second descriptor on the device: root is not kept out by the exclusive mark.
    const int Other = ::open(Device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(Other, 0);
    Release(Other);
    ::close(Other);
    Received.clear();
    return Report().Data;
}

TEST_F(Uart, WriteHeldByXoffTimesOut) {
    Port.SetFlowControl(fcXonXoff);
    Port.SetEvents({evRxChar});
    Port.Open();
    Port.SendText("\x10");
    ASSERT_TRUE(PumpUntil([&] { return Received == "H"; }, 20000)) << "received \"" << Received << "\"";
    Received.clear();
    const std::string Late = HeldWriteTimesOut([](int Other) {
        // The host is asked for its XON with an XON of this side's own: the
        // driver sends a flow-control character even while output is held.
        EXPECT_EQ(::tcflow(Other, TCION), 0);
    });
    EXPECT_EQ(Late, "") << "a write reported as failed must not go out later";
}

// The emulated UART's modem inputs stay on for a socket (QEMU reads no modem
// lines from one), but in loopback mode CTS follows the UART's own RTS. The
// driver looks at CTS when the line settings change, so RTS is dropped in
// loopback and the settings are applied again.
TEST_F(Uart, WriteHeldByCtsTimesOut) {
    Port.SetFlowControl(fcRtsCts);
    Port.SetEvents({evRxChar});
    Port.Open();
    auto Reapply = [](int Fd) {
        termios T{};
        ASSERT_EQ(::tcgetattr(Fd, &T), 0);
        T.c_cflag &= ~CRTSCTS;
        ASSERT_EQ(::tcsetattr(Fd, TCSANOW, &T), 0);
        T.c_cflag |= CRTSCTS;
        ASSERT_EQ(::tcsetattr(Fd, TCSANOW, &T), 0);
    };
    const int Loop = TIOCM_LOOP, Rts = TIOCM_RTS;
    {
        const int Other = ::open(Device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(Other, 0);
        ASSERT_EQ(::ioctl(Other, TIOCMBIS, &Loop), 0);
        ASSERT_EQ(::ioctl(Other, TIOCMBIC, &Rts), 0);
        Reapply(Other);
        int Lines = 0;
        EXPECT_EQ(::ioctl(Other, TIOCMGET, &Lines), 0);
        EXPECT_EQ(Lines & TIOCM_CTS, 0) << "CTS follows RTS in loopback";
        ::close(Other);
    }
    const std::string Late = HeldWriteTimesOut([&](int Other) {
        // Out of loopback CTS is on again; the new settings let the driver see it.
        EXPECT_EQ(::ioctl(Other, TIOCMBIC, &Loop), 0);
        EXPECT_EQ(::ioctl(Other, TIOCMBIS, &Rts), 0);
        Reapply(Other);
    });
    EXPECT_EQ(Late, "") << "a write reported as failed must not go out later";
}

}  // namespace

int main(int argc, char** argv) {
    if (::access(GuestMarker, F_OK) != 0) {
        std::fprintf(stderr, "uart_guest_tests runs only inside the guest that run_guest.py starts\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
