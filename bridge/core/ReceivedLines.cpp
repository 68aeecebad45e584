/*
 * Cuts a card's bytes into numbered lines held in a deque of at most Capacity, remembering a CR so
 * that the LF after it makes no extra line.
 */
#include "ReceivedLines.h"

#include "ControlPictures.h"

TReceivedLine TReceivedLines::Complete() {
    TReceivedLine Line{++FLastSeq, VisibleUtf8(FPartial)};
    FPartial.clear();
    FLines.push_back(Line);
    // Sequence numbers keep rising past dropped lines, so After still returns only the newer ones.
    if (FLines.size() > Capacity) FLines.pop_front();
    return Line;
}

std::vector<TReceivedLine> TReceivedLines::Add(const std::string& Bytes) {
    std::vector<TReceivedLine> Done;
    for (const char C : Bytes) {
        // For "ab\r\n" the CR ends "ab" and this LF is skipped.
        if (C == '\n' && FAfterCr) {
            FAfterCr = false;  // the LF of a CR LF
            continue;
        }
        FAfterCr = C == '\r';
        if (C == '\r' || C == '\n') {
            Done.push_back(Complete());
            continue;
        }
        FPartial += C;
        if (FPartial.size() >= LongestLine) Done.push_back(Complete());
    }
    return Done;
}

void TReceivedLines::BreakLine() {
    FPartial.clear();
    FAfterCr = false;
}

std::vector<TReceivedLine> TReceivedLines::After(uint64_t Seq) const {
    std::vector<TReceivedLine> Lines;
    for (const TReceivedLine& Line : FLines)
        if (Line.Seq > Seq) Lines.push_back(Line);
    return Lines;
}
