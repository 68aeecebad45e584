// The serial component's Windows layer on the simulated card under Wine: a
// pseudo-terminal as COM5, its modem lines from the fixture. Opening,
// writing, the card's answer, the events, the errors, and the card
// vanishing as an unplugged adapter does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WineCard.h"
#include "comms/ComThread.h"
#include "comms/Comms.h"

namespace {

class Win32Port : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Card.Present()) GTEST_SKIP() << "no simulated card (run by scripts/windows-tests.sh)";
        Card.SetModem({});
        SetThreadExceptionHook([this](std::exception_ptr E) {
            try {
                std::rethrow_exception(E);
            } catch (const Exception& X) {
                Failures.push_back(X.Message());
            } catch (...) {
                Failures.push_back("other");
            }
        });
        Port.SetDeviceName(Card.Port);
        Port.SetBaudRate(br1200);
    }
    void TearDown() override {
        Port.Close();
        PumpFor(20);
        SetThreadExceptionHook(nullptr);
    }

    // Records each event the port dispatches, RxChar with what it read when
    // Read is set.
    void Record(bool Read) {
        auto Note = [this](const char* Name) { return [this, Name](TObject*) { Events.push_back(Name); }; };
        Port.OnRxChar = [this, Read](TObject*, int32_t Count) {
            Events.push_back("RxChar");
            if (!Read) return;
            std::string Part;
            Port.ReceiveText(Part, Count > 0 ? Count : 1);
            Received += Part;
        };
        Port.OnTxEmpty = Note("TxEmpty");
        Port.OnCTS = Note("CTS");
        Port.OnDSR = Note("DSR");
        Port.OnRLSD = Note("RLSD");
        Port.OnRing = Note("Ring");
        Port.OnBreak = Note("Break");
        Port.OnError = Note("Error");
    }

    size_t Count(const std::string& Name) const {
        size_t N = 0;
        for (const std::string& E : Events) N += E == Name;
        return N;
    }

    WineCard Card;
    TComPort Port{nullptr};
    std::vector<std::string> Events;
    std::vector<std::string> Failures;
    std::string Received;
};

TEST_F(Win32Port, ACommandReachesTheCardAndItsAnswerIsRead) {
    Record(true);
    const size_t Start = Card.LogText().size();
    Port.Open();
    ASSERT_TRUE(Port.Connected());
    EXPECT_EQ(Port.SendText("3"), 1);
    EXPECT_TRUE(Card.LogShows("rx 33 \"3\"", Start));
    EXPECT_TRUE(PumpUntil([&] { return Received.find("\n") != std::string::npos; })) << Received;
    EXPECT_NE(Received.find('3'), std::string::npos) << Received;
    EXPECT_TRUE(PumpUntil([&] { return Count("TxEmpty") >= 1; }));
    Port.SendText("3");  // back off, for the next test
    EXPECT_TRUE(Card.LogShows("rx 33 \"3\"", Card.LogText().size() - 20));
}

// Wine reports EV_RXCHAR for as long as input waits; the component reports
// arrivals: input left unread gives one report, and new input the next.
TEST_F(Win32Port, UnreadInputIsReportedOnceAndNewInputAgain) {
    Record(false);
    Port.Open();
    PumpFor(200);  // what the card still sent after the last test is read away
    std::string Leftover;
    Port.ReceiveText(Leftover, 1000);
    Events.clear();
    Card.Command("send AB");
    ASSERT_TRUE(PumpUntil([&] { return Count("RxChar") >= 1; }));
    PumpFor(300);
    const size_t Reports = Count("RxChar");
    EXPECT_LE(Reports, 2u) << "a report per poll while the input waits";
    Card.Command("send C");
    EXPECT_TRUE(PumpUntil([&] { return Count("RxChar") > Reports; }));
    std::string Text;
    Port.ReceiveText(Text, 100);
    EXPECT_EQ(Text, "ABC");
}

TEST_F(Win32Port, DtrIsOnWhileOpenAndDroppedByClose) {
    Port.Open();
    EXPECT_TRUE(Card.ReadModem().Lines & LineDtr);
    EXPECT_FALSE(Card.ReadModem().Lines & LineRts);
    Port.Close();
    EXPECT_FALSE(Card.ReadModem().Lines & LineDtr);
    Port.SetEnableDTR(false);
    Port.Open();
    EXPECT_FALSE(Card.ReadModem().Lines & LineDtr);
}

struct LineCase {
    const char* Event;
    ModemState Change;
};

