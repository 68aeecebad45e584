// The bridge's MQTT side against a real mosquitto broker, with mosquitto_sub
// and mosquitto_pub as Home Assistant, and a card hub in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Mqtt.h"
#include "MqttFakeHub.h"
#include "MqttOnLoop.h"
#include "MqttPeers.h"
#include "SimProcess.h"
#include "StderrCapture.h"

namespace {

using nlohmann::json;
using TKind = TCardCommand::TKind;

// The topic root when the options leave the topic at its default; discovery topics and ids below
// use the same text.
const std::string T = "rs232-relais";

// Standard error caught, so the test can wait for the MQTT side's log lines
// while it runs.
class TStderrFile : public TStderrCapture {
public:
    // False when Part never shows within ::WaitFor's default bound; Text is read again on every
    // poll.
    bool WaitFor(const std::string& Part) const {
        return ::WaitFor([&] { return Text().find(Part) != std::string::npos; });
    }
    std::size_t Count(const std::string& Part) const {
        const std::string All = Text();
        std::size_t N = 0;
        for (std::size_t At = All.find(Part); At != std::string::npos; At = All.find(Part, At + 1)) ++N;
        return N;
    }
};

// Host and port alone; every other option keeps TMqttOptions' default.
TMqttOptions OptionsFor(const TBroker& Broker) {
    TMqttOptions Options;
    Options.Host = "127.0.0.1";
    Options.Port = Broker.Port();
    return Options;
}

// Members are built as Log, Broker, Hub, Side and destroyed the other way round. Side therefore
// stops while Hub and Broker still exist, and stderr is caught before anything runs.
class MqttSide : public ::testing::Test {
protected:
    // com1 has captions for relays 1 to 5 with relay 3 blank, and usb2 has none. Two cards of five
    // relays give the ten switches and two buttons counted below.
    MqttSide() : Hub({TFakeHub::Card("com1", {"Licht", "Tür", "", "Pumpe", "Lüfter"}), TFakeHub::Card("usb2")}) {}

    void Start(TMqttOptions Options = {}) {
        // Empty Host means the fixture's broker; tests that pass options set Host themselves
        // through OptionsFor.
        if (Options.Host.empty()) Options = OptionsFor(Broker);
        Side = StartMqttOnLoop(Hub, Options);
        // On failure both the bridge's stderr and the broker's log are printed.
        ASSERT_TRUE(WaitFor([&] { return Side->Connected(); })) << Log.Text() << Broker.Log();
    }

    // Until the broker holds all the bridge sends after a connect (the last
    // card's last relay comes last), so a later subscriber gets it retained.
    void WaitUntilAllPublished() {
        TSubscriber Last(Broker, T + "/usb2/relay/5/state");
        // A subscriber gets the retained copy at once if it was sent already, or else the live
        // message when it comes; one suffices either way.
        ASSERT_TRUE(Last.WaitForCount(T + "/usb2/relay/5/state", 1));
    }

