// rs232-relais-bridge as home automation meets it: several hosts on one
// broker (each bridge in a UTS namespace with a host name of its own), a
// restart with each power-on mode, cards removed from the settings, the
// relay rules at the card, and the card's lines on MQTT. A real mosquitto,
// the simulated card on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "BridgeProcess.h"
#include "MqttPeers.h"
#include "SimProcess.h"

using nlohmann::json;

namespace {

std::string BrokerAddress(const TBroker& Broker) { return "127.0.0.1:" + std::to_string(Broker.Port()); }

size_t Count(const std::string& Text, const std::string& Part) {
    size_t N = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++N;
    return N;
}

// How this user may get a host name of its own: as root a new UTS
// namespace, else one inside a user namespace; empty when neither works.
std::vector<std::string> UtsWrapper() {
    for (const std::vector<std::string>& Way :
         {std::vector<std::string>{"/usr/bin/unshare", "-u"}, std::vector<std::string>{"/usr/bin/unshare", "-r", "-u"}}) {
        if (Way.size() == 2 && ::geteuid() != 0) continue;
        std::vector<std::string> Probe = Way;
        Probe.insert(Probe.end(), {"/bin/sh", "-c", "hostname probe-host"});
        if (RunProgram(Probe) == 0) return Way;
    }
    return {};
}

// One host: its folder, its card, its bridge named Host.
struct THost {
    TTempDir Dir;
    SimProcess Sim;
    std::unique_ptr<TBridgeProcess> Bridge;
};

TEST(MqttHosts, ThreeHostsShareOneBrokerWithoutASetting) {
    const auto Wrapper = UtsWrapper();
    if (Wrapper.empty())
        GTEST_SKIP() << "no UTS namespace for this user (unshare -u needs root, unshare -r -u user namespaces; "
                        "see /proc/sys/user/max_user_namespaces)";
    TBroker Broker;
    TSubscriber Ha(Broker, "#");
    const std::vector<std::string> Names = {"keller", "garage", "dach"};
    std::vector<std::unique_ptr<THost>> Hosts;
    for (const std::string& Name : Names) {
        auto Host = std::make_unique<THost>();
        std::vector<std::string> Before = Wrapper;
        // The shell sets the name and becomes the bridge ("$@").
        Before.insert(Before.end(), {"/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", Name});
        Host->Bridge = std::make_unique<TBridgeProcess>(
            Before, std::vector<std::string>{"--port", "COM1", "--mqtt", BrokerAddress(Broker)},
            std::vector<std::string>{"COM1=" + Host->Sim.Link()}, Host->Dir);
        ASSERT_TRUE(Host->Bridge->WaitListening()) << Host->Bridge->Err();
        Hosts.push_back(std::move(Host));
    }
    for (const std::string& Name : Names) {
        SCOPED_TRACE(Name);
        const std::string T = "rs232-relais/" + Name;
        ASSERT_TRUE(Ha.WaitFor(T + "/com1/relay/5/state", "OFF"));
        EXPECT_EQ(Ha.Last(T + "/availability"), "online");
        const std::string Config = "homeassistant/switch/rs232-relais_" + Name + "/com1_relay3/config";
        ASSERT_TRUE(Ha.WaitForCount(Config, 1));
        const json Doc = json::parse(Ha.Last(Config));
        EXPECT_EQ(Doc["unique_id"], "rs232-relais_" + Name + "_com1_relay3");
        EXPECT_EQ(Doc["command_topic"], T + "/com1/relay/3/set");
        EXPECT_EQ(Doc["device"]["identifiers"], json::array({"rs232-relais_" + Name + "_com1"}));
        EXPECT_EQ(Doc["device"]["via_device"], "rs232-relais_" + Name);
    }
    // A command reaches only its host's card.
    ASSERT_EQ(Publish(Broker, "rs232-relais/garage/com1/relay/3/set", "ON"), 0);
    EXPECT_TRUE(WaitFor([&] { return Hosts[1]->Sim.Received() == "03"; })) << Hosts[1]->Sim.Received();
    EXPECT_TRUE(Ha.WaitFor("rs232-relais/garage/com1/relay/3/state", "ON"));
    // No reconnect loop: each connected once, and stays.
    std::this_thread::sleep_for(2s);
    for (size_t I = 0; I < Hosts.size(); ++I) {
        SCOPED_TRACE(Names[I]);
        EXPECT_EQ(Count(Hosts[I]->Bridge->Err(), "MQTT: connected to"), 1u) << Hosts[I]->Bridge->Err();
        EXPECT_EQ(Count(Hosts[I]->Bridge->Err(), "lost the broker"), 0u);
        EXPECT_EQ(Hosts[I]->Sim.Received(), I == 1 ? "03" : "0");
    }
}

class MqttRestart : public ::testing::Test {
protected:
    std::vector<std::string> Args(std::vector<std::string> More) const {
        std::vector<std::string> All = {"--mqtt", BrokerAddress(Broker), "--mqtt-topic", "relais"};
        All.insert(All.end(), More.begin(), More.end());
        return All;
    }
    void Start(std::vector<std::string> More) {
        Bridge = std::make_unique<TBridgeProcess>(Args(std::move(More)),
                                                  std::vector<std::string>{"COM1=" + Sim.Link(), "COM2=" + Other.Link()},
                                                  Dir);
        ASSERT_TRUE(Bridge->WaitListening()) << Bridge->Err();
        ASSERT_TRUE(Bridge->WaitForErr("MQTT: connected")) << Bridge->Err();
    }
    void Stop() {
        Bridge->Signal(SIGTERM);
        EXPECT_EQ(Bridge->Wait(), 0) << Bridge->Err();
    }
    THttpReply Call(const std::string& Method, const std::string& Path, const std::string& Body = "") {
        return Http(Bridge->Port(), Method, Path, Body);
    }

