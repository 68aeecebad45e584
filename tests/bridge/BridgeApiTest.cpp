// The bridge as a process against the simulated card: the JSON API, bad
// input (each refused with a clear error, nothing sent to the card, the
// bridge serving on), the token, a lost device, SIGTERM during a pulse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <thread>

#include "BridgeProcess.h"
#include "SimProcess.h"

using nlohmann::json;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    // Init.txt holds CRLF lines with the five relay captions in two text encodings (checked in the
    // first test) and ComPort.
    void Start(std::vector<std::string> Args = {}, std::vector<std::string> Env = {}) {
        Dir.Write("Init.txt", "Relais1=Licht\r\nRelais2=T\xfcr\r\nRelais3=Pumpe\r\nRelais4=L\xc3\xbc" "fter\r\n"
                              "Relais5=Tor & Hof\r\nComPort=1\r\n");
        // With no arguments, card COM1 reads its captions from Dir; the COM1 variable points that
        // port at the simulator's link.
        if (Args.empty()) Args = {"--port", "COM1", "--dir", Dir.Path()};
        Env.push_back("COM1=" + Sim.Link());
        Bridge = std::make_unique<TBridgeProcess>(Args, Env, Dir);
        ASSERT_TRUE(Bridge->WaitListening()) << Bridge->Err();
        // The card's first input after the start is "0", the all-off; every later expectation of
        // Sim.Received() begins with it.
        ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "0"; })) << Sim.Received();
    }
    // Passing Headers replaces the JSON Content-Type, so callers that pass {} send none.
    THttpReply Call(const std::string& Method, const std::string& Path, const std::string& Body = "",
                    std::vector<std::string> Headers = {"Content-Type: application/json"}) {
        return Http(Bridge->Port(), Method, Path, Body, Headers);
    }
    json Cards() {
        const THttpReply R = Call("GET", "/api/v1/cards");
        // A non-200 fails the test, but the body is still parsed and returned.
        EXPECT_EQ(R.Status, 200) << R.Body;
        return json::parse(R.Body);
    }
    // On-states of the first card's relays only, in the order the bridge lists them.
    std::vector<bool> Relays() {
        std::vector<bool> On;
        const json All = Cards();
        for (const json& R : All[0]["relays"]) On.push_back(R["on"].get<bool>());
        return On;
    }

    TTempDir Dir;
    SimProcess Sim;
    std::unique_ptr<TBridgeProcess> Bridge;
};

TEST_F(BridgeTest, ListsTheCardWithItsCaptionsAndAllOffAfterTheStart) {
    Start();
    const json Cards = this->Cards();
    ASSERT_EQ(Cards.size(), 1u);
    // The id com1 is the one every later path uses.
    EXPECT_EQ(Cards[0]["id"], "com1");
    EXPECT_EQ(Cards[0]["port"], "COM1");
    EXPECT_EQ(Cards[0]["device"], Sim.Link());
    EXPECT_EQ(Cards[0]["available"], true);
    // Windows-1252 from an old file and UTF-8 both arrive as UTF-8.
    const std::vector<std::string> Captions = {"Licht", "T\xc3\xbcr", "Pumpe", "L\xc3\xbc" "fter", "Tor & Hof"};
    for (int N = 1; N <= 5; ++N) {
        // "n" counts relays from 1, hence the N - 1 index.
        EXPECT_EQ(Cards[0]["relays"][N - 1]["n"], N);
        EXPECT_EQ(Cards[0]["relays"][N - 1]["caption"], Captions[size_t(N - 1)]);
        EXPECT_EQ(Cards[0]["relays"][N - 1]["on"], false);
    }
}

