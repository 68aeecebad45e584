// The termios2 that a TDCB becomes (a pseudo-terminal forces 8 data bits and
// no parity, so those are checked here rather than on the device).
#include <gtest/gtest.h>

#include <cerrno>

#include "SerialTermios_posix.h"
#include "comms/Comms.h"

namespace {

// Sets each line setting on a port that is never opened and returns the TDCB that BuildDCB makes
// of them, so the conversion can be tested without a device.
TDCB LineOf(TBaudRate Baud, uint8_t DataBits, TParity Parity, TStopBits Stop, TFlowControl Flow) {
    TComPort Port(nullptr);
    Port.SetBaudRate(Baud);
    Port.SetDataBits(DataBits);
    Port.SetParity(Parity);
    Port.SetStopBits(Stop);
    Port.SetFlowControl(Flow);
    return Port.BuildDCB();
}

TEST(TermiosFromDcb, LineSettings) {
    // Each row pairs a TDCB with the CSIZE bits, parity bits, CBAUD code and numeric rate it must
    // give; 14400 and 56000 have no Bxxx constant, so those rows expect BOTHER with the rate in
    // c_ispeed and c_ospeed.
    const struct {
        TDCB Dcb;
        tcflag_t Size, Parity, Speed;
        uint32_t Rate;
        bool Cstopb, Crtscts;
    } Rows[] = {
        {LineOf(br1200, 8, prNone, sbOneStopBit, fcNone), CS8, 0, B1200, 1200, false, false},
        {LineOf(br9600, 7, prEven, sbTwoStopBits, fcNone), CS7, PARENB, B9600, 9600, true, false},
        {LineOf(br14400, 6, prOdd, sbOneStopBit, fcRtsCts), CS6, PARENB | PARODD, BOTHER, 14400, false, true},
        {LineOf(br56000, 5, prMark, sbOne5StopBits, fcXonXoff), CS5, PARENB | PARODD | CMSPAR, BOTHER, 56000,
         true, false},
        {LineOf(br115200, 8, prSpace, sbOneStopBit, fcNone), CS8, PARENB | CMSPAR, B115200, 115200, false, false},
    };
    for (const auto& R : Rows) {
        termios2 T{};
        // These bits are set beforehand so that a conversion that only added bits, instead of
        // replacing the fields, would leave CS7, a parity bit, ICANON or ECHO behind and fail the
        // checks below.
        T.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | B38400;  // leftovers of a previous user
        T.c_iflag = ICRNL | INPCK | IXANY;
        T.c_lflag = ICANON | ECHO | ISIG;
        T.c_oflag = OPOST;
        ASSERT_TRUE(TermiosFromDcb(R.Dcb, T));
        const std::string Case = std::to_string(R.Rate);
        EXPECT_EQ(T.c_cflag & CSIZE, R.Size) << Case;
        EXPECT_EQ(T.c_cflag & (PARENB | PARODD | CMSPAR), R.Parity) << Case;
        EXPECT_EQ(T.c_cflag & CBAUD, R.Speed) << Case;
        EXPECT_EQ(T.c_cflag & CIBAUD, 0u) << Case << ": input speed follows the output speed";
        EXPECT_EQ(T.c_ospeed, R.Rate);
        EXPECT_EQ(T.c_ispeed, R.Rate);
        EXPECT_EQ((T.c_cflag & CSTOPB) != 0, R.Cstopb) << Case;
        EXPECT_EQ((T.c_cflag & CRTSCTS) != 0, R.Crtscts) << Case;
        EXPECT_EQ(T.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL)) << Case;
        // Either XON/XOFF flag counts, and the row's expectation comes from the DCB's own fOutX
        // rather than from the table.
        EXPECT_EQ((T.c_iflag & (IXON | IXOFF)) != 0, R.Dcb.fOutX == 1) << Case;
        EXPECT_EQ(T.c_iflag & (INPCK | ICRNL | IXANY), 0u) << Case << ": no parity check, raw input";
        EXPECT_EQ(T.c_lflag, 0u) << Case;
        EXPECT_EQ(T.c_oflag, 0u) << Case;
        // VMIN 1 with VTIME 0 makes a read wait for at least one byte with no inter-byte timer.
        EXPECT_EQ(T.c_cc[VMIN], 1);
        EXPECT_EQ(T.c_cc[VTIME], 0);
    }
}

// Each row spoils one field of an otherwise valid DCB; the conversion must refuse it and report
// EINVAL.
TEST(TermiosFromDcb, RefusesWhatTheLineDriverCannotDo) {
    const TDCB Good = LineOf(br9600, 8, prNone, sbOneStopBit, fcNone);
    std::vector<std::function<void(TDCB&)>> Rows = {
        [](TDCB& D) { D.ByteSize = 4; },    [](TDCB& D) { D.ByteSize = 9; },
        [](TDCB& D) { D.Parity = 5; },      [](TDCB& D) { D.StopBits = 3; },
        [](TDCB& D) { D.BaudRate = 0; },    [](TDCB& D) { D.fOutxDsrFlow = 1; },
        [](TDCB& D) { D.fDtrControl = 2; }, [](TDCB& D) { D.fRtsControl = 3; },
        // A UART's stop-bit flag gives 1.5 only with 5 data bits, 2 only with 6 to 8.
        [](TDCB& D) { D.StopBits = 1; D.ByteSize = 6; }, [](TDCB& D) { D.StopBits = 1; D.ByteSize = 7; },
        [](TDCB& D) { D.StopBits = 1; D.ByteSize = 8; }, [](TDCB& D) { D.StopBits = 2; D.ByteSize = 5; },
    };
    for (size_t I = 0; I < Rows.size(); ++I) {
        TDCB D = Good;
        Rows[I](D);
        termios2 T{};
        // Cleared for each row, so the check sees the errno set by this call and not one left by
        // an earlier row.
        errno = 0;
        EXPECT_FALSE(TermiosFromDcb(D, T)) << "row " << I;
        EXPECT_EQ(errno, EINVAL) << "row " << I;
    }
}

}  // namespace