    TTempDir Dir;
    SimProcess Sim, Other;
    TBroker Broker;
    std::unique_ptr<TBridgeProcess> Bridge;
};

TEST_F(MqttRestart, EachPowerOnModeAfterARestart) {
    struct TCase {
        std::string Mode;
        std::string Sent;   // at the card by the restart
        std::string State;  // relay 2's state on MQTT after it
    };
    // Relays 2 and 4 on, 5 an auto-off relay (never switched on by a start).
    const std::vector<TCase> Cases = {
        {"off", "0", "OFF"},
        {"restore", "024", "ON"},
        {"keep", "", "ON"},
        {"com1=off", "0", "OFF"},  // per card, over the default
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Mode);
        Start({"--port", "COM1", "--auto-off", "com1/5=50"});
        for (const int N : {2, 4}) {
            ASSERT_EQ(Call("PUT", "/api/v1/cards/com1/relays/" + std::to_string(N), R"({"on": true})").Status, 200);
        }
        // The answer comes when the bytes left the bridge; the card reads them a moment later.
        auto EndsWith = [&](const std::string& Tail) {
            const std::string All = Sim.Received();
            return All.size() >= Tail.size() && All.compare(All.size() - Tail.size(), Tail.size(), Tail) == 0;
        };
        ASSERT_TRUE(WaitFor([&] { return EndsWith("24"); })) << Sim.Received();
        Stop();
        const std::string Before = Sim.Received();
        Start({"--port", "COM1", "--auto-off", "com1/5=50", "--power-on", C.Mode});
        TSubscriber Ha(Broker, "relais/com1/relay/2/state");
        EXPECT_TRUE(Ha.WaitFor("relais/com1/relay/2/state", C.State)) << Bridge->Err();
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == Before + C.Sent; }))
            << Sim.Received().substr(Before.size()) << " " << Bridge->Err();
        // Back to all off for the next case.
        ASSERT_EQ(Call("POST", "/api/v1/cards/com1/all-off").Status, 200);
        ASSERT_TRUE(WaitFor([&] { return EndsWith("0"); })) << Sim.Received();
        Stop();
    }
}

