// Bytes of the card and of the Init.txt as UTF-8 for the network, as the
// control window shows them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "CardHub.h"

// A caption's bytes: kept when they are valid UTF-8, else read as
// Windows-1252 (files of older installations).
std::string CaptionText(const std::string& Bytes);

// Received bytes as text: Windows-1252, one character per byte; the C0
// controls and DEL as the Unicode control pictures (U+2400 ...), the five
// bytes Windows-1252 leaves undefined as U+FFFD. No line ends in here.
std::string VisibleLine(const std::string& Bytes);

// What a card sent, cut into lines at CR LF, CR or LF; the newest Capacity
// lines are kept, numbered from 1 up.
class TReceivedLines {
public:
    static constexpr size_t Capacity = 1000;
    // A line never ends in the card's output longer than this is cut.
    static constexpr size_t LongestLine = 4096;

    // Adds bytes as they arrive; gives the lines they completed.
    std::vector<TReceivedLine> Add(const std::string& Bytes);
    // A partial line is not continued across a reopen of the device.
    void BreakLine();
    std::vector<TReceivedLine> After(uint64_t Seq) const;

private:
    TReceivedLine Complete();
    std::deque<TReceivedLine> FLines;
    std::string FPartial;
    bool FAfterCr = false;
    uint64_t FLastSeq = 0;
};
