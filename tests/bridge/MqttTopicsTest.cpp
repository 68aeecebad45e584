// The entity table walked for topics: what the documents name is what the
// bridge subscribes to, takes apart and clears, whatever the bridge's topic.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "MqttMessages.h"

namespace {

using nlohmann::json;

// Relays are numbered from 1 to RelayCount, the same range the relay loop below walks with N, and
// only relay 2 gets true in its third field.
TCardState Card(const std::string& Id) {
    TCardState State{Id, "COM1", "/dev/null", true, {}};
    for (int N = 1; N <= RelayCount; ++N) State.Relays.push_back({N, "", N == 2});
    return State;
}

// Each test runs over both sets, a one-level topic with empty third and fourth fields and a
// multi-level one with all fields set, so the checks cannot rest on one particular topic.
const std::vector<TMqttTopics> TopicSets = {
    {"rs232-relais", "homeassistant", "", ""},
    {"haus/relais/keller", "ha", "keller", "http://keller:8080/"},
};

// Tries every command filter under MQTT wildcard rules and stops at the first match; the call's
// return code is ignored, so a failed call leaves Matches false.
bool Subscribed(const TMqttTopics& Topics, const std::string& Topic) {
    for (const std::string& Filter : Topics.CommandFilters()) {
        bool Matches = false;
        mosquitto_topic_matches_sub(Filter.c_str(), Topic.c_str(), &Matches);
        if (Matches) return true;
    }
    return false;
}

TEST(MqttTopics, EveryCommandTopicADocumentNamesIsSubscribedAndComesBackToItsEntity) {
    for (const TMqttTopics& Topics : TopicSets) {
        SCOPED_TRACE(Topics.Topic);
        const TCardState Door = Card("tuer");
        std::size_t Commands = 0;
        for (const THaEntity& Entity : HaEntities()) {
            if (Entity.Scope == TEntityScope::Host) continue;
            // Relay-scoped entities get one document per relay, N from 1 to RelayCount; other card
            // entities get the single N = 0, which ParseCommandTopic must give back as Relay.
            const int Last = Entity.Scope == TEntityScope::Relay ? RelayCount : 0;
            for (int N = Last ? 1 : 0; N <= Last; ++N) {
                const json Doc = json::parse(Topics.Config(Entity, Door, N, "1"));
                // State-only entities have no command topic and are neither checked nor counted.
                if (!Doc.contains("command_topic")) continue;
                ++Commands;
                const std::string Topic = Doc["command_topic"];
                SCOPED_TRACE(Topic);
                EXPECT_TRUE(Subscribed(Topics, Topic));
                const auto Target = Topics.ParseCommandTopic(Topic);
                // ASSERT rather than EXPECT, so an empty Target is never dereferenced below.
                ASSERT_TRUE(Target);
                EXPECT_EQ(Target->Entity, &Entity);
                EXPECT_EQ(Target->Card, "tuer");
                EXPECT_EQ(Target->Relay, N);
            }
        }
        EXPECT_EQ(Commands, std::size_t(RelayCount) + 1);  // the switches and the all-off button
        // The status topic is also expected among the filters, though it names no entity.
        EXPECT_TRUE(Subscribed(Topics, Topics.HomeAssistantStatus()));
    }
}

TEST(MqttTopics, TopicsThatAreNoCommandOfOurs) {
    const TMqttTopics Topics{"haus/relais", "ha", "", ""};
    // Extra or missing levels, a trailing slash, empty levels, relay numbers 0, 6 and 12, a
    // non-number, a state topic, "haus/relaisx" (the prefix must match whole levels) and the
    // subscribed "ha/status" are all expected to parse to nothing.
    for (const std::string Topic :
         {"haus/relais", "haus/relais/", "haus/relais/com1", "haus/relais/com1/relay/1/set/", "haus/relais/com1/relay/1",
          "haus/relais/com1/relay/0/set", "haus/relais/com1/relay/6/set", "haus/relais/com1/relay/12/set",
          "haus/relais/com1/relay/x/set", "haus/relais/com1/relay//set", "haus/relais//relay/1/set",
          "haus/relais/com1/relay/1/state", "haus/relais/com1/all-off/x", "haus/relais//all-off",
          "haus/relais/a/b/relay/1/set", "haus/relaisx/com1/all-off", "haus/com1/all-off", "ha/status"})
        EXPECT_FALSE(Topics.ParseCommandTopic(Topic)) << Topic;
}

// What the bridge clears for a card no longer served is everything it
// published retained for it, no more.
TEST(MqttTopics, ACardsRetainedTopicsAreAllItPublishesRetained) {
    for (const TMqttTopics& Topics : TopicSets) {
        SCOPED_TRACE(Topics.Topic);
        const TCardState Door = Card("tuer");
        // The availability topic is seeded by hand, since it is not among the discovery and state
        // publications gathered below.
        std::set<std::string> Published = {Topics.CardAvailability("tuer")};
        std::vector<TPublication> All = Topics.CardDiscovery(Door, "1");
        for (const auto& More : {Topics.RelayStates(Door), Topics.LineStates("tuer", "OK")})
            All.insert(All.end(), More.begin(), More.end());
        // Only retained messages count, because those are the ones a broker would keep for the
        // card.
        for (const TPublication& Message : All)
            if (Message.Retained) Published.insert(Message.Topic);
        const std::vector<std::string> Cleared = Topics.CardRetainedTopics("tuer");
        // Compared as sets, so the order and any repeats in Cleared do not matter.
        EXPECT_EQ(std::set<std::string>(Cleared.begin(), Cleared.end()), Published);

        std::set<std::string> Bridge;
        // For the bridge, every topic of host discovery and bridge states counts, retained or not.
        for (const auto& Messages : {Topics.HostDiscovery("1"), Topics.BridgeStates(true)})
            for (const TPublication& Message : Messages) Bridge.insert(Message.Topic);
        const std::vector<std::string> BridgeCleared = Topics.BridgeRetainedTopics();
        EXPECT_EQ(std::set<std::string>(BridgeCleared.begin(), BridgeCleared.end()), Bridge);
        // The first message of BridgeStates(false) is on the availability topic.
        EXPECT_EQ(Topics.BridgeStates(false).at(0).Topic, Topics.BridgeAvailability());
    }
}

}  // namespace
