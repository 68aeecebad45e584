// The card model: which relay numbers and pulse lengths every program takes,
// and the one wording of a refusal that each of them shows.
#include <gtest/gtest.h>

#include "RelayCard.h"

using namespace std::chrono_literals;

namespace {

TEST(RelayCard, ARelayIsOneOfTheFiveAsAUserWritesIt) {
    // Relay is empty where the text must be refused.
    struct TCase {
        std::string Text;
        std::optional<int> Relay;
    };
    // Only the bare digits 1 to 5 are taken: a leading zero, a sign, a trailing blank, an empty
    // text and a number too large for an int are all refused.
    const std::vector<TCase> Cases = {
        {"1", 1}, {"5", 5},           {"0", std::nullopt},  {"6", std::nullopt},  {"03", std::nullopt},
        {"", std::nullopt},  {"x", std::nullopt},  {"-1", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt},
        {"10", std::nullopt}, {"99999999999", std::nullopt},
    };
    // The quotes in the failure message make an empty text or a trailing blank visible.
    for (const TCase& C : Cases) EXPECT_EQ(ParseRelay(C.Text), C.Relay) << '"' << C.Text << '"';
    EXPECT_EQ(RelayCount, 5);
    // Both edges are checked: 0 and RelayCount + 1 (6) lie outside, 5 inside.
    EXPECT_FALSE(IsRelay(0));
    EXPECT_TRUE(IsRelay(RelayCount));
    EXPECT_FALSE(IsRelay(RelayCount + 1));
}

TEST(RelayCard, ACommandOutsideTheCardIsRefusedInTheOneWording) {
    using K = TCardCommand::TKind;
    struct TCase {
        TCardCommand Command;
        std::optional<std::string> Fault;
    };
    // Length is set after the braces, which fill only the kind and the relay.
    auto Pulse = [](int Relay, std::chrono::milliseconds Length) {
        TCardCommand C{K::Pulse, Relay};
        C.Length = Length;
        return C;
    };
    const std::string NoSix = "no relay 6: the card has relays 1 to 5";
    const std::string Range = "a pulse lasts 10 ms to 1 h (3600000 ms)";
    // AllOff with relay 0 is accepted; MinPulse and MaxPulse pass, while 9 ms and one millisecond
    // past MaxPulse give Range.
    const std::vector<TCase> Cases = {
        {{K::Toggle, 1}, std::nullopt},
        {{K::Set, 5}, std::nullopt},
        {{K::AllOff, 0}, std::nullopt},
        {{K::Toggle, 6}, NoSix},
        {{K::Set, 0}, "no relay 0: the card has relays 1 to 5"},
        {Pulse(6, 500ms), NoSix},
        {Pulse(1, MinPulse), std::nullopt},
        {Pulse(1, MaxPulse), std::nullopt},
        {Pulse(1, 9ms), Range},
        {Pulse(1, MaxPulse + 1ms), Range},
    };
    for (const TCase& C : Cases) EXPECT_EQ(CommandFault(C.Command), C.Fault) << C.Fault.value_or("none");
    // The helper texts must match the faults' wording exactly.
    EXPECT_EQ(PulseRangeText(), Range);
    EXPECT_EQ(NoRelayText("\"x\""), "no relay \"x\": the card has relays 1 to 5");
    EXPECT_EQ(RelayRange(), "1 to 5");
}

}  // namespace
