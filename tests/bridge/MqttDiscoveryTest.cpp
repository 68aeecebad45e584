// The discovery documents against the keys Home Assistant documents for
// MQTT discovery (its pages on MQTT discovery, switch, button, event, sensor
// and binary_sensor): every key we send is one Home Assistant knows, the
// ones it requires are there, and the deprecated object_id is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "MqttMessages.h"

namespace {

using nlohmann::json;

// Home Assistant's keys, as its documentation lists them.
const std::set<std::string> EntityKeys = {
    "availability",      "availability_mode",   "availability_template", "availability_topic",
    "default_entity_id", "device",              "enabled_by_default",    "encoding",
    "entity_category",   "entity_picture",      "icon",                  "json_attributes_template",
    "json_attributes_topic", "name",            "origin",                "payload_available",
    "payload_not_available", "platform",        "qos",                   "unique_id"};
// A document's key must be in EntityKeys or in its own platform's set. PlatformKeys.at throws for
// a platform not listed here, which fails the test.
const std::map<std::string, std::set<std::string>> PlatformKeys = {
    {"switch",
     {"command_template", "command_topic", "device_class", "optimistic", "payload_off", "payload_on", "retain",
      "state_off", "state_on", "state_topic", "value_template"}},
    {"button", {"command_template", "command_topic", "device_class", "payload_press", "retain"}},
    {"event", {"device_class", "event_types", "state_topic", "value_template"}},
    {"sensor",
     {"device_class", "expire_after", "force_update", "last_reset_value_template", "options",
      "suggested_display_precision", "state_class", "state_topic", "unit_of_measurement", "value_template"}},
    {"binary_sensor",
     {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on", "state_topic",
      "value_template"}},
};
// An event needs both its state_topic and the list of event types; every other platform needs one
// topic.
const std::map<std::string, std::set<std::string>> RequiredKeys = {
    {"switch", {"command_topic"}},
    {"button", {"command_topic"}},
    {"event", {"state_topic", "event_types"}},
    {"sensor", {"state_topic"}},
    {"binary_sensor", {"state_topic"}},
};
// These are checked inside the nested device object, separately from the document's top level, as
// OriginKeys are for origin.
const std::set<std::string> DeviceKeys = {"configuration_url", "connections",   "hw_version", "identifiers",
                                          "manufacturer",      "model",         "model_id",   "name",
                                          "serial_number",     "suggested_area", "sw_version", "via_device"};
const std::set<std::string> OriginKeys = {"name", "sw_version", "support_url"};

// Builds five relays, all off, with only relay 2 captioned. One document therefore carries a
// non-ASCII name and the others an empty one, and entity ids must come from unique_id either way.
TCardState Card(const std::string& Id) {
    TCardState State{Id, "COM1", "/dev/null", true, {}};
    for (int N = 1; N <= 5; ++N) State.Relays.push_back({N, N == 2 ? "Tür" : "", false});
    return State;
}

TEST(MqttDiscovery, EveryDocumentUsesOnlyHomeAssistantsKeys) {
    // The host name keller must appear in every node, unique_id and identifier below, and the URL
    // must reappear as configuration_url.
    const TMqttTopics Topics{"rs232-relais/keller", "homeassistant", "keller", "http://keller:8080/"};
    const TCardState Door = Card("tuer");
    struct TDocument {
        std::string Platform, Topic, Text;
    };
    // Every entity of the table: the host's once, the card's, each relay's.
    std::vector<TDocument> Documents;
    // Each entity is expanded by its scope: a host entity gives one document with no card, a card
    // entity one for tuer, and a relay entity one per relay. Each Config is given version 1.2.
    for (const THaEntity& Entity : HaEntities()) {
        const std::string Platform(Entity.Component);
        if (Entity.Scope == TEntityScope::Host)
            Documents.push_back({Platform, Topics.ConfigTopic(Entity), Topics.Config(Entity, {}, 0, "1.2")});
        if (Entity.Scope == TEntityScope::Card)
            Documents.push_back({Platform, Topics.ConfigTopic(Entity, "tuer"), Topics.Config(Entity, Door, 0, "1.2")});
        if (Entity.Scope == TEntityScope::Relay)
            for (const TRelayState& Relay : Door.Relays)
                Documents.push_back(
                    {Platform, Topics.ConfigTopic(Entity, "tuer", Relay.N), Topics.Config(Entity, Door, Relay.N, "1.2")});
    }
    // Nine is the total for this entity table with five relays; a new entity or scope changes it.
    EXPECT_EQ(Documents.size(), 9u);

    std::set<std::string> UniqueIds;
    for (const TDocument& D : Documents) {
        SCOPED_TRACE(D.Topic);
        // <prefix>/<platform>/<node>/<object>/config, the node with the host.
        EXPECT_EQ(D.Topic.rfind("homeassistant/" + D.Platform + "/rs232-relais_keller/", 0), 0u);
        const json Doc = json::parse(D.Text);
        for (const auto& [Key, Value] : Doc.items())
            EXPECT_TRUE(EntityKeys.count(Key) || PlatformKeys.at(D.Platform).count(Key)) << Key;
        for (const std::string& Key : RequiredKeys.at(D.Platform)) EXPECT_TRUE(Doc.contains(Key)) << Key;
        EXPECT_FALSE(Doc.contains("object_id"));
        ASSERT_TRUE(Doc.contains("unique_id"));
        // std::set::insert reports false in .second for a value already present, so any repeated
        // unique_id fails.
        EXPECT_TRUE(UniqueIds.insert(Doc["unique_id"]).second) << Doc["unique_id"];
        // An entity id Home Assistant accepts (lower case, digits, single
        // "_" inside), from the unique_id, whatever the caption.
        const std::string EntityId = Doc["default_entity_id"];
        // The pattern allows runs of lower-case letters and digits joined by single underscores,
        // with no leading, trailing or doubled underscore.
        EXPECT_TRUE(std::regex_match(EntityId, std::regex(D.Platform + "\\.[a-z0-9]+(_[a-z0-9]+)*"))) << EntityId;
        std::string Slug = Doc["unique_id"];
        std::replace(Slug.begin(), Slug.end(), '-', '_');
        // For a unique_id such as rs232-relais_keller_tuer_relay2, the expected id would be
        // switch.rs232_relais_keller_tuer_relay2; only the hyphens change.
        EXPECT_EQ(EntityId, D.Platform + "." + Slug);
        for (const auto& [Key, Value] : Doc["device"].items()) EXPECT_TRUE(DeviceKeys.count(Key)) << Key;
        for (const auto& [Key, Value] : Doc["origin"].items()) EXPECT_TRUE(OriginKeys.count(Key)) << Key;
        EXPECT_EQ(Doc["origin"]["name"], "rs232-relais-bridge");
        EXPECT_EQ(Doc["origin"]["sw_version"], "1.2");
        EXPECT_EQ(Doc["device"]["configuration_url"], "http://keller:8080/");
        // The host's name in every id.
        EXPECT_NE(Doc["unique_id"].get<std::string>().find("keller"), std::string::npos);
        // Binary sensors belong to the host's own device with no via_device. Everything else
        // belongs to the card's device, linked to the host's.
        if (D.Platform == "binary_sensor") {
            EXPECT_EQ(Doc["device"]["identifiers"], json::array({"rs232-relais_keller"}));
            EXPECT_FALSE(Doc["device"].contains("via_device"));
        } else {
            // A device per card, reached through the host's.
            EXPECT_EQ(Doc["device"]["identifiers"], json::array({"rs232-relais_keller_tuer"}));
            EXPECT_EQ(Doc["device"]["via_device"], "rs232-relais_keller");
        }
    }
}

TEST(MqttDiscovery, ALineIsAnEventAndTheSensorKeepsWhatHomeAssistantTakes) {
    // The line passes unchanged into the event payload, next to event_type line.
    const json Event = json::parse(TMqttTopics::LineEvent("OK \xe2\x90\x8d"));
    EXPECT_EQ(Event["event_type"], "line");
    EXPECT_EQ(Event["line"], "OK \xe2\x90\x8d");
    const TCardState Door = Card("tuer");
    const THaEntity& LineEntity =
        *std::find_if(HaEntities().begin(), HaEntities().end(), [](const THaEntity& E) { return E.Component == "event"; });
    EXPECT_EQ(json::parse(TMqttTopics{"t", "p", "", ""}.Config(LineEntity, Door, 0, "1"))["event_types"], json::array({"line"}));

    struct TCase {
        std::string Line;
        size_t Bytes;
    };
    const std::string Umlaut = "\xc3\xa4";  // two bytes, one character
    // The limit is 255 characters, kept whole. 300 a's are cut to 255 bytes. 254 a's, a two-byte
    // letter and b make 256 bytes: the letter is kept as character 255 and b is dropped. 200
    // two-byte letters are only 200 characters, so all 400 bytes stay.
    const std::vector<TCase> Cases = {
        {"", 0}, {"short", 5}, {std::string(255, 'a'), 255}, {std::string(300, 'a'), 255},
        {std::string(254, 'a') + Umlaut + "b", 256},  // the 255th character whole
        {[&] {
             std::string S;
             for (int I = 0; I < 200; ++I) S += Umlaut;
             return S;
         }(),
         400},
    };
    for (const TCase& C : Cases) EXPECT_EQ(TMqttTopics::LastLineState(C.Line).size(), C.Bytes) << C.Line.size();
}

}  // namespace
