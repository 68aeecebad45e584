// rs232-relais-bridge as a process with --mqtt, against the simulated card on
// a pseudo-terminal and a real mosquitto broker; mosquitto_sub/mosquitto_pub
// play Home Assistant.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "BridgeProcess.h"
#include "MqttPeers.h"
#include "SimProcess.h"

using nlohmann::json;

namespace {

// T is passed as --mqtt-topic, so every topic below starts with rs232-relais/ whatever the host's
// name. Card is the topic base of the single card, whose id is com1 as in the HTTP paths.
const std::string T = "rs232-relais";
const std::string Card = T + "/com1";

class MqttBridge : public ::testing::Test {
protected:
    // The bridge reads Init.txt from its folder: five relay captions and ComPort=1. Relay 2's
    // non-ASCII letter is written as one byte and relay 4's as two, and the discovery test expects
    // both in the two-byte form. Relay 5's caption checks that an ampersand and spaces pass
    // through.
    MqttBridge() {
        Dir.Write("Init.txt",
                  "Relais1=Licht\r\nRelais2=T\xfcr\r\nRelais3=Pumpe\r\nRelais4=L\xc3\xbc"
                  "fter\r\n"
                  "Relais5=Tor & Hof\r\nComPort=1\r\n");
    }

    // More is appended after the fixed options, so a test can add --power-on or MQTT credentials.
    // The broker's port is read from the running TBroker on each call.
    std::vector<std::string> Args(std::vector<std::string> More = {}) const {
        // The topic as it was before the host's name went into it by default.
        std::vector<std::string> All = {"--port",     "COM1",   "--dir",
                                        Dir.Path(),   "--mqtt", "127.0.0.1:" + std::to_string(Broker.Port()),
                                        "--mqtt-topic", T};
        All.insert(All.end(), More.begin(), More.end());
        return All;
    }

    // Returns only once the bridge is listening, has opened the card with "0", is connected and
    // has published what the connect sends. Before holds what the card had already received, so a
    // second Start in one test waits for one more "0" rather than for the whole string to equal
    // "0".
    void Start(std::vector<std::string> More = {}) {
        const std::string Before = Sim.Received();
        // The second vector maps the port name COM1 to the simulator's pseudo-terminal.
        Bridge = std::make_unique<TBridgeProcess>(Args(More), std::vector<std::string>{"COM1=" + Sim.Link()}, Dir);
        ASSERT_TRUE(Bridge->WaitListening()) << Bridge->Err();
        ASSERT_TRUE(WaitFor([&] { return Sim.Received() == Before + "0"; })) << Sim.Received();
        ASSERT_TRUE(Bridge->WaitForErr("MQTT: connected to 127.0.0.1:" + std::to_string(Broker.Port())))
            << Bridge->Err();
        // Everything the connect sends has reached the broker once the last
        // relay's state is there.
        TSubscriber Last(Broker, Card + "/relay/5/state");
        ASSERT_TRUE(Last.WaitForCount(Card + "/relay/5/state", 1));
    }

    // Goes to the port the running bridge reports, so Start must have run first.
    THttpReply Call(const std::string& Method, const std::string& Path, const std::string& Body = "") {
        return Http(Bridge->Port(), Method, Path, Body);
    }