TEST_F(MqttRestart, ACardRemovedFromTheSettingsLeavesNoRetainedTopic) {
    Start({"--port", "COM1", "--port", "hof=COM2"});
    {
        TSubscriber Ha(Broker, "#");
        ASSERT_TRUE(Ha.WaitForCount("relais/hof/relay/5/state", 1));
    }
    Stop();
    {
        // The clearing seen as it happens: the card's last topic (they go in
        // order) first retained, then empty.
        TSubscriber Watch(Broker, "relais/hof/relay/5/state");
        Start({"--port", "COM1"});
        ASSERT_TRUE(Bridge->WaitForErr("MQTT: cleared 15 retained topics")) << Bridge->Err();
        ASSERT_TRUE(Watch.WaitForCount("relais/hof/relay/5/state", 2));
        EXPECT_EQ(Watch.Last("relais/hof/relay/5/state"), "");
    }
    TSubscriber Ha(Broker, "#");
    ASSERT_TRUE(Ha.WaitForCount("relais/com1/relay/5/state", 1));
    std::this_thread::sleep_for(500ms);
    size_t Kept = 0;
    for (const TMqttMessage& M : Ha.Messages()) {
        const bool OfHof = M.Topic.find("/hof/") != std::string::npos || M.Topic.find("/hof_") != std::string::npos;
        EXPECT_FALSE(OfHof && M.Retained) << M.Topic;
        Kept += M.Retained && M.Topic.find("com1") != std::string::npos;
    }
    EXPECT_GE(Kept, 10u);  // the card still served keeps its documents and states
    // And the next start has nothing left to clear.
    Stop();
    Start({"--port", "COM1"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Bridge->Err().find("MQTT: cleared"), std::string::npos) << Bridge->Err();
}

TEST_F(MqttRestart, InterlockAndAutoOffHoldForMqttAndHttp) {
    Start({"--port", "COM1", "--interlock", "com1/1,2", "--interlock-wait", "200", "--auto-off", "com1/5=100"});
    TSubscriber Ha(Broker, "relais/com1/relay/+/state");
    ASSERT_TRUE(Ha.WaitForCount("relais/com1/relay/5/state", 1));
    struct TCase {
        std::string Way, Target, Payload, Sent;
    };
    const std::vector<TCase> Cases = {
        {"mqtt", "1", "ON", "01"},
        {"mqtt", "2", "ON", "0112"},     // 1 off first, then 2
        {"http", "1", "on", "011221"},   // the same over HTTP
        {"mqtt", "1", "OFF", "0112211"}, // off: no rule
        {"http", "2", "toggle", "01122112"},
        {"mqtt", "5", "ON", "0112211255"},           // a pulse of 100 ms
        {"http", "5", "on", "011221125555"},         // the same over HTTP
        {"mqtt", "1", "TOGGLE", "01122112555521"},   // 2 was on
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Way + " " + C.Target + " " + C.Payload);
        if (C.Way == "mqtt") {
            ASSERT_EQ(Publish(Broker, "relais/com1/relay/" + C.Target + "/set", C.Payload), 0);
        } else if (C.Payload == "toggle") {
            ASSERT_EQ(Call("POST", "/api/v1/cards/com1/relays/" + C.Target + "/toggle").Status, 200);
        } else {
            ASSERT_EQ(Call("PUT", "/api/v1/cards/com1/relays/" + C.Target, R"({"on": true})").Status, 200);
        }
        EXPECT_TRUE(WaitFor([&] { return Sim.Received() == C.Sent; })) << Sim.Received();
    }
    // Home Assistant saw the auto-off relay go back to OFF each time.
    EXPECT_TRUE(Ha.WaitFor("relais/com1/relay/1/state", "ON"));
    EXPECT_TRUE(Ha.WaitForCount("relais/com1/relay/5/state", 5));
    const auto Five = Ha.On("relais/com1/relay/5/state");
    std::vector<std::string> Payloads;
    for (const TMqttMessage& M : Five) Payloads.push_back(M.Payload);
    EXPECT_EQ(Payloads, (std::vector<std::string>{"OFF", "ON", "OFF", "ON", "OFF"}));
    EXPECT_EQ(Ha.Last("relais/com1/relay/2/state"), "OFF");
}

TEST_F(MqttRestart, TheCardsLinesAreEventsAndTheLastStays) {
    Start({"--port", "COM1"});
    TSubscriber Ha(Broker, "relais/com1/line/#");
    // The subscription is in place before the card speaks.
    std::this_thread::sleep_for(200ms);
    Sim.Control("send OK 1\\r\\nERR \\x01\\r\\n");
    // The card's own answer to the start's "0" may come first.
    ASSERT_TRUE(Ha.WaitFor("relais/com1/line/last", "ERR \xe2\x90\x81")) << Bridge->Err();  // the control picture
    const auto Events = Ha.On("relais/com1/line");
    ASSERT_GE(Events.size(), 2u);
    const TMqttMessage& Ok = Events[Events.size() - 2];
    EXPECT_FALSE(Ok.Retained);
    EXPECT_EQ(json::parse(Ok.Payload), json({{"event_type", "line"}, {"line", "OK 1"}}));
    EXPECT_EQ(json::parse(Events.back().Payload)["line"], "ERR \xe2\x90\x81");
    TSubscriber Later(Broker, "relais/com1/line/last");
    ASSERT_TRUE(Later.WaitForCount("relais/com1/line/last", 1));
    EXPECT_TRUE(Later.On("relais/com1/line/last")[0].Retained);
    EXPECT_EQ(Later.Last("relais/com1/line/last"), "ERR \xe2\x90\x81");
}