    TStderrFile Log;
    TBroker Broker;
    TFakeHub Hub;
    std::unique_ptr<TMqttSide> Side;
};

TEST_F(MqttSide, DiscoveryIsRetainedAndDescribesEveryRelayAndTheAllOffButton) {
    Start();
    WaitUntilAllPublished();
    TSubscriber Ha(Broker, "homeassistant/#");
    ASSERT_TRUE(Ha.WaitForCount("homeassistant/button/rs232-relais/usb2_all_off/config", 1));
    ASSERT_TRUE(Ha.WaitForCount("homeassistant/switch/rs232-relais/usb2_relay5/config", 1));

    std::size_t Switches = 0, Buttons = 0;
    for (const TMqttMessage& M : Ha.Messages()) {
        // Ha also gets the ready messages of its probe topic, which this prefix check leaves out.
        if (M.Topic.rfind("homeassistant/", 0) != 0) continue;
        EXPECT_TRUE(M.Retained) << M.Topic;
        Switches += M.Topic.find("/switch/") != std::string::npos;
        Buttons += M.Topic.find("/button/") != std::string::npos;
    }
    // Five switches per card for two cards, and one all-off button per card.
    EXPECT_EQ(Switches, 10u);
    EXPECT_EQ(Buttons, 2u);

    // The second caption, Tür, belongs to relay 2: captions count from relay 1.
    const json Door = json::parse(Ha.Last("homeassistant/switch/rs232-relais/com1_relay2/config"));
    EXPECT_EQ(Door["unique_id"], "rs232-relais_com1_relay2");
    EXPECT_EQ(Door["name"], "Tür");
    EXPECT_EQ(Door["command_topic"], T + "/com1/relay/2/set");
    EXPECT_EQ(Door["state_topic"], T + "/com1/relay/2/state");
    EXPECT_EQ(Door["payload_on"], "ON");
    EXPECT_EQ(Door["payload_off"], "OFF");
    EXPECT_EQ(Door["optimistic"], false);
    // With all, HA shows the switch available only while both topics below say online.
    EXPECT_EQ(Door["availability_mode"], "all");
    EXPECT_EQ(Door["availability"],
              json::array({{{"topic", T + "/availability"}}, {{"topic", T + "/com1/availability"}}}));
    EXPECT_EQ(Door["device"]["identifiers"], json::array({"rs232-relais_com1"}));
    for (const char* Field : {"name", "manufacturer", "model", "sw_version"})
        EXPECT_TRUE(Door["device"][Field].is_string()) << Field;

    // A relay without a caption has none here either, as in the API and on
    // the window's button: HA's null, a switch shown by its card's name (an
    // empty text would be glued to that name).
    const json Blank = json::parse(Ha.Last("homeassistant/switch/rs232-relais/com1_relay3/config"));
    // Checked with contains first, since the key must be present with null, not left out.
    ASSERT_TRUE(Blank.contains("name"));
    EXPECT_TRUE(Blank["name"].is_null()) << Blank["name"];

    const json Button = json::parse(Ha.Last("homeassistant/button/rs232-relais/usb2_all_off/config"));
    EXPECT_EQ(Button["name"], "Alle Relais ausschalten");
    EXPECT_EQ(Button["command_topic"], T + "/usb2/all-off");
    EXPECT_EQ(Button["payload_press"], "PRESS");
    EXPECT_EQ(Button["unique_id"], "rs232-relais_usb2_all_off");
    EXPECT_EQ(Button["device"]["identifiers"], json::array({"rs232-relais_usb2"}));
}

TEST_F(MqttSide, AnotherTopicAndPrefixMoveEverythingAndNameTheClient) {
    TMqttOptions Options = OptionsFor(Broker);
    Options.Topic = "haus/relais";
    Options.DiscoveryPrefix = "ha";
    Start(Options);
    TSubscriber Ha(Broker, "#");
    // The slash of haus/relais becomes an underscore in the discovery node id and in unique_id,
    // while the default rs232-relais stays as it is.
    const std::string Config = "ha/switch/haus_relais/com1_relay2/config";
    ASSERT_TRUE(Ha.WaitForCount(Config, 1));
    const json Door = json::parse(Ha.Last(Config));
    EXPECT_EQ(Door["unique_id"], "haus_relais_com1_relay2");
    EXPECT_EQ(Door["command_topic"], "haus/relais/com1/relay/2/set");
    EXPECT_EQ(Door["availability"][0]["topic"], "haus/relais/availability");
    EXPECT_EQ(Ha.Last("haus/relais/com1/relay/2/state"), "OFF");
    ASSERT_EQ(Publish(Broker, "haus/relais/com1/relay/2/set", "ON"), 0);
    EXPECT_TRUE(Ha.WaitFor("haus/relais/com1/relay/2/state", "ON"));
    // The status topic moves with the prefix: online on ha/status brings a second config.
    Publish(Broker, "ha/status", "online");
    EXPECT_TRUE(Ha.WaitForCount(Config, 2));
    // Nothing under the default root: every topic moved.
    EXPECT_TRUE(Ha.On(T + "/availability").empty());

    // The buffer is zeroed and gethostname may fill one byte less, so the name always ends with a
    // zero byte.
    char Host[256] = {};
    gethostname(Host, sizeof Host - 1);
    // The broker log names each connecting client; this client id carries the host and the topic
    // in its id form.
    EXPECT_NE(Broker.Log().find(" as rs232-relais-bridge-" + std::string(Host) + "-haus_relais "), std::string::npos)
        << Broker.Log();
}

TEST_F(MqttSide, StatesAndAvailabilityAreRetained) {
    // Switched before Start, so the first state sent for com1 relay 4 is already ON.
    Hub.Switch("com1", 4, true);
    Start();
    WaitUntilAllPublished();
    TSubscriber Ha(Broker, T + "/#");
    ASSERT_TRUE(Ha.WaitForCount(T + "/usb2/relay/5/state", 1));
    // Exactly one retained state per relay: the connect publishes each once.
    for (const std::string Card : {"com1", "usb2"})
        for (int N = 1; N <= 5; ++N) {
            const auto States = Ha.On(T + "/" + Card + "/relay/" + std::to_string(N) + "/state");
            ASSERT_EQ(States.size(), 1u) << Card << N;
            EXPECT_TRUE(States[0].Retained);
            EXPECT_EQ(States[0].Payload, Card == "com1" && N == 4 ? "ON" : "OFF") << Card << N;
        }
    EXPECT_EQ(Ha.Last(T + "/availability"), "online");
    EXPECT_EQ(Ha.Last(T + "/com1/availability"), "online");
    EXPECT_EQ(Ha.Last(T + "/usb2/availability"), "online");
}

TEST_F(MqttSide, CommandsReachTheCardAndTheStateFollows) {
    Start();
    TSubscriber Ha(Broker, T + "/#");
    struct TCase {
        std::string Topic, Payload;
        TKind Kind;
        int Relay;
        bool On;
        int PulseMs;
        std::string StateTopic, State;
    };
    // Each case sends a payload to one topic and gives the command the hub must receive and a
    // state to await, which is empty for pulses. Order matters: TOGGLE finds relay 3 off and turns
    // it on, and all-off turns it off again. Lowercase on is accepted, and numbers are pulse
    // lengths in ms with 10 and 3600000 as the bounds.
    const std::vector<TCase> Cases = {
        {"com1/relay/2/set", "ON", TKind::Set, 2, true, 0, "com1/relay/2/state", "ON"},
        {"com1/relay/2/set", "OFF", TKind::Set, 2, false, 0, "com1/relay/2/state", "OFF"},
        {"com1/relay/3/set", "TOGGLE", TKind::Toggle, 3, false, 0, "com1/relay/3/state", "ON"},
        {"usb2/relay/5/set", "on", TKind::Set, 5, true, 0, "usb2/relay/5/state", "ON"},
        {"com1/relay/1/set", "500", TKind::Pulse, 1, false, 500, "", ""},
        {"com1/relay/4/set", "10", TKind::Pulse, 4, false, 10, "", ""},
        {"com1/relay/4/set", "3600000", TKind::Pulse, 4, false, 3600000, "", ""},
        {"com1/all-off", "PRESS", TKind::AllOff, 0, false, 0, "com1/relay/3/state", "OFF"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Topic + " " + C.Payload);
        // A new command shows as the count growing past Before.
        const std::size_t Before = Hub.Submitted().size();
        ASSERT_EQ(Publish(Broker, T + "/" + C.Topic, C.Payload), 0);
        ASSERT_TRUE(WaitFor([&] { return Hub.Submitted().size() > Before; })) << Log.Text();
        const auto [Card, Command] = Hub.Submitted().back();
        // The first four characters of each case's topic are the card name.
        EXPECT_EQ(Card, C.Topic.substr(0, 4));
        EXPECT_EQ(Command.Kind, C.Kind);
        if (C.Kind != TKind::AllOff) {
            EXPECT_EQ(Command.Relay, C.Relay);
        }
        if (C.Kind == TKind::Set) {
            EXPECT_EQ(Command.On, C.On);
        }
        if (C.Kind == TKind::Pulse) {
            EXPECT_EQ(Command.Length.count(), C.PulseMs);
        }
        if (!C.StateTopic.empty()) {
            EXPECT_TRUE(Ha.WaitFor(T + "/" + C.StateTopic, C.State)) << Ha.Last(T + "/" + C.StateTopic);
        }
    }
    // One command per publish: nothing was submitted twice.
    EXPECT_EQ(Hub.Submitted().size(), Cases.size());
}

TEST_F(MqttSide, WhatItDoesNotKnowChangesNothingAndItKeepsServing) {
    // Left retained by someone: it would run again at every connect.
    Publish(Broker, T + "/com1/relay/2/set", "TOGGLE", true);
    Start();
    EXPECT_TRUE(Log.WaitFor("ignored the retained \"TOGGLE\" on " + T + "/com1/relay/2/set")) << Log.Text();
    struct TCase {
        std::string Topic, Payload, Logged;
    };
    // 9 and 3600001 lie just outside the pulse range, and a number too large for any integer falls
    // there too. Payloads over 64 bytes are logged by size, not by text: 1 << 20 = 1048576, and
    // with ON in front 1048578. Relays 0 and 6 lie outside 1 to 5, and com9 fails naming the card.
    const std::vector<TCase> Cases = {
        {"com1/relay/1/set", "FOO", "ignored \"FOO\" on " + T + "/com1/relay/1/set: unknown command"},
        {"com1/relay/1/set", "", "ignored \"\" on " + T + "/com1/relay/1/set: unknown command"},
        {"com1/relay/1/set", "ON ", "ignored \"ON \" on"},
        {"com1/relay/1/set", "-5", "ignored \"-5\" on"},
        {"com1/relay/1/set", "9", "\"9\" on " + T + "/com1/relay/1/set: a pulse takes 10 to 3600000 milliseconds"},
        {"com1/relay/1/set", "3600001", "\"3600001\" on " + T + "/com1/relay/1/set: a pulse takes 10 to 3600000"},
        {"com1/relay/1/set", "99999999999999999999999", "a pulse takes 10 to 3600000"},
        {"com1/relay/1/set", std::string(1 << 20, 'A'),
         "ignored 1048576 bytes on " + T + "/com1/relay/1/set: more than 64 bytes"},
        {"com1/relay/1/set", "ON" + std::string(1 << 20, ' '), "ignored 1048578 bytes on"},
        {"com1/relay/6/set", "ON", "ignored \"ON\" on " + T + "/com1/relay/6/set: no relay 1 to 5 there"},
        {"com1/relay/0/set", "ON", "/com1/relay/0/set: no relay 1 to 5 there"},
        {"com1/all-off", "ON", "ignored \"ON\" on " + T + "/com1/all-off: unknown command (PRESS)"},
        {"com9/relay/1/set", "ON", "\"ON\" on " + T + "/com9/relay/1/set failed: no card com9"},
    };
    for (const TCase& C : Cases) {
        // Only the first 20 characters go into the trace, which keeps the megabyte payloads out.
        SCOPED_TRACE(C.Topic + " " + C.Payload.substr(0, 20));
        ASSERT_EQ(Publish(Broker, T + "/" + C.Topic, C.Payload), 0);
        EXPECT_TRUE(Log.WaitFor(C.Logged)) << Log.Text();
    }
    // No case, the retained TOGGLE included, reached the hub as a command.
    EXPECT_TRUE(Hub.Submitted().empty());
    // Still serving: the next good command goes through.
    ASSERT_EQ(Publish(Broker, T + "/com1/relay/5/set", "ON"), 0);
    // Exactly one: the good command alone.
    EXPECT_TRUE(WaitFor([&] { return Hub.Submitted().size() == 1; }));
}

TEST_F(MqttSide, CardAvailabilityFollowsTheDevice) {
    Start();
    TSubscriber Ha(Broker, T + "/#");
    ASSERT_TRUE(Ha.WaitFor(T + "/com1/availability", "online"));
    Publish(Broker, T + "/com1/relay/1/set", "ON");
    ASSERT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "ON"));

    // Only com1 goes offline; the bridge-wide and usb2 availability stay online.
    Hub.SetAvailable("com1", false);
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/availability", "offline"));
    EXPECT_EQ(Ha.Last(T + "/usb2/availability"), "online");
    EXPECT_EQ(Ha.Last(T + "/availability"), "online");
    // Refused while the device is lost, with the reason logged.
    Publish(Broker, T + "/com1/relay/2/set", "ON");
    EXPECT_TRUE(Log.WaitFor("\"ON\" on " + T + "/com1/relay/2/set failed: the device of card com1 is lost"));

    // Back: reopened with every relay off.
    Hub.SetAvailable("com1", true);
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/availability", "online"));
    // Relay 1 was ON before the loss; a reopened card starts with every relay off, and the bridge
    // publishes that.
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "OFF"));
    // Only the first ON counts; the command sent during the loss added none.
    EXPECT_EQ(Hub.Submitted().size(), 1u);
}