// The card gets a relay's digit per switch and 0 for all-off: 0 at the start, toggle 3 gives 3, on
// 5 gives 5, the repeat sends nothing, off 3 gives 3, all-off gives 0, the pulse gives 22, so
// "0353022".
TEST_F(BridgeTest, CommandsReachTheCardInOrderAndTheStateFollowsWhatWasSent) {
    Start();
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/relays/3/toggle").Status, 200);
    EXPECT_EQ(Call("PUT", "/api/v1/cards/com1/relays/5", R"({"on": true})").Status, 200);
    // Already on: nothing is sent.
    const THttpReply Same = Call("PUT", "/api/v1/cards/com1/relays/5", R"({"on": true})");
    EXPECT_EQ(Same.Status, 200);
    // Index 4 is relay 5.
    EXPECT_EQ(json::parse(Same.Body)["relays"][4]["on"], true);
    EXPECT_EQ(Relays(), (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(Call("PUT", "/api/v1/cards/com1/relays/3", R"({"on": false})").Status, 200);
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/all-off", "{}").Status, 200);
    EXPECT_EQ(Relays(), std::vector<bool>(5, false));
    const THttpReply Pulse = Call("POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 50})");
    EXPECT_EQ(Pulse.Status, 200) << Pulse.Body;
    // The pulse's reply waits until the relay is switched back, so it already shows it off.
    EXPECT_EQ(json::parse(Pulse.Body)["relays"][1]["on"], false);  // answered when the relay is back
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0353022"; })) << Sim.Received();
}

TEST_F(BridgeTest, ReceivedLinesComeWithSequenceNumbersAndVisibleControlBytes) {
    Start();
    // After the start exactly one line exists; its text is checked at the end.
    ASSERT_TRUE(WaitFor([&] { return json::parse(Call("GET", "/api/v1/cards/com1/received").Body).size() == 1; }));
    // CR, LF and CRLF each end a line, giving three lines; the \x01 byte is shown as a visible
    // symbol.
    Sim.Control("send a\\x01b\\rnext\\nlast\\r\\n");
    json Lines;
    ASSERT_TRUE(WaitFor([&] {
        // after=1 returns only lines with a sequence number above 1, so the next ones are 2, 3 and
        // 4.
        Lines = json::parse(Call("GET", "/api/v1/cards/com1/received?after=1").Body);
        return Lines.size() == 3;
    })) << Lines.dump();
    EXPECT_EQ(Lines[0]["seq"], 2);
    EXPECT_EQ(Lines[0]["text"], "a\xe2\x90\x81" "b");  // U+2401
    EXPECT_EQ(Lines[1]["text"], "next");
    EXPECT_EQ(Lines[2]["text"], "last");
    // after=3 leaves only sequence 4, "last".
    EXPECT_EQ(json::parse(Call("GET", "/api/v1/cards/com1/received?after=3").Body).size(), 1u);
    // Without after the list starts at sequence 1.
    EXPECT_EQ(json::parse(Call("GET", "/api/v1/cards/com1/received").Body)[0]["text"], "Alle Relais AUS");
}

TEST_F(BridgeTest, BadRequestsAreRefusedWithAClearErrorAndNothingReachesTheCard) {
    Start();
    struct TCase {
        std::string Method, Path, Body;
        std::vector<std::string> Headers;
        int Code;
        std::string Says;
    };
    const std::vector<std::string> Json = {"Content-Type: application/json"};
    // Covers the body, the JSON types, the pulse range (9 and 3600001 just outside 10 to 3600000),
    // relay numbers 0, 6 and x, an unknown card, a negative sequence, the media type, methods and
    // the API version.
    const std::vector<TCase> Cases = {
        {"PUT", "/api/v1/cards/com1/relays/1", "{\"on\": tru", Json, 400, "malformed JSON"},
        {"PUT", "/api/v1/cards/com1/relays/1", R"({"on": "yes"})", Json, 400, "{\"on\": true}"},
        {"PUT", "/api/v1/cards/com1/relays/1", R"([true])", Json, 400, "JSON object"},
        {"PUT", "/api/v1/cards/com1/relays/1", "", Json, 400, "malformed JSON"},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": "500"})", Json, 400, "whole milliseconds"},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 5.5})", Json, 400, "whole milliseconds"},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 9})", Json, 400, "10 ms to 1 h"},
        {"POST", "/api/v1/cards/com1/relays/2/pulse", R"({"ms": 3600001})", Json, 400, "10 ms to 1 h"},
        {"POST", "/api/v1/cards/com1/relays/0/toggle", "{}", Json, 400, "no relay 0"},
        {"POST", "/api/v1/cards/com1/relays/6/toggle", "{}", Json, 400, "no relay 6"},
        {"PUT", "/api/v1/cards/com1/relays/x", R"({"on": true})", Json, 400, "no relay x"},
        {"POST", "/api/v1/cards/com9/relays/1/toggle", "{}", Json, 404, "no card \"com9\""},
        {"GET", "/api/v1/cards/com9/received", "", {}, 404, "no card"},
        {"GET", "/api/v1/cards/com1/received?after=-1", "", {}, 400, "sequence number"},
        {"POST", "/api/v1/cards/com1/relays/1/toggle", "", {"Content-Type: application/x-www-form-urlencoded"}, 415,
         "application/json"},
        {"POST", "/api/v1/cards/com1/relays/1/toggle", "", {"Content-Type: text/plain"}, 415, "application/json"},
        // A browser's text body; a script's bodiless POST is taken (see below).
        {"POST", "/api/v1/cards/com1/all-off", "{}", {"Content-Type: text/plain;charset=UTF-8", "Sec-Fetch-Site: same-origin"},
         415, "application/json"},
        // Known resources, other methods: 405 saying which.
        {"GET", "/api/v1/cards/com1/relays/1/toggle", "", {}, 405, "use POST"},
        {"DELETE", "/api/v1/cards/com1", "", {}, 405, "use GET"},
        {"GET", "/api/v2/cards", "", {}, 404, "no such resource"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Method + " " + C.Path + " " + C.Body);
        const THttpReply R = Call(C.Method, C.Path, C.Body, C.Headers);
        EXPECT_EQ(R.Status, C.Code) << R.Body;
        // Parsed without exceptions, so a non-JSON body becomes a discarded value and the
        // assertion prints the body.
        const json Error = json::parse(R.Body, nullptr, false);
        ASSERT_TRUE(Error.is_object()) << R.Body;
        EXPECT_EQ(Error["code"], C.Code);
        EXPECT_NE(Error["error"].get<std::string>().find(C.Says), std::string::npos) << R.Body;
    }
    // No relay moved, and "04" after the toggle shows no bad request reached the card.
    EXPECT_EQ(Relays(), std::vector<bool>(5, false));
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/relays/4/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "04"; }));
    EXPECT_EQ(Sim.Received(), "04");
}