TEST_F(MqttRestart, ARetainedCommandNeverReachesTheCardAndItsClearingIsQuiet) {
    Start({"--port", "COM1"});
    TSubscriber Ha(Broker, "relais/com1/relay/2/state");
    ASSERT_TRUE(Ha.WaitForCount("relais/com1/relay/2/state", 1));
    // Published retained while the bridge is connected.
    ASSERT_EQ(Publish(Broker, "relais/com1/relay/2/set", "TOGGLE", true), 0);
    ASSERT_TRUE(Bridge->WaitForErr("ignored the retained \"TOGGLE\" on relais/com1/relay/2/set (commands are not "
                                   "retained; clear it with mosquitto_pub -r -n -t relais/com1/relay/2/set)"))
        << Bridge->Err();
    ASSERT_EQ(Publish(Broker, "relais/com1/relay/2/set", "", true), 0);
    // A live command after it goes through (the card's id in any case); the
    // clearing said nothing.
    ASSERT_EQ(Publish(Broker, "relais/COM1/relay/3/set", "ON"), 0);
    ASSERT_TRUE(WaitFor([&] { return Sim.Received() == "03"; })) << Sim.Received();
    EXPECT_EQ(Bridge->Err().find("unknown command"), std::string::npos) << Bridge->Err();
}

TEST_F(MqttRestart, HomeAssistantsBirthGetsTheBridgesAvailabilityToo) {
    Start({"--port", "COM1"});
    TSubscriber Ha(Broker, "relais/availability");
    ASSERT_TRUE(Ha.WaitFor("relais/availability", "online"));
    // A stale "offline" left by someone.
    ASSERT_EQ(Publish(Broker, "relais/availability", "offline", true), 0);
    ASSERT_TRUE(Ha.WaitFor("relais/availability", "offline"));
    ASSERT_EQ(Publish(Broker, "homeassistant/status", "online"), 0);
    EXPECT_TRUE(Ha.WaitFor("relais/availability", "online", 5s)) << Bridge->Err();
}

TEST(MqttTopicOptions, RefusedAtStartWithTheReason) {
    TTempDir Dir;
    SimProcess Sim;
    struct TCase {
        std::string Line, Message;
    };
    const std::vector<TCase> Cases = {
        {"mqtt-topic = relais/\xff", "--mqtt-topic \"relais/\\xff\": not valid UTF-8 text"},
        {std::string("mqtt-topic = a\0b", 16), "--mqtt-topic \"a\\x00b\": not valid UTF-8 text (or it holds a NUL)"},
        {"mqtt-prefix = #ha", "\"#ha\" is not a topic"},
        {"mqtt-topic = +", "\"+\" is not a topic"},
        {"port = x y=COM1", "\"x y\" is not a card name"},
        {"power-on = sometimes", "\"sometimes\" is not off, restore or keep"},
        {"interlock = com1/1", "two relays or more"},
        {"interlock = com1/1,6", "no relay \"6\""},
        {"auto-off = com1/2=5", "a pulse lasts 10 to 3600000 ms"},
        {"auto-off = com9/2=500", "--auto-off: no card \"com9\" (the cards: com1)"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Message);
        Dir.Write("bridge.conf", "port = COM1\nmqtt = 127.0.0.1:1\n" + C.Line + "\n");
        const TBridgeRun Run = RunBridge({"--config", Dir / "bridge.conf"}, {"COM1=" + Sim.Link()}, Dir);
        EXPECT_EQ(Run.Status, 2) << Run.Err;
        EXPECT_NE(Run.Err.find(C.Message), std::string::npos) << Run.Err;
        EXPECT_EQ(Sim.Received(), "");
    }
}

}  // namespace