TEST_F(MqttSide, ChangesMadeElsewhereArePublishedAndRetained) {
    Start();
    TSubscriber Live(Broker, T + "/com1/#");
    // Switched at the hub, not through MQTT: the side learns of it and publishes it.
    Hub.Switch("com1", 5, true);
    ASSERT_TRUE(Live.WaitFor(T + "/com1/relay/5/state", "ON"));
    // A subscriber already present gets it live without the retain flag, while one arriving later
    // gets the retained copy.
    EXPECT_FALSE(Live.On(T + "/com1/relay/5/state").back().Retained);  // live
    TSubscriber Later(Broker, T + "/com1/relay/5/state");
    const auto Retained = Later.On(T + "/com1/relay/5/state");
    ASSERT_EQ(Retained.size(), 1u);
    EXPECT_TRUE(Retained[0].Retained);
    EXPECT_EQ(Retained[0].Payload, "ON");
    // Only what changed goes out.
    EXPECT_EQ(Live.On(T + "/com1/relay/4/state").size(), 1u);
}

TEST_F(MqttSide, HomeAssistantComingOnlineGetsDiscoveryAgain) {
    Start();
    TSubscriber Ha(Broker, "homeassistant/#");
    const std::string Config = "homeassistant/switch/rs232-relais/com1_relay1/config";
    ASSERT_TRUE(Ha.WaitForCount(Config, 1));
    // offline and then online: only online asks for discovery again.
    Publish(Broker, "homeassistant/status", "offline");
    Publish(Broker, "homeassistant/status", "online");
    EXPECT_TRUE(Ha.WaitForCount(Config, 2));
    EXPECT_TRUE(Ha.WaitForCount("homeassistant/button/rs232-relais/usb2_all_off/config", 2));
    EXPECT_EQ(Ha.On(Config).size(), 2u);  // "offline" asked for nothing
}