TEST_F(BridgeTest, AMegabyteBodyIsRefusedAndTheBridgeServesOn) {
    Start();
    // A megabyte of spaces before a valid object is still valid JSON, so the refusal can only come
    // from the size.
    const THttpReply R = Call("PUT", "/api/v1/cards/com1/relays/1", std::string(1 << 20, ' ') + R"({"on": true})");
    EXPECT_EQ(R.Status, 413);
    EXPECT_NE(R.Body.find("too large"), std::string::npos) << R.Body;
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/relays/1/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "01"; }));
}

// `curl -X POST URL` sends neither Content-Length nor Transfer-Encoding:
// such a request has no body, and must not wait for one until it times out.
TEST_F(BridgeTest, APostWithoutContentLengthHasNoBody) {
    Start();
    const int Sock = ConnectLoopback(Bridge->Port());
    ASSERT_GE(Sock, 0);
    ASSERT_TRUE(SendAll(Sock,
                        "POST /api/v1/cards/com1/relays/4/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nConnection: close\r\n\r\n"));
    // Connection: close makes the bridge end the connection after the reply, so reading until
    // closed collects the whole answer; a bridge waiting for a body would run into the 30 s.
    const std::string Answer = ReadUntilClosed(Sock, 30s);
    ::close(Sock);
    // rfind at position 0 succeeds only if the reply starts with the status line.
    EXPECT_EQ(Answer.rfind("HTTP/1.1 200", 0), 0u) << Answer;
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "04"; })) << Sim.Received();
}