    TTempDir Dir;
    SimProcess Sim;
    TBroker Broker;
    // Null until Start; ACardMissingAtTheStartIsOfflineUntilItAppears sets it directly, because
    // Start would wait for an opened card.
    std::unique_ptr<TBridgeProcess> Bridge;
};

// Subscribing to # after Start receives only what the broker kept retained, which is why each
// config and state topic must hold exactly one message here.
TEST_F(MqttBridge, DiscoveryAndStatesAreThereRetainedWithTheCaptions) {
    Start();
    TSubscriber Ha(Broker, "#");
    ASSERT_TRUE(Ha.WaitForCount("homeassistant/button/rs232-relais/com1_all_off/config", 1));
    const std::vector<std::string> Captions = {"Licht", "T\xc3\xbcr", "Pumpe",
                                               "L\xc3\xbc"
                                               "fter",
                                               "Tor & Hof"};
    for (int N = 1; N <= 5; ++N) {
        const std::string Config = "homeassistant/switch/rs232-relais/com1_relay" + std::to_string(N) + "/config";
        const auto Documents = Ha.On(Config);
        ASSERT_EQ(Documents.size(), 1u) << Config;
        EXPECT_TRUE(Documents[0].Retained);
        const json Doc = json::parse(Documents[0].Payload);
        EXPECT_EQ(Doc["name"], Captions[N - 1]);
        EXPECT_EQ(Doc["unique_id"], "rs232-relais_com1_relay" + std::to_string(N));
        EXPECT_EQ(Doc["optimistic"], false);
        EXPECT_EQ(Doc["device"]["sw_version"], RELAIS_PROJECT_VERSION);
        const auto State = Ha.On(Card + "/relay/" + std::to_string(N) + "/state");
        ASSERT_EQ(State.size(), 1u);
        EXPECT_TRUE(State[0].Retained);
        EXPECT_EQ(State[0].Payload, "OFF");
    }
    // There are two availability topics: the bridge's own under T and the card's under Card. They
    // go offline separately in TheCardIsOfflineWhileItsDeviceIsGone.
    EXPECT_EQ(Ha.Last(T + "/availability"), "online");
    EXPECT_EQ(Ha.Last(Card + "/availability"), "online");
}

TEST_F(MqttBridge, CommandsReachTheCardAndTheStatesFollow) {
    Start();
    TSubscriber Ha(Broker, Card + "/#");
    struct TCase {
        std::string Topic, Payload, Sent;
        int Relay;
        std::string State;
    };
    // Sent is everything the simulator has received since it started, not just this step's bytes.
    // The start gives "0", and each switch of a relay adds its digit. So the repeated ON adds
    // nothing, the 50 ms pulse on relay 1 adds "1" twice, and all-off adds "0". Relay and State
    // name the state topic and payload expected afterwards.
    const std::vector<TCase> Cases = {
        {"relay/3/set", "ON", "03", 3, "ON"},      {"relay/3/set", "ON", "03", 3, "ON"},  // already on: nothing sent
        {"relay/5/set", "TOGGLE", "035", 5, "ON"}, {"relay/3/set", "OFF", "0353", 3, "OFF"},
        {"relay/1/set", "50", "035311", 1, "OFF"},  // there and back
        {"all-off", "PRESS", "0353110", 5, "OFF"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Topic + " " + C.Payload);
        ASSERT_EQ(Publish(Broker, Card + "/" + C.Topic, C.Payload), 0);
        // The whole cumulative string is compared, so a stray byte from any earlier step also
        // fails here.
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == C.Sent; })) << Sim.Received() << Bridge->Err();
        EXPECT_TRUE(Ha.WaitFor(Card + "/relay/" + std::to_string(C.Relay) + "/state", C.State));
    }
    // The pulse showed on MQTT both ways.
    const auto Pulse = Ha.On(Card + "/relay/1/state");
    // Relay 1's history is the retained OFF from the connect, then ON and OFF from the pulse, so
    // there are at least three messages with ON second to last.
    ASSERT_GE(Pulse.size(), 3u);
    EXPECT_EQ(Pulse[Pulse.size() - 2].Payload, "ON");
    // A fresh subscriber gets only retained states. After all-off each must be retained OFF, and
    // relay 5, the last state sent, marks that all have arrived.
    TSubscriber Later(Broker, Card + "/relay/+/state");
    ASSERT_TRUE(Later.WaitForCount(Card + "/relay/5/state", 1));
    for (const TMqttMessage& M : Later.Messages()) {
        if (M.Topic.find("/state") != std::string::npos) {
            EXPECT_TRUE(M.Retained && M.Payload == "OFF") << M.Topic;
        }
    }
}

