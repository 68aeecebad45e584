// What the bridge says about itself, as an operator reads it: lines with its
// name in a file or on a terminal; under systemd, when standard error is the
// journal's stream, each line with its priority; and only as much as
// RELAIS_LOG_LEVEL asks for.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "BridgeProcess.h"
#include "SimProcess.h"

namespace {

TEST(BridgeLog, EachLineCarriesItsPriorityUnderTheJournalAndTheLevelChoosesWhatIsWritten) {
    TTempDir Dir;
    SimProcess Sim({"--quiet"});
    const std::string Card = "card1: " + Sim.Link() + ", all relays off\n";
    struct TCase {
        bool Journal;  // standard error is what JOURNAL_STREAM names
        std::string Level;
        std::vector<std::string> Written, NotWritten;
    };
    const std::vector<TCase> Cases = {
        {false,
         "",
         {"rs232-relais-bridge: " + Card, "rs232-relais-bridge: listening on http://127.0.0.1:",
          "rs232-relais-bridge: signal 15 (Terminated): stopping\nrs232-relais-bridge: stopped\n"},
         {"<", "HTTP: GET"}},
        {true,
         "",
         {"<6>" + Card, "<5>listening on http://127.0.0.1:", "<5>signal 15 (Terminated): stopping\n<5>stopped\n"},
         {"rs232-relais-bridge:", "HTTP: GET"}},
        {true, "notice", {"<5>listening on http://127.0.0.1:", "<5>stopped\n"}, {"card1:", "HTTP: GET"}},
        {true, "debug", {"<6>" + Card, "<7>HTTP: GET /api/v1/cards: 200\n", "<5>stopped\n"}, {}},
        {false, "debug", {"rs232-relais-bridge: HTTP: GET /api/v1/cards: 200\n"}, {"?after"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Journal ? "journal" : "file") + ", level " + C.Level);
        // The shell finds the device and inode of the standard error it
        // hands on, as systemd names its stream.
        const std::vector<std::string> Before =
            C.Journal ? std::vector<std::string>{"/bin/sh", "-c",
                                                 "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && "
                                                 "exec \"$@\"",
                                                 "sh"}
                      : std::vector<std::string>{};
        std::vector<std::string> Env = {"JOURNAL_STREAM"};
        if (!C.Level.empty()) Env.push_back("RELAIS_LOG_LEVEL=" + C.Level);
        TBridgeProcess Bridge(Before, {"--port", "card1=" + Sim.Link()}, Env, Dir);
        ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
        EXPECT_EQ(Http(Bridge.Port(), "GET", "/api/v1/cards?after=1").Status, 200);
        Bridge.Signal(SIGTERM);
        EXPECT_EQ(Bridge.Wait(), 0);
        const std::string Err = Bridge.Err();
        for (const std::string& Text : C.Written) EXPECT_NE(Err.find(Text), std::string::npos) << Text << "\n" << Err;
        for (const std::string& Text : C.NotWritten)
            EXPECT_EQ(Err.find(Text), std::string::npos) << Text << "\n" << Err;
    }
}

}  // namespace
