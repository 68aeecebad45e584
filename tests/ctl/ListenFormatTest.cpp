// listen's views without a process: the hex line as hexdump -C prints it,
// the time stamp in zones east and west of UTC, and where lines begin and
// end when arrivals come in pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ListenFormat.h"

namespace {

using namespace std::chrono;

TEST(ListenFormat, HexLineAsHexdumpPrintsIt) {
    const struct {
        uint64_t Offset;
        std::string Bytes;
        std::string Line;
    } Rows[] = {
        {0, "0123456789abcdef", "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"},
        {16, std::string("\0 ~\x7f\xff", 5), "00000010  00 20 7e 7f ff                                    |. ~..|\n"},
        {0x1234567, "ABCDEFGH", "01234567  41 42 43 44 45 46 47 48                           |ABCDEFGH|\n"},
        {8, "ABCDEFGHI", "00000008  41 42 43 44 45 46 47 48  49                       |ABCDEFGHI|\n"},
    };
    for (const auto& R : Rows) EXPECT_EQ(HexLine(R.Offset, R.Bytes), R.Line);
}

TEST(ListenFormat, TimeStampIsLocalTimeToTheMillisecondWithTheOffset) {
    const char* Saved = std::getenv("TZ");
    const std::string Before = Saved ? Saved : "";
    const struct {
        const char* Zone;
        int64_t Ms;  // since 1970 (UTC)
        const char* Stamp;
    } Rows[] = {
        {"UTC0", 1797490479594, "2026-12-17T06:54:39.594+00:00"},  // as date -d @1797490479 shows it
        {"XYZ-02:30", 1797490479594, "2026-12-17T09:24:39.594+02:30"},
        {"XYZ+03:30", 1797490479000, "2026-12-17T03:24:39.000-03:30"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},  // whole seconds towards the past
    };
    for (const auto& R : Rows) {
        ::setenv("TZ", R.Zone, 1);
        ::tzset();
        EXPECT_EQ(LocalTimeStamp(system_clock::time_point(milliseconds(R.Ms))), R.Stamp) << R.Zone;
    }
    if (Saved)
        ::setenv("TZ", Before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(ListenFormat, LinesBeginWithAStampAndEndAtLfOrAPause) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const auto At = system_clock::time_point(milliseconds(1797490479594));
    const std::string S = "2026-12-17T06:54:39.594+00:00 ";

    TListenFormat Raw(true, false, false);
    EXPECT_EQ(Raw.Take("ab\r", At), S + "ab\r");
    EXPECT_TRUE(Raw.WaitsForPause());
    EXPECT_EQ(Raw.Take("\nc", At), "\n" + S + "c");
    EXPECT_EQ(Raw.Pause(), "\n");
    EXPECT_FALSE(Raw.WaitsForPause());
    EXPECT_EQ(Raw.Pause(), "");
    EXPECT_EQ(Raw.Take("d\n", At), S + "d\n");
    EXPECT_EQ(Raw.Finish(), "");

    // On a terminal the bytes are escaped; the breaks the stamps need are not.
    TListenFormat Shown(true, false, true);
    EXPECT_EQ(Shown.Take("x\r\ny", At), S + "x\\r\\n\n" + S + "y");
    EXPECT_EQ(Shown.Finish(), "\n");

    // Without stamps: as it is to a file, visible and ended for a prompt on
    // a terminal; no pause matters.
    TListenFormat Plain(false, false, false), Terminal(false, false, true);
    EXPECT_EQ(Plain.Take("a\r", At), "a\r");
    EXPECT_FALSE(Plain.WaitsForPause());
    EXPECT_EQ(Plain.Finish(), "");
    EXPECT_EQ(Terminal.Take("a\x01", At), "a\\x01");
    EXPECT_FALSE(Terminal.WaitsForPause());
    EXPECT_EQ(Terminal.Finish(), "\n");

    // Hex: full lines at once, a short one at the pause, offsets counting on.
    TListenFormat Hex(false, true, true);
    EXPECT_EQ(Hex.Take(std::string(20, 'A'), At), HexLine(0, std::string(16, 'A')));
    EXPECT_TRUE(Hex.WaitsForPause());
    EXPECT_EQ(Hex.Take("B", At), "");
    EXPECT_EQ(Hex.Pause(), HexLine(16, "AAAAB"));
    EXPECT_EQ(Hex.Take("C", At), "");
    EXPECT_EQ(Hex.Finish(), HexLine(21, "C"));
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