// A change made over HTTP must also appear on MQTT. The toggle turns relay 2 ON and the PUT turns
// it OFF, so the card ends up with the start's "0" plus relay 2's digit twice.
TEST_F(MqttBridge, ARelaySwitchedOverHttpShowsOnMqtt) {
    Start();
    TSubscriber Ha(Broker, Card + "/relay/+/state");
    ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/2/toggle").Status, 200);
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/2/state", "ON"));
    ASSERT_EQ(Call("PUT", "/api/v1/cards/com1/relays/2", R"({"on": false})").Status, 200);
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/2/state", "OFF"));
    // The answer comes when the bytes left the bridge; the card reads them a moment later.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "022"; })) << Sim.Received();
}

// Each bad payload must leave only its log line. 1 << 20 is 1048576 bytes, past the 64-byte limit;
// EIN is no command; and 5 is a pulse below the 10 ms minimum. The card keeps only the start's
// "0", and a valid ON afterwards still arrives as "04".
TEST_F(MqttBridge, AHugePayloadAndUnknownCommandsChangeNothing) {
    Start();
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {std::string(1 << 20, '1'), "ignored 1048576 bytes on " + Card + "/relay/1/set: more than 64 bytes"},
        {"EIN", "ignored \"EIN\" on " + Card + "/relay/1/set: unknown command"},
        {"5", "ignored \"5\" on " + Card + "/relay/1/set: a pulse takes 10 to 3600000 milliseconds"},
    };
    for (const auto& [Payload, Logged] : Cases) {
        ASSERT_EQ(Publish(Broker, Card + "/relay/1/set", Payload), 0);
        EXPECT_TRUE(Bridge->WaitForErr(Logged)) << Bridge->Err();
    }
    EXPECT_EQ(Sim.Received(), "0");
    // Still serving, both ways.
    ASSERT_EQ(Publish(Broker, Card + "/relay/4/set", "ON"), 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "04"; })) << Sim.Received();
    EXPECT_EQ(Call("GET", "/api/v1/cards").Status, 200);
}

TEST_F(MqttBridge, TheCardIsOfflineWhileItsDeviceIsGone) {
    // With --power-on off the start sends "0", and relay 2 ON adds "2".
    Start({"--power-on", "off"});
    TSubscriber Ha(Broker, "#");
    ASSERT_EQ(Publish(Broker, Card + "/relay/2/set", "ON"), 0);
    ASSERT_TRUE(Ha.WaitFor(Card + "/relay/2/state", "ON"));

    // While the device is gone, the card's availability goes offline but the bridge's own stays
    // online. A command is then only logged as failed and adds nothing at the card.
    Sim.Control("vanish");
    EXPECT_TRUE(Ha.WaitFor(Card + "/availability", "offline")) << Bridge->Err();
    EXPECT_EQ(Ha.Last(T + "/availability"), "online");
    ASSERT_EQ(Publish(Broker, Card + "/relay/3/set", "ON"), 0);
    EXPECT_TRUE(Bridge->WaitForErr("\"ON\" on " + Card + "/relay/3/set failed")) << Bridge->Err();

    // On return the card is reopened with "0", giving "020", and commands flow again, giving
    // "0203".
    Sim.Control("return");
    EXPECT_TRUE(Ha.WaitFor(Card + "/availability", "online")) << Bridge->Err();
    // Reopened with "0": every relay off, and MQTT says so.
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/2/state", "OFF"));
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "020"; })) << Sim.Received();
    ASSERT_EQ(Publish(Broker, Card + "/relay/3/set", "ON"), 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0203"; })) << Sim.Received();
}

