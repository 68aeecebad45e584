// What a card sent as lines of UTF-8 for the network, shown as the control
// window shows them (text/ControlPictures.h).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "CardHub.h"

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