TEST_F(MqttSide, ABrokerRestartedMidRunGetsEverythingAgain) {
    Start();
    Hub.Switch("com1", 2, true);
    // Killing drops the broker's retained messages, so all of them must be sent anew after the
    // restart.
    Broker.Kill();
    ASSERT_TRUE(WaitFor([&] { return !Side->Connected(); }));
    // Changed while the broker was away: not lost.
    Hub.Switch("com1", 3, true);
    // Started again on the same port, where the side keeps trying.
    Broker.Start();
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 30s)) << Log.Text();
    EXPECT_TRUE(Log.WaitFor("lost the broker at 127.0.0.1:" + std::to_string(Broker.Port()) + "; trying again"));

    // Subscribed after the reconnect, so these states arrive retained, relay 3's among them with
    // the change made while the broker was away.
    TSubscriber Ha(Broker, "#");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/2/state", "ON"));
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/3/state", "ON"));
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "OFF"));
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "online"));
    EXPECT_TRUE(Ha.WaitForCount("homeassistant/switch/rs232-relais/com1_relay5/config", 1));
    // And commands come through again (the subscriptions were renewed).
    Publish(Broker, T + "/com1/relay/3/set", "OFF");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/3/state", "OFF"));
}

TEST_F(MqttSide, AStopSaysOfflineAndLetsGoOfTheHub) {
    Start();
    TSubscriber Ha(Broker, T + "/availability");
    ASSERT_TRUE(Ha.WaitFor(T + "/availability", "online"));
    // Destroying the side runs its teardown on the loop thread and then stops the loop.
    Side.reset();
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "offline"));
    // No hub listener is left once the side is gone.
    EXPECT_EQ(Hub.Listeners(), 0u);
    TSubscriber Later(Broker, T + "/availability");
    // The offline stays retained for later subscribers, as exactly one message.
    ASSERT_EQ(Later.On(T + "/availability").size(), 1u);
    EXPECT_TRUE(Later.On(T + "/availability")[0].Retained);
    // A change after the stop reaches nobody, and nothing breaks.
    Hub.Switch("com1", 1, true);
}