// Relay 1 is toggled while the broker is up and relay 4 while it is down. After Broker.Start the
// bridge must reconnect, given up to 30 s, and publish availability, both ON states and discovery
// again. The card saw "0", "1" and "4", and the OFF for relay 4 adds another "4", giving "0144".
TEST_F(MqttBridge, ABrokerKilledAndRestartedGetsEverythingAgain) {
    Start();
    ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/1/toggle").Status, 200);
    Broker.Kill();
    ASSERT_TRUE(Bridge->WaitForErr("MQTT: lost the broker")) << Bridge->Err();
    // Switched while the broker was away: not lost.
    ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/4/toggle").Status, 200);
    Broker.Start();
    TSubscriber Ha(Broker, "#");
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "online", 30s)) << Bridge->Err();
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/1/state", "ON"));
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/4/state", "ON"));
    EXPECT_TRUE(Ha.WaitForCount("homeassistant/switch/rs232-relais/com1_relay1/config", 1));
    ASSERT_EQ(Publish(Broker, Card + "/relay/4/set", "OFF"), 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0144"; })) << Sim.Received();
}

// Subscribed after Start, the first copy of the config is the retained one. Publishing online to
// homeassistant/status must make the bridge send it again, so a second copy arrives.
TEST_F(MqttBridge, HomeAssistantOnlineAsksForDiscoveryAgain) {
    Start();
    TSubscriber Ha(Broker, "homeassistant/#");
    const std::string Config = "homeassistant/switch/rs232-relais/com1_relay3/config";
    ASSERT_TRUE(Ha.WaitForCount(Config, 1));
    ASSERT_EQ(Publish(Broker, "homeassistant/status", "online"), 0);
    EXPECT_TRUE(Ha.WaitForCount(Config, 2));
}

// There are two ways to go offline. SIGTERM lets the bridge publish offline itself and exit with
// 0. SIGKILL gives it no chance, so that offline can only come from the broker's last will. The
// second Start relies on Before, since the simulator still holds the first start's "0".
TEST_F(MqttBridge, OfflineOnAStopAndAsLastWillWhenKilled) {
    Start();
    TSubscriber Ha(Broker, T + "/availability");
    ASSERT_TRUE(Ha.WaitFor(T + "/availability", "online"));
    Bridge->Signal(SIGTERM);
    EXPECT_EQ(Bridge->Wait(), 0) << Bridge->Err();
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "offline"));

    Start();
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "online"));
    Bridge->Signal(SIGKILL);
    Bridge->Wait();
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "offline")) << Broker.Log();
}

// Each case must end with status 2 and an error prefixed with the program's name, before the card
// is opened, so the simulator has received nothing, not even "0". A password file with mode 0644
// is readable by group and others and is refused. A cafile that does not exist is refused with the
// system's error text.
TEST_F(MqttBridge, OptionsThatCannotWorkEndTheStartWithStatus2) {
    Dir.Write("open-password", "x", 0644);
    Dir.Write("password", "x", 0600);
    struct TCase {
        std::vector<std::string> More;
        std::string Message;
    };
    const std::vector<TCase> Cases = {
        {{"--mqtt-user", "u", "--mqtt-password-file", Dir / "open-password"},
         "--mqtt-password-file " + (Dir / "open-password") + ": group or others may read it"},
        {{"--mqtt-cafile", Dir / "none.crt"}, "--mqtt-cafile " + (Dir / "none.crt") + ": No such file or directory"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Message);
        std::vector<std::string> More = C.More;
        // Port 0 lets the system choose any free HTTP port.
        More.insert(More.end(), {"--http", "127.0.0.1:0"});
        const TBridgeRun Run = RunBridge(Args(More), {"COM1=" + Sim.Link()}, Dir);
        EXPECT_EQ(Run.Status, 2);
        EXPECT_NE(Run.Err.find("rs232-relais-bridge: " + C.Message), std::string::npos) << Run.Err;
        // Refused before the card was touched.
        EXPECT_EQ(Sim.Received(), "");
    }
}

}  // namespace