TEST_F(BridgeTest, AClientSendingOneBytePerSecondIsCutOffAndOthersAreServedMeanwhile) {
    Start();
    const int Slow = ConnectLoopback(Bridge->Port());
    ASSERT_GE(Slow, 0);
    const std::string Request = "PUT /api/v1/cards/com1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"on\": true}";
    bool Closed = false;
    size_t Sent = 0;
    const auto Begin = std::chrono::steady_clock::now();
    // One byte per round, then up to 1 s of reading to see whether the bridge closed; it stops on
    // close, once the request is fully sent, or after 30 s.
    while (!Closed && Sent < Request.size() && std::chrono::steady_clock::now() - Begin < 30s) {
        if (!SendAll(Slow, Request.substr(Sent++, 1))) break;
        // Others are served while the slow one trickles.
        if (Sent == 3) {
            EXPECT_EQ(Call("GET", "/api/v1/cards").Status, 200);
        }
        ReadUntilClosed(Slow, 1s, &Closed);
    }
    if (!Closed) ReadUntilClosed(Slow, 5s, &Closed);
    ::close(Slow);
    EXPECT_TRUE(Closed) << "the connection was held for " << Sent << " bytes";
    // The bridge cut the connection before the whole request arrived, and the card got nothing
    // beyond the start's "0".
    EXPECT_LT(Sent, Request.size());
    EXPECT_EQ(Sim.Received(), "0");
    EXPECT_EQ(Call("GET", "/api/v1/cards").Status, 200);
}

TEST_F(BridgeTest, AThousandConnectionsAtOnceAreBoundedAndTheBridgeServesOn) {
    rlimit Files{};
    getrlimit(RLIMIT_NOFILE, &Files);
    // 1000 client sockets plus the bridge's own need more files than a low soft limit allows, so
    // it is raised to 4096 or the hard limit, whichever is smaller.
    if (Files.rlim_cur < 1200) {
        Files.rlim_cur = std::min<rlim_t>(Files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &Files);
    }
    Start();
    std::vector<int> Fds;
    for (int I = 0; I < 1000; ++I) {
        const int Fd = ConnectLoopback(Bridge->Port());
        if (Fd >= 0) Fds.push_back(Fd);
    }
    EXPECT_EQ(Fds.size(), 1000u);
    // Those beyond the bound are told at once; the rest are closed when they
    // send nothing.
    size_t Refused = 0, Closed = 0;
    // Each socket is read for up to 20 s: refused ones carry a 503 "too many connections", the
    // others must be closed by the bridge for sending nothing.
    for (const int Fd : Fds) {
        bool IsClosed = false;
        const std::string Text = ReadUntilClosed(Fd, 20s, &IsClosed);
        Refused += Text.find(" 503 ") != std::string::npos && Text.find("too many connections") != std::string::npos;
        Closed += IsClosed;
        ::close(Fd);
    }
    EXPECT_EQ(Closed, Fds.size());
    EXPECT_GT(Refused, 0u);
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/relays/2/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "02"; }));
}

TEST_F(BridgeTest, WithATokenEveryApiRequestNeedsIt) {
    // The token file is written with mode 0600.
    Dir.Write("token", "s3cret-token\n", 0600);
    Start({"--port", "COM1", "--dir", Dir.Path(), "--token-file", Dir / "token"});
    struct TCase {
        std::vector<std::string> Headers;
        int Code;
    };
    // Missing, wrong, a prefix, an extension and the Basic scheme all give 401; only the exact
    // Bearer token gets 200, so the card sees one toggle.
    for (const TCase& C : std::vector<TCase>{{{}, 401},
                                             {{"Authorization: Bearer wrong"}, 401},
                                             {{"Authorization: Bearer s3cret-toke"}, 401},
                                             {{"Authorization: Bearer s3cret-token-"}, 401},
                                             {{"Authorization: Basic s3cret-token"}, 401},
                                             {{"Authorization: Bearer s3cret-token"}, 200}}) {
        std::vector<std::string> Headers = C.Headers;
        Headers.push_back("Content-Type: application/json");
        SCOPED_TRACE(C.Headers.empty() ? "no token" : C.Headers[0]);
        const THttpReply R = Call("POST", "/api/v1/cards/com1/relays/1/toggle", "{}", Headers);
        EXPECT_EQ(R.Status, C.Code) << R.Body;
        if (C.Code == 401) {
            EXPECT_EQ(json::parse(R.Body)["code"], 401);
            EXPECT_NE(R.Head.find("WWW-Authenticate: Bearer"), std::string::npos);
        }
    }
    EXPECT_EQ(Call("GET", "/api/v1/events", "", {}).Status, 401);
    // Refused before its body was read: the connection ends, so the body is
    // not taken for a request of its own.
    const int Fd = ConnectLoopback(Bridge->Port());
    // The 44-byte body is itself a toggle request: 5 for "POST ", 34 for the path, 1 space and 4
    // for the two CRLFs.
    SendAll(Fd, "PUT /api/v1/cards/com1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 44\r\n\r\nPOST /api/v1/cards/com1/relays/2/toggle \r\n\r\n");
    bool Closed = false;
    const std::string Reply = ReadUntilClosed(Fd, 10s, &Closed);
    ::close(Fd);
    EXPECT_TRUE(Closed);
    EXPECT_EQ(Reply.find("HTTP/1.1 401"), 0u) << Reply;
    // No second status line, so the body was never answered as a request.
    EXPECT_EQ(Reply.find("HTTP/1.1", 1), std::string::npos) << Reply;
    // The page holds no secret: it asks for the token.
    EXPECT_EQ(Call("GET", "/", "", {}).Status, 200);
    // Only the one accepted toggle reached the card.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "01"; }));
    EXPECT_EQ(Sim.Received(), "01");
}