TEST_F(MqttSide, StartsWithoutABrokerAndConnectsWhenOneComes) {
    // Killed before the side starts, the broker keeps its port, so the side gets a port nobody
    // listens on yet, and Start binds that port later.
    Broker.Kill();
    Side = StartMqttOnLoop(Hub, OptionsFor(Broker));
    // Just after creation it cannot be connected yet.
    EXPECT_FALSE(Side->Connected());
    Broker.Start();
    // 30 s leaves room for the pauses between reconnect tries.
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 30s)) << Log.Text();
    TSubscriber Ha(Broker, T + "/availability");
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "online"));
}

TEST_F(MqttSide, ALastWillSaysOfflineWhenTheBridgeDies) {
    TSubscriber Ha(Broker, T + "/availability");
    // The bridge runs in a child so it can be killed without a clean disconnect; only then does
    // the broker send the last will.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    // The child never returns into the test: it blocks in pause until killed.
    if (Child == 0) {
        TFakeHub Own({TFakeHub::Card("com1")});
        auto Mqtt = StartMqttOnLoop(Own, OptionsFor(Broker));
        for (;;) pause();
    }
    ASSERT_TRUE(Ha.WaitFor(T + "/availability", "online"));
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    // offline here can only be the will, since the killed child had no chance to publish.
    EXPECT_TRUE(Ha.WaitFor(T + "/availability", "offline")) << Broker.Log();
}

TEST(MqttAuth, UserAndPasswordFile) {
    TStderrFile Log;
    // One user whose password holds a space, so it must be read whole from the file.
    TBroker Broker({{{"relais", "geheim 1"}}, false});
    TMqttTempDir Dir;
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options = OptionsFor(Broker);
    Options.User = "relais";
    {
        SCOPED_TRACE("right password, with a line end");
        // The trailing line end is not part of the password.
        Options.PasswordFile = Dir.Write("right", "geheim 1\n");
        auto Side = StartMqttOnLoop(Hub, Options);
        EXPECT_TRUE(WaitFor([&] { return Side->Connected(); })) << Log.Text() << Broker.Log();
    }
    {
        SCOPED_TRACE("wrong password");
        Options.PasswordFile = Dir.Write("wrong", "geheim 2");
        auto Side = StartMqttOnLoop(Hub, Options);
        // The refusal and its reason are logged, and the side stays unconnected.
        EXPECT_TRUE(Log.WaitFor("the broker at 127.0.0.1:" + std::to_string(Broker.Port()) +
                                " refused the connection: Connection Refused: not authorised."))
            << Log.Text();
        EXPECT_FALSE(Side->Connected());
    }
}