namespace {

// OFF for the pulse's relay, or all off, ends a running pulse at once with
// its way back, as over HTTP.
TEST_F(MqttBridge, OffOrAllOffEndsARunningPulse) {
    // 600000 ms is ten minutes, far longer than the 3 s wait, so the return toggle can only come
    // from OFF ending the pulse: "02" becomes "022". For all-off during relay 4's pulse, the
    // expected "022440" puts the pulse's way back "4" before the all-off "0".
    Start();
    TSubscriber Ha(Broker, Card + "/relay/+/state");
    ASSERT_EQ(Publish(Broker, Card + "/relay/2/set", "600000"), 0);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "02"; })) << Sim.Received();
    ASSERT_EQ(Publish(Broker, Card + "/relay/2/set", "OFF"), 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "022"; }, 3s)) << Sim.Received();
    EXPECT_TRUE(Ha.WaitFor(Card + "/relay/2/state", "OFF"));
    ASSERT_EQ(Publish(Broker, Card + "/relay/4/set", "600000"), 0);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "0224"; })) << Sim.Received();
    ASSERT_EQ(Publish(Broker, Card + "/all-off", "PRESS"), 0);
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "022440"; }, 3s)) << Sim.Received();
}

// A card whose device is not there at the start is offline until it
// appears; then it is opened with "0" and online.
TEST_F(MqttBridge, ACardMissingAtTheStartIsOfflineUntilItAppears) {
    // WaitForEvent makes sure the device is really gone before the bridge starts, so the bridge
    // meets a missing card instead of racing its removal.
    Sim.Control("vanish");
    ASSERT_TRUE(Sim.WaitForEvent("vanish"));
    TSubscriber Ha(Broker, Card + "/availability");
    Bridge = std::make_unique<TBridgeProcess>(Args(), std::vector<std::string>{"COM1=" + Sim.Link()}, Dir);
    ASSERT_TRUE(Bridge->WaitListening()) << Bridge->Err();
    EXPECT_TRUE(Ha.WaitFor(Card + "/availability", "offline")) << Bridge->Err();
    Sim.Control("return");
    EXPECT_TRUE(Ha.WaitFor(Card + "/availability", "online")) << Bridge->Err();
    // Nothing reaches the card while it is absent, so the reopen's "0" is the whole string.
    EXPECT_TRUE(WaitFor([&] { return Sim.Received() == "0"; })) << Sim.Received();
}

// SIGHUP reads the password file again: a bridge refused for its old
// password connects with the new one, without a restart.
TEST(MqttReload, SighupReadsThePasswordFileAgain) {
    // No fixture is used here. This broker accepts only user relais with new-secret, so the bridge
    // started with the old password is refused first. After the file is rewritten, SIGHUP alone
    // must bring the connection within 5 s, and the process must still exit 0 on SIGTERM.
    TTempDir Dir;
    SimProcess Sim;
    TBrokerSetup Setup;
    Setup.Users = {{"relais", "new-secret"}};
    TBroker Broker(Setup);
    Dir.Write("password", "old-secret\n");
    // Here --port takes the pseudo-terminal's path directly, so no COM1 mapping is passed.
    TBridgeProcess Bridge({"--port", Sim.Link(), "--mqtt", "127.0.0.1:" + std::to_string(Broker.Port()),
                           "--mqtt-user", "relais", "--mqtt-password-file", Dir / "password"},
                          {}, Dir);
    ASSERT_TRUE(Bridge.WaitListening()) << Bridge.Err();
    ASSERT_TRUE(Bridge.WaitForErr("refused the connection")) << Bridge.Err();
    Dir.Write("password", "new-secret\n");
    Bridge.Signal(SIGHUP);
    EXPECT_TRUE(Bridge.WaitForErr("MQTT: connected to 127.0.0.1:" + std::to_string(Broker.Port()), 5s))
        << Bridge.Err();
    EXPECT_TRUE(Bridge.Running());
    Bridge.Signal(SIGTERM);
    EXPECT_EQ(Bridge.Wait(), 0);
}

}  // namespace