TEST_F(BridgeTest, AForeignHostNameIsRefusedWithoutAToken) {
    Start();
    // A page of another site reaching this port through its own name.
    const THttpReply R = Call("POST", "/api/v1/cards/com1/relays/1/toggle", "{}",
                              {"Content-Type: application/json", "Host: evil.example:80"});
    EXPECT_EQ(R.Status, 400);
    EXPECT_NE(R.Body.find("unknown host name"), std::string::npos);
    // The refusal comes before anything is sent to the card.
    EXPECT_EQ(Sim.Received(), "0");
}

TEST_F(BridgeTest, ALostDeviceFailsCommandsAtOnceAndIsReopenedWithAllOffWhenItReturns) {
    Start({"--port", "COM1", "--dir", Dir.Path(), "--power-on", "off"});
    ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/1/toggle").Status, 200);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "01"; }));
    // The simulator's device disappears; the bridge must notice without a command.
    Sim.Control("vanish");
    ASSERT_TRUE(WaitFor([&] { return Cards()[0]["available"] == false; })) << Bridge->Err();
    const THttpReply Lost = Call("POST", "/api/v1/cards/com1/relays/2/toggle");
    // Commands fail at once with 503 while the device is gone.
    EXPECT_EQ(Lost.Status, 503);
    EXPECT_NE(Lost.Body.find("device lost"), std::string::npos) << Lost.Body;
    Sim.Control("return");
    ASSERT_TRUE(WaitFor([&] { return Cards()[0]["available"] == true; })) << Bridge->Err();
    // Reopening sends all-off, adding "0" after the earlier "01".
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "010"; })) << Sim.Received();
    // The state follows the all-off sent on reopening.
    EXPECT_EQ(Relays(), std::vector<bool>(5, false));
    EXPECT_EQ(Call("POST", "/api/v1/cards/com1/relays/2/toggle").Status, 200);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0102"; })) << Sim.Received();
    EXPECT_NE(Bridge->Err().find("device lost"), std::string::npos);
}

TEST_F(BridgeTest, SigtermDuringAPulseSendsTheWayBackFirst) {
    Start();
    // The 9 s pulse's reply blocks, so it runs on its own thread while the test sends the signal.
    std::thread Client([&] {
        const THttpReply R = Call("POST", "/api/v1/cards/com1/relays/3/pulse", R"({"ms": 9000})");
        // Cut short: not the plain success of a pulse that lasted.
        EXPECT_EQ(R.Status, 503) << R.Body;
        EXPECT_NE(R.Body.find("the pulse ended early"), std::string::npos) << R.Body;
    });
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "03"; }));
    const auto Sent = std::chrono::steady_clock::now();
    Bridge->Signal(SIGTERM);
    // The bridge exits with status 0 after SIGTERM.
    EXPECT_EQ(Bridge->Wait(), 0) << Bridge->Err();
    Client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, 5s);  // the 9 s were not waited out
    // The second 3 is the way back, sent before the bridge exited.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "033"; })) << Sim.Received();
    // The simulator saw the port closed after the way back.
    EXPECT_TRUE(Sim.WaitForEvent("close"));
}

