// What the card sent, as lines for the network.
#include <gtest/gtest.h>

#include "ReceivedLines.h"

namespace {

// Keeps only the text, so the cases compare lines without their Seq numbers.
std::vector<std::string> Texts(const std::vector<TReceivedLine>& Lines) {
    std::vector<std::string> T;
    for (const auto& L : Lines) T.push_back(L.Text);
    return T;
}

TEST(ReceivedLines, SplitAtCrLfCrOrLfWhereverTheChunksEnd) {
    struct TCase {
        std::vector<std::string> Chunks;
        std::vector<std::string> Lines;
    };
    // A "\r" closing one chunk and a "\n" opening the next make one line end, while "\n\r" and
    // "\r\r\n" each make two, hence the empty lines; text with no end yields nothing yet.
    const std::vector<TCase> Cases = {
        {{"Relais 1 EIN\r\n"}, {"Relais 1 EIN"}},
        {{"Relais 1 EIN\r", "\nRelais 2 EIN\r\n"}, {"Relais 1 EIN", "Relais 2 EIN"}},
        {{"a\rb\nc\r\n"}, {"a", "b", "c"}},
        {{"a\n\rb\r\n"}, {"a", "", "b"}},
        {{"a\r\r\n"}, {"a", ""}},
        {{"R", "e", "l\r", "\n"}, {"Rel"}},
        {{"no end yet"}, {}},
    };
    for (const TCase& C : Cases) {
        // A fresh instance per case, so a partial line held back from one case cannot run into the
        // next.
        TReceivedLines Lines;
        std::vector<std::string> Got;
        for (const std::string& Chunk : C.Chunks)
            for (const std::string& T : Texts(Lines.Add(Chunk))) Got.push_back(T);
        EXPECT_EQ(Got, C.Lines) << testing::PrintToString(C.Chunks);
    }
}

// Each line as the window shows it (text/ControlPictures.h, tested there).
TEST(ReceivedLines, ControlBytesAndWindows1252BecomeVisibleText) {
    TReceivedLines Lines;
    // The length is given as 8 because the literal holds a NUL that would otherwise end the
    // string.
    EXPECT_EQ(Texts(Lines.Add(std::string("a\0\x1b\x80\xe4\x81\r\n", 8))),
              std::vector<std::string>{"a\xe2\x90\x80\xe2\x90\x9b\xe2\x82\xac\xc3\xa4\xef\xbf\xbd"});
}

TEST(ReceivedLines, KeepTheNewestThousandWithRisingNumbers) {
    TReceivedLines Lines;
    // 1005 lines against a front Seq of 6 means the five oldest were dropped; After(N) gives the
    // lines numbered above N, so After(1003) is 1004 and 1005.
    for (int I = 1; I <= 1005; ++I) Lines.Add(std::to_string(I) + "\n");
    const auto All = Lines.After(0);
    ASSERT_EQ(All.size(), TReceivedLines::Capacity);
    EXPECT_EQ(All.front().Seq, 6u);
    EXPECT_EQ(All.front().Text, "6");
    EXPECT_EQ(All.back().Seq, 1005u);
    EXPECT_EQ(Lines.After(1003).size(), 2u);
    EXPECT_TRUE(Lines.After(1005).empty());
    // A line that never ends is cut rather than grown.
    const auto Long = Lines.Add(std::string(TReceivedLines::LongestLine + 10, 'x'));
    ASSERT_EQ(Long.size(), 1u);
    EXPECT_EQ(Long[0].Text.size(), TReceivedLines::LongestLine);
}

}  // namespace