TEST(MqttTls, CaFileVerifiesTheBroker) {
    TStderrFile Log;
    // A TLS broker without users; the side verifies it with the broker's own CA file.
    TBroker Broker({{}, true});
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options = OptionsFor(Broker);
    Options.CaFile = Broker.CaFile();
    auto Side = StartMqttOnLoop(Hub, Options);
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); })) << Log.Text() << Broker.Log();
    TSubscriber Ha(Broker, T + "/#");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "OFF"));
    Publish(Broker, T + "/com1/relay/1/set", "ON");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "ON"));
    // The first side is gone before the second one starts.
    Side.reset();

    // A CA that did not sign the broker's certificate: no connection.
    TMqttTempDir Other;
    // A CA of its own that never signed the broker's certificate.
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                          "/CN=another CA", "-keyout", Other.Path() + "/ca.key", "-out", Other.Path() + "/ca.crt"}),
              0);
    Options.CaFile = Other.Path() + "/ca.crt";
    Side = StartMqttOnLoop(Hub, Options);
    // libmosquitto names the refused certificate "A TLS error"; newer ones
    // (Debian 13) report it on an MQTT 5 connect as "Protocol error".
    const std::string Refused = "cannot reach the broker at 127.0.0.1:" + std::to_string(Broker.Port()) + " (";
    EXPECT_TRUE(WaitFor([&] {
        const std::string Text = Log.Text();
        return Text.find(Refused + "A TLS error") != std::string::npos ||
               Text.find(Refused + "Protocol error") != std::string::npos;
    })) << Log.Text();
    EXPECT_FALSE(Side->Connected());
}

TEST(MqttTls, StartsWithoutABrokerAndConnectsWhenOneComes) {
    TStderrFile Log;
    TBroker Broker({{}, true});
    // The port is known but nothing listens there, so each connect is refused.
    Broker.Kill();
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options = OptionsFor(Broker);
    Options.CaFile = Broker.CaFile();
    auto Side = StartMqttOnLoop(Hub, Options);
    // Refused, though the library went on towards its TLS handshake: the try
    // ends and the next one comes after the pause.
    // Newer libmosquitto reports the refusal as a TLS error.
    const std::string Refused = "cannot reach the broker at 127.0.0.1:" + std::to_string(Broker.Port());
    EXPECT_TRUE(Log.WaitFor(Refused)) << Log.Text();
    EXPECT_TRUE(Log.WaitFor("; trying again in 1 s")) << Log.Text();
    EXPECT_TRUE(Log.Text().find(Refused + " (Connection refused); trying again in 1 s") != std::string::npos ||
                Log.Text().find(Refused + " (A TLS error occurred.); trying again in 1 s") != std::string::npos)
        << Log.Text();
    EXPECT_FALSE(Side->Connected());
    Broker.Start();
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 30s)) << Log.Text();
    TSubscriber Ha(Broker, T + "/com1/relay/1/state");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "OFF"));
}

// A listener on loopback whose accept queue is full until Open: a connect to
// it stays pending as one to a distant broker does (the SYN is dropped and
// sent again a second or more later). Then each connection is carried to
// the broker.
class TSlowListener {
public:
    // Binds loopback port 0 with a backlog of 0, then fills the accept queue with two connects
    // that stay unaccepted until Open.
    explicit TSlowListener(int BrokerPort) : FBrokerPort(BrokerPort) {
        FListener = Loopback();
        sockaddr_in Address = Any(0);
        socklen_t Length = sizeof Address;
        EXPECT_EQ(bind(FListener, reinterpret_cast<sockaddr*>(&Address), Length), 0);
        EXPECT_EQ(listen(FListener, 0), 0);
        getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length);
        FPort = ntohs(Address.sin_port);
        // The queue takes one; the second waits in the kernel: full.
        for (int& Filler : FFillers) {
            Filler = Loopback();
            // Non-blocking, so the second connect, which the kernel leaves waiting, does not hold
            // up the constructor.
            fcntl(Filler, F_SETFL, O_NONBLOCK);
            sockaddr_in To = Any(FPort);
            connect(Filler, reinterpret_cast<sockaddr*>(&To), sizeof To);
        }
    }
    ~TSlowListener() {
        // FStop ends Serve within one 50 ms poll; the thread is joined before the descriptors it
        // polls are closed.
        FStop = true;
        if (FThread.joinable()) FThread.join();
        for (const int Fd : FFillers) close(Fd);
        close(FListener);
    }
    int Port() const { return FPort; }
    // Takes the fillers off the queue and carries every other connection to
    // the broker, on a thread of its own.
    void Open() {
        // Serving starts only now, so until then the bridge's connect stays pending behind the
        // fillers.
        FThread = std::thread([this] { Serve(); });
    }