TEST_F(Win32Port, EachModemLineAndLineErrorIsItsEvent) {
    ModemState Lines;
    const LineCase Cases[] = {
        {"CTS", {LineCts, 1}},
        {"DSR", {LineCts | LineDsr, 1, 1}},
        {"RLSD", {LineCts | LineDsr | LineCd, 1, 1, 0, 1}},
        // A ring is reported when it ends.
        {"Ring", {LineCts | LineDsr | LineCd, 1, 1, 1, 1}},
        {"Break", {LineCts | LineDsr | LineCd, 1, 1, 1, 1, 0, 0, 0, 1}},
        {"Error", {LineCts | LineDsr | LineCd, 1, 1, 1, 1, 1, 0, 0, 1}},
    };
    Record(true);
    Port.Open();
    PumpFor(50);
    for (const LineCase& C : Cases) {
        Events.clear();
        if (std::string(C.Event) == "Ring") {
            ModemState Ringing = Lines;
            Ringing.Lines |= LineRi;
            Card.SetModem(Ringing);
            PumpFor(100);
        }
        // DTR and RTS are the program's: kept as it set them.
        ModemState Next = C.Change;
        Next.Lines |= Card.ReadModem().Lines & (LineDtr | LineRts);
        Card.SetModem(Next);
        Lines = Next;
        EXPECT_TRUE(PumpUntil([&] { return Count(C.Event) >= 1; }, 3000)) << C.Event;
        // Under Wine a break or line error between two waits is lost: the
        // next change comes once the monitor waits again.
        PumpFor(100);
        EXPECT_EQ(Count(C.Event), 1u) << C.Event;
    }
}

TEST_F(Win32Port, ASecondOpenerIsRefusedWithTheWindowsCode) {
    Port.Open();
    TComPort Second(nullptr);
    Second.SetDeviceName(Card.Port);
    try {
        Second.Open();
        FAIL() << "opened twice";
    } catch (const EComHandle& E) {
        EXPECT_EQ(E.ErrorCode(), 5);  // ERROR_ACCESS_DENIED
        EXPECT_EQ(E.Message(), "Unable to open com port: 5");
    }
    EXPECT_FALSE(Second.Connected());
}

TEST_F(Win32Port, AMissingPortOrNoneIsRefused) {
    struct Case {
        std::string Device;
        int Code;
    };
    for (const Case& C : {Case{"\\\\.\\COM77", 2}, Case{"", 2}}) {
        TComPort Missing(nullptr);
        Missing.SetDeviceName(C.Device);
        try {
            Missing.Open();
            ADD_FAILURE() << C.Device << " opened";
        } catch (const EComHandle& E) {
            EXPECT_EQ(E.ErrorCode(), C.Code) << C.Device;
            EXPECT_EQ(E.Message(), "Unable to open com port: " + std::to_string(C.Code)) << C.Device;
        }
    }
}

TEST_F(Win32Port, SettingsTheLineCannotCarryAreRefused) {
    Port.SetDataBits(8);
    Port.SetStopBits(sbOne5StopBits);  // 1.5 stop bits go with 5 data bits only
    try {
        Port.Open();
        FAIL() << "opened";
    } catch (const EComState& E) {
        EXPECT_EQ(E.Message(), "Unable to set com state: 87");
    }
    EXPECT_FALSE(Port.Connected());
    Port.SetStopBits(sbOneStopBit);
    Port.Open();  // the failed open released the port
    EXPECT_TRUE(Port.Connected());
}

// Last: the card comes back on a new pseudo-terminal, under the same name.
TEST_F(Win32Port, TheCardVanishingIsReportedOnceAndTheWriteFails) {
    Record(true);
    Port.Open();
    const size_t Start = Card.LogText().size();
    Card.Command("vanish");
    ASSERT_TRUE(Card.LogShows("vanish", Start));
    EXPECT_TRUE(PumpUntil([&] { return !Failures.empty(); }, 5000)) << "the monitor did not notice";
    PumpFor(300);
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].rfind("Unable to read com status: ", 0), 0u) << Failures[0];
    std::string Ignored;
    EXPECT_ANY_THROW({
        Port.SendText("1");
        Port.ReceiveText(Ignored, 10);
    });
    Port.Close();
    Card.Command("return");
    ASSERT_TRUE(Card.LogShows("return", Start));
    PumpFor(100);
    Port.Open();
    EXPECT_EQ(Port.SendText("0"), 1);
}

}  // namespace