TEST_F(BridgeTest, PulsesFarAheadMakeTheCardBusy) {
    Start();
    // A 12 s pulse holds card com1; its reply is not checked.
    std::thread Client([&] { Call("POST", "/api/v1/cards/com1/relays/1/pulse", R"({"ms": 12000})"); });
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "01"; }));
    const THttpReply Busy = Call("POST", "/api/v1/cards/com1/relays/2/toggle");
    EXPECT_EQ(Busy.Status, 409);
    EXPECT_NE(Busy.Body.find("card busy"), std::string::npos) << Busy.Body;
    Bridge->Signal(SIGTERM);
    EXPECT_EQ(Bridge->Wait(), 0);
    Client.join();
    // The pulse's way back still reached the card before the exit.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "011"; })) << Sim.Received();
}

TEST(BridgeCards, EachCardHasItsOwnQueueAndAPulseHoldsUpOnlyItsCard) {
    TTempDir Dir;
    SimProcess First, Second;
    // Each --port takes id=device, and the ids appear in the card list as given.
    TBridgeProcess Bridge({"--port", "card1=" + First.Link(), "--port", "card2=" + Second.Link()}, {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    ASSERT_TRUE(WaitFor([&] { return First.Received() == "0" && Second.Received() == "0"; }));
    const json Cards = json::parse(Http(Bridge.Port(), "GET", "/api/v1/cards").Body);
    ASSERT_EQ(Cards.size(), 2u);
    EXPECT_EQ(Cards[0]["id"], "card1");
    EXPECT_EQ(Cards[1]["id"], "card2");
    EXPECT_EQ(Cards[1]["device"], Second.Link());

    std::thread Pulse([&] {
        EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/1/pulse", R"({"ms": 4000})").Status, 200);
    });
    ASSERT_TRUE(WaitFor([&] { return First.Received() == "01"; }));
    // The other card is not held up; this card's next command waits.
    std::thread Behind([&] { EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card1/relays/2/toggle").Status, 200); });
    // Card2 answers at once while card1's pulse is still running.
    EXPECT_EQ(Http(Bridge.Port(), "POST", "/api/v1/cards/card2/relays/5/toggle").Status, 200);
    // Card1 still shows only "01", so the waiting toggle has not gone through.
    EXPECT_EQ(First.Received(), "01");  // answered while the pulse still runs
    EXPECT_TRUE(WaitFor([&] { return Second.Received() == "05"; })) << Second.Received();
    Pulse.join();
    Behind.join();
    // First the pulse's way back "1", then the waiting toggle "2".
    EXPECT_TRUE(WaitFor([&] { return First.Received() == "0112"; })) << First.Received();
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
}

TEST_F(BridgeTest, EventsStreamStartsWithTheCardsAndFollowsChanges) {
    Start();
    const int Fd = ConnectLoopback(Bridge->Port());
    ASSERT_TRUE(SendAll(Fd, "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // The stream stays open, so a short read returns what has arrived so far.
    std::string Text = ReadUntilClosed(Fd, 300ms);
    EXPECT_NE(Text.find("text/event-stream"), std::string::npos) << Text;
    EXPECT_NE(Text.find("event: cards"), std::string::npos) << Text;
    ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/4/toggle").Status, 200);
    // Up to 50 rounds of 200 ms, 10 s in all, for the card's answer to the toggle to appear.
    for (int I = 0; I < 50 && Text.find("\"text\":\"Relais 4 EIN\"") == std::string::npos; ++I)
        Text += ReadUntilClosed(Fd, 200ms);
    EXPECT_NE(Text.find("event: relays"), std::string::npos) << Text;
    EXPECT_NE(Text.find("event: received"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\"text\":\"Relais 4 EIN\""), std::string::npos) << Text;
    // A stop ends the stream too.
    Bridge->Signal(SIGTERM);
    EXPECT_EQ(Bridge->Wait(), 0);
    ::close(Fd);
}

}  // namespace