private:
    static int Loopback() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    static sockaddr_in Any(int Port) {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(uint16_t(Port));
        return Address;
    }
    void Serve() {
        // Open[I] and Open[I ^ 1] are the two ends of one pair (0 with 1, 2 with 3), so what is
        // read from either side is written to the other.
        std::vector<int> Open;  // pairs: client, broker
        std::vector<int> Fillers;
        while (!FStop) {
            std::vector<pollfd> Fds{{FListener, POLLIN, 0}};
            for (const int Fd : Open) Fds.push_back({Fd, POLLIN, 0});
            // The 50 ms bound lets the loop see FStop; when nothing is ready, another round
            // begins.
            if (poll(Fds.data(), Fds.size(), 50) <= 0) continue;
            if (Fds[0].revents & POLLIN) {
                sockaddr_in Peer{};
                socklen_t Length = sizeof Peer;
                const int Client = accept4(FListener, reinterpret_cast<sockaddr*>(&Peer), &Length, SOCK_CLOEXEC);
                // A filler or the bridge, whichever the kernel let in first.
                if (IsFiller(Peer)) {
                    Fillers.push_back(Client);
                } else {
                    const int Broker = Loopback();
                    sockaddr_in To = Any(FBrokerPort);
                    // A blocking connect to the broker, which listens on loopback.
                    connect(Broker, reinterpret_cast<sockaddr*>(&To), sizeof To);
                    Open.insert(Open.end(), {Client, Broker});
                }
            }
            // The connections polled: one accepted just now waits for the next round.
            for (std::size_t I = 0; I + 1 < Fds.size(); ++I) {
                if (!Fds[I + 1].revents) continue;
                char Buffer[4096];
                const ssize_t Got = read(Open[I], Buffer, sizeof Buffer);
                // What is read from one end goes out to the other; the (void)! drops write's
                // result.
                if (Got > 0) (void)!write(Open[I ^ 1], Buffer, std::size_t(Got));
            }
        }
        for (const int Fd : Open) close(Fd);
        for (const int Fd : Fillers) close(Fd);
    }
    bool IsFiller(const sockaddr_in& Peer) const {
        for (const int Filler : FFillers) {
            sockaddr_in Own{};
            socklen_t Length = sizeof Own;
            getsockname(Filler, reinterpret_cast<sockaddr*>(&Own), &Length);
            if (Own.sin_port == Peer.sin_port) return true;
        }
        return false;
    }

    int FBrokerPort;
    int FListener = -1, FPort = 0;
    // -1 until the constructor opens them.
    std::array<int, 2> FFillers{-1, -1};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A connect that stays pending, as to a distant broker: the TLS handshake
// follows once it is through.
TEST(MqttTls, AConnectThatTakesItsTimeGetsThroughItsHandshake) {
    TStderrFile Log;
    TBroker Broker({{}, true});
    TSlowListener Slow(Broker.Port());
    TFakeHub Hub({TFakeHub::Card("com1")});
    TMqttOptions Options = OptionsFor(Broker);
    Options.Port = Slow.Port();
    Options.CaFile = Broker.CaFile();
    // The side is pointed at the slow listener, which carries the bytes to the TLS broker once
    // open.
    auto Side = StartMqttOnLoop(Hub, Options);
    // 1.5 s with the connect still pending: the side must neither connect nor give up meanwhile.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(Side->Connected());
    Slow.Open();
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 30s)) << Log.Text() << Broker.Log();
    TSubscriber Ha(Broker, T + "/#");
    Publish(Broker, T + "/com1/relay/1/set", "ON");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "ON"));
    // The pending connect never counted as a failure: no "cannot reach" was logged.
    EXPECT_EQ(Log.Text().find("cannot reach"), std::string::npos) << Log.Text();
}

// The side lives on the loop's thread: the library's socket is one of the
// loop's descriptors, no thread is started for it.
TEST(MqttLoop, TheSideHasNoThreadOfItsOwn) {
    // Each entry of /proc/self/task is one thread of this process.
    auto Threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    TBroker Broker;
    TFakeHub Hub({TFakeHub::Card("com1")});
    // A thread started and ended first: ThreadSanitizer starts a helper of
    // its own with the first one.
    std::thread([] {}).join();
    const auto Before = Threads();
    // Counted before the side exists; TMqttOnLoop adds its loop thread.
    auto Side = StartMqttOnLoop(Hub, OptionsFor(Broker));
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }));
    TSubscriber Ha(Broker, T + "/#");
    Publish(Broker, T + "/com1/relay/1/set", "ON");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "ON"));
    EXPECT_EQ(Threads(), Before + 1);  // the test's loop thread alone
}

