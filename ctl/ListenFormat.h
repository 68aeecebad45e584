// How listen shows what arrives: as it is, visible on a terminal, with a
// time stamp at the start of each line, or as a hex view.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Bytes as a terminal should show them: printable ASCII as it is, \r \n \t
// \0 \\ and \xHH for the rest (the escapes send takes), and a line break
// after each \n.
std::string VisibleText(const std::string& Bytes);

// The local time to the millisecond, ISO 8601 with the offset from UTC:
// 2026-12-17T07:41:56.123+01:00.
std::string LocalTimeStamp(std::chrono::system_clock::time_point At);

// One line of the hex view as hexdump -C prints it: the offset, up to 16
// bytes in two groups of 8, then the printable characters between bars.
std::string HexLine(uint64_t Offset, const std::string& Bytes);

// The text for one output (standard output or the log). Arrivals go in as
// they come; what they give is written at once. Time stamps and the hex
// view work in lines: a line that stays open (a hex line short of 16 bytes,
// a text line without its LF) is ended after a pause of PauseLength, so that
// what arrives next gets its own stamp and nothing waits unseen.
class TListenFormat {
public:
    static constexpr std::chrono::milliseconds PauseLength{100};

    TListenFormat(bool Stamps, bool Hex, bool Visible) : FStamps(Stamps), FHex(Hex), FVisible(Visible) {}

    std::string Take(const std::string& Bytes, std::chrono::system_clock::time_point At);
    // Nothing arrived for PauseLength: ends the open line.
    std::string Pause();
    // Whether a pause would end something (the caller's wait needs a bound).
    bool WaitsForPause() const;
    // At the end: the open line, and the line end a terminal's prompt or a
    // stamped output needs.
    std::string Finish();

private:
    std::string Stamp(std::chrono::system_clock::time_point At) const;

    bool FStamps, FHex, FVisible;
    bool FLineOpen = false;  // something was shown since the last line end
    // The hex view: bytes of the line not yet shown, its offset and stamp.
    std::string FPending;
    uint64_t FOffset = 0;
    std::chrono::system_clock::time_point FPendingSince;
};