// A broker given by name: the lookup runs on a short-lived thread of its
// own (it blocks while no name server answers), the loop goes on with the
// connect once it is done, and the thread is gone again.
TEST(MqttLoop, ABrokerGivenByNameIsLookedUpOffTheLoop) {
    auto Threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    TStderrFile Log;
    TBroker Broker;
    TFakeHub Hub({TFakeHub::Card("com1")});
    std::thread([] {}).join();
    const auto Before = Threads();
    TMqttOptions Options = OptionsFor(Broker);
    // The test broker listens on 127.0.0.1 alone.
    addrinfo* Found = nullptr;
    if (::getaddrinfo("localhost", nullptr, nullptr, &Found) != 0 || !Found || Found->ai_family != AF_INET) {
        if (Found) ::freeaddrinfo(Found);
        GTEST_SKIP() << "localhost does not name 127.0.0.1 first here";
    }
    ::freeaddrinfo(Found);
    Options.Host = "localhost";
    auto Side = StartMqttOnLoop(Hub, Options);
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); })) << Log.Text() << Broker.Log();
    TSubscriber Ha(Broker, T + "/#");
    Publish(Broker, T + "/com1/relay/1/set", "ON");
    EXPECT_TRUE(Ha.WaitFor(T + "/com1/relay/1/state", "ON"));
    // The lookup thread has ended by now, so only the loop thread was added.
    EXPECT_EQ(Threads(), Before + 1);
    // The log names the host as given, not the address it resolved to.
    EXPECT_NE(Log.Text().find("connected to localhost:" + std::to_string(Broker.Port())), std::string::npos)
        << Log.Text();
    // The tries after a lost connection take the same way.
    Broker.Kill();
    ASSERT_TRUE(WaitFor([&] { return !Side->Connected(); }));
    Broker.Start();
    ASSERT_TRUE(WaitFor([&] { return Side->Connected(); }, 30s)) << Log.Text();
    TSubscriber Again(Broker, T + "/#");
    Publish(Broker, T + "/com1/relay/2/set", "ON");
    EXPECT_TRUE(Again.WaitFor(T + "/com1/relay/2/state", "ON"));
    EXPECT_EQ(Threads(), Before + 1);  // the test's loop thread alone
}

TEST(MqttOptions, RefusedAtStartWithTheReason) {
    TMqttTempDir Dir;
    TFakeHub Hub({TFakeHub::Card("com1")});
    // Modes 0644 and 0640 let group or others read, while 0600 is owner only.
    const std::string Open = Dir.Write("open", "x", 0644);
    const std::string Group = Dir.Write("group", "x", 0640);
    const std::string Fine = Dir.Write("fine", "x", 0600);
    struct TCase {
        // Topic and Prefix default to valid values, so each case breaks one option alone.
        std::string User, PasswordFile, CaFile, Message, Topic = "rs232-relais", Prefix = "homeassistant";
    };
    const std::vector<TCase> Cases = {
        {"u", Open, "",
         "--mqtt-password-file " + Open + ": group or others may read it; allow only its owner (chmod 600 " + Open +
             ")"},
        {"u", Group, "", "--mqtt-password-file " + Group + ": group or others may read it"},
        {"u", Dir.Path() + "/none", "", "--mqtt-password-file " + Dir.Path() + "/none: No such file or directory"},
        {"u", Dir.Path(), "", "--mqtt-password-file " + Dir.Path() + ": not a regular file"},
        {"", Fine, "", "--mqtt-password-file needs --mqtt-user"},
        {"", "", Dir.Path() + "/none.crt", "--mqtt-cafile " + Dir.Path() + "/none.crt: No such file or directory"},
        {"", "", "", "--mqtt-topic \"relais/#\": not a topic to publish below (no + or #, not empty)", "relais/#"},
        {"", "", "", "--mqtt-topic \"\": not a topic to publish below", ""},
        {"", "", "", "--mqtt-prefix \"ha/+\": not a topic to publish below", "relais", "ha/+"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Message);
        TMqttOptions Options;
        Options.Host = "127.0.0.1";
        Options.User = C.User;
        Options.PasswordFile = C.PasswordFile;
        Options.CaFile = C.CaFile;
        Options.Topic = C.Topic;
        Options.DiscoveryPrefix = C.Prefix;
        try {
            // TMqttOnLoop's constructor stops its loop and rethrows StartMqtt's exception, which
            // lands here.
            StartMqttOnLoop(Hub, Options);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& E) {
            // Only the start of the message is compared, so a case may give just its first part.
            EXPECT_EQ(std::string(E.what()).substr(0, C.Message.size()), C.Message) << E.what();
        }
        // A refused start leaves no listener on the hub.
        EXPECT_EQ(Hub.Listeners(), 0u);
    }
}

TEST(MqttOptions, PortDefaultsToTlsWithACaFile) {
    TMqttOptions Options;
    // 1883 without a CA file and 8883 with one; an explicit port wins over both.
    EXPECT_EQ(MqttPort(Options), 1883);
    Options.CaFile = "ca.crt";
    EXPECT_EQ(MqttPort(Options), 8883);
    Options.Port = 1884;
    EXPECT_EQ(MqttPort(Options), 1884);
}

}  // namespace
