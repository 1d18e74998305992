// The MQTT output's texts: the broker URL and topics of temp.conf, the JSON
// of states and discovery, and the times in them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "outputs/mqtt_payload.h"

namespace {

struct UrlCase {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
};

class MqttUrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MqttUrlParse, TakesSchemeHostAndPort)
{
    const UrlCase& c = GetParam();
    MqttUrl url;
    url.host = "untouched";
    ASSERT_EQ(MqttParseUrl(c.text, &url), c.ok ? 1 : 0);
    if (!c.ok) {
        EXPECT_EQ(url.host, "untouched") << "a bad URL leaves the result alone";
        return;
    }
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlParse,
    ::testing::Values(UrlCase{"mqtt://broker", true, false, "broker", 1883},
                      UrlCase{"mqtts://broker.lan", true, true, "broker.lan", 8883},
                      UrlCase{"mqtt://10.0.0.2:1884/", true, false, "10.0.0.2", 1884},
                      UrlCase{"mqtts://[fe80::1]:65535", true, true, "fe80::1", 65535},
                      UrlCase{"mqtt://[::1]", true, false, "::1", 1883},
                      UrlCase{"mqtt://", false, false, "", 0}, UrlCase{"mqtt://h:", false, false, "", 0},
                      UrlCase{"mqtt://h:0", false, false, "", 0}, UrlCase{"mqtt://h:65536", false, false, "", 0},
                      UrlCase{"mqtt://h:12a", false, false, "", 0}, UrlCase{"mqtt://h:1:2", false, false, "", 0},
                      UrlCase{"mqtt://user:pw@h", false, false, "", 0},
                      UrlCase{"mqtt://h/path", false, false, "", 0}, UrlCase{"MQTT://h", false, false, "", 0},
                      UrlCase{"http://h", false, false, "", 0}, UrlCase{"mqtt://[::1", false, false, "", 0},
                      UrlCase{"mqtt://[host]", false, false, "", 0}, UrlCase{"mqtt://h o", false, false, "", 0}));

TEST(MqttTopic, PublishableTopicsOnly)
{
    for (const char* good : {"temp/lab", "home/K\xC3\xBC" "che", "a", "x/y/z-1_2"})
        EXPECT_TRUE(MqttTopicValid(good)) << good;
    for (const std::string& bad : std::vector<std::string>{"", "a/+/b", "a/#", "/a", "a/", "$SYS/x", "K\xFC" "che", std::string("a\0b", 3),
                                  std::string(201, 'a')})
        EXPECT_FALSE(MqttTopicValid(bad)) << bad;
}

// Names that differ only in replaced bytes keep distinct levels; a clean name
// is its own level.
TEST(MqttName, LevelsNeverCollide)
{
    EXPECT_EQ(MqttNameLevel("pi4-1"), "pi4-1");
    EXPECT_EQ(MqttNameLevel("lab_1"), "lab_1");
    EXPECT_EQ(MqttNameLevel(""), "temp");
    std::set<std::string> levels;
    for (const char* name : {"lab_1", "lab 1", "lab.1", "lab/1", "lab+1", "lab#1"}) {
        std::string level = MqttNameLevel(name);
        // "lab_1", or "lab_1-" and eight lower-case hex digits of the hash.
        const bool hashed = level.size() == 14 && level.compare(0, 6, "lab_1-") == 0 &&
                            level.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
        EXPECT_TRUE(level == "lab_1" || hashed) << level;
        EXPECT_TRUE(levels.insert(level).second) << name << " -> " << level;
        EXPECT_EQ(MqttNameLevel(name), level) << "stable";
    }
}

// The default name joins the host and the instance; metrics-name from
// temp.conf (not the service's instance) is the name itself.
TEST(MqttName, DefaultIsHostAndInstance)
{
    struct Case {
        const char *named, *instance, *host, *cwd, *expected;
    };
    for (const Case& c : {Case{"", "1", "pi4.lan", "/var/lib/temp/1", "pi4-1"},   // the service
                          Case{"1", "1", "pi4", "/var/lib/temp/1", "pi4-1"},      // its instance, via metrics-name
                          Case{"1", "1", "pi5", "/var/lib/temp/1", "pi5-1"},      // another host
                          Case{"attic", "1", "pi4", "/", "attic"},                // temp.conf's own
                          Case{"attic", "", "pi4", "/", "attic"},
                          Case{"", "", "pi4", "/home/a/temp", "pi4-/home/a/temp"},  // by hand
                          Case{"", "", "", "/w", "temp-/w"}}) {
        EXPECT_EQ(MqttLoggerName(c.named, c.instance, c.host, c.cwd), c.expected) << c.named << "|" << c.instance;
    }
    EXPECT_EQ(MqttNameLevel("pi4-/home/pi/temp"), "pi4-_home_pi_temp-817f8864") << "as docs/mqtt.md shows";
    EXPECT_NE(MqttNameLevel(MqttLoggerName("", "", "pi4", "/home/a/temp")),
              MqttNameLevel(MqttLoggerName("", "", "pi4", "/home/a/temp2")));
}

TEST(MqttJson, StringsAreEscapedAndValidUtf8)
{
    EXPECT_EQ(MqttJsonString("Hall \"B\" C:\\lab"), "\"Hall \\\"B\\\" C:\\\\lab\"");
    EXPECT_EQ(MqttJsonString("a\tb\x01\x7F"), "\"a\\u0009b\\u0001\\u007f\"");
    EXPECT_EQ(MqttJsonString("K\xC3\xBC" "che"), "\"K\xC3\xBC" "che\"");
    EXPECT_EQ(MqttJsonString("K\xFC" "che\xC3"), "\"K\xEF\xBF\xBD" "che\xEF\xBF\xBD\"");
}

TEST(MqttJson, IsoTimesInUtcWithMilliseconds)
{
    struct Case {
        WallTime when;
        const char* text;
    };
    for (const Case& c : {Case{{0, 0}, "1970-01-01T00:00:00.000Z"}, Case{{951782400, 7}, "2000-02-29T00:00:00.007Z"},
                          Case{{1796792814, 421}, "2026-12-09T05:06:54.421Z"},
                          Case{{4102444799, 999}, "2099-12-31T23:59:59.999Z"}})
        EXPECT_EQ(MqttIsoTime(c.when), c.text);
}

SensorReading Reading(ReadingOutcome outcome, int place, const char* label)
{
    SensorReading r{};
    std::strcpy(r.serialText, "1000000000010161");
    r.place = place;
    std::strcpy(r.label, label);
    r.stamp = {1796792814, 421};
    r.outcome = outcome;
    r.hasWhole = outcome == ReadingOutcome::Good;
    r.whole = 21.0;
    r.extended = 21.5625;
    return r;
}

TEST(MqttState, GoodReadingHasItsTemperatureAFailedOneNone)
{
    MqttCounts counts = {5, 0, 2, 0, 0, 1};
    EXPECT_EQ(MqttStatePayload(Reading(ReadingOutcome::Good, 7, "Hall"), counts),
              "{\"temperature\":21.5625,\"whole\":21,\"outcome\":\"good\",\"place\":7,\"label\":\"Hall\","
              "\"serial\":\"1000000000010161\",\"time\":\"2026-12-09T05:06:54.421Z\",\"good_readings\":5,"
              "\"failed_readings\":3,\"failures\":{\"no_presence\":0,\"crc\":2,\"conversion_incomplete\":0,"
              "\"count_per_c_zero\":0,\"power_on_value\":1}}");
    // Every failure kind: its name, no temperature, no whole degrees (even where the scratchpad had them).
    for (int kind = 1; kind < READING_OUTCOME_COUNT; ++kind) {
        SensorReading failed = Reading(static_cast<ReadingOutcome>(kind), -1, "");
        failed.hasWhole = true;
        std::string json = MqttStatePayload(failed, counts);
        EXPECT_EQ(json.find("temperature"), std::string::npos) << json;
        EXPECT_EQ(json.find("whole"), std::string::npos) << json;
        EXPECT_NE(json.find(std::string("\"outcome\":\"") + ReadingOutcomeName(failed.outcome) + "\""),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"place\":null,\"label\":\"\""), std::string::npos) << json;
    }
    EXPECT_EQ(MqttStateTopic("temp/lab", Reading(ReadingOutcome::Good, 0, "")), "temp/lab/1000000000010161/state");
}

TEST(MqttDiscovery, TopicsAndNamesFromTheSerialAndLabel)
{
    MqttDiscoverySettings settings = {"homeassistant", "temp/lab 1", "lab 1", 45};
    SensorReading labelled = Reading(ReadingOutcome::Good, 3, "Cold \"store\"");
    SensorReading bare = Reading(ReadingOutcome::Crc, -1, "");
    EXPECT_EQ(MqttDiscoveryTopic(settings, labelled, MqttEntity::Temperature),
              "homeassistant/sensor/temp_1000000000010161/config");
    EXPECT_EQ(MqttDiscoveryTopic(settings, labelled, MqttEntity::Failures),
              "homeassistant/sensor/temp_1000000000010161_failures/config");
    std::string temperature = MqttDiscoveryPayload(settings, labelled, MqttEntity::Temperature);
    EXPECT_NE(temperature.find("{\"name\":null,"), std::string::npos) << temperature;
    EXPECT_NE(temperature.find("\"expire_after\":45"), std::string::npos) << temperature;
    EXPECT_NE(temperature.find("\"unique_id\":\"temp_1000000000010161\""), std::string::npos) << temperature;
    EXPECT_NE(temperature.find("{\"topic\":\"temp/lab 1/status\"}"), std::string::npos) << temperature;
    // The sensor's own device, through the logger's.
    const std::string level = MqttNameLevel("lab 1");
    EXPECT_NE(temperature.find("\"device\":{\"identifiers\":[\"temp_1000000000010161\"],\"name\":\"Cold "
                               "\\\"store\\\"\",\"serial_number\":\"1000000000010161\",\"model\":\"DS18S20/DS1820\","
                               "\"via_device\":\"temp_" + level + "\"},\"origin\":{\"name\":\"temp\",\"sw_version\":\"" +
                               LoggerVersion + "\"}}"),
              std::string::npos)
        << temperature;
    std::string failures = MqttDiscoveryPayload(settings, bare, MqttEntity::Failures);
    EXPECT_NE(failures.find("\"name\":\"Failed readings\""), std::string::npos) << failures;
    EXPECT_NE(failures.find("\"name\":\"1000000000010161\",\"serial_number\""), std::string::npos) << failures;
    EXPECT_NE(failures.find("\"entity_category\":\"diagnostic\""), std::string::npos) << failures;
}

TEST(MqttDiscovery, ModelsByFamily)
{
    struct Case {
        const char *serial, *model;
    };
    for (const Case& c : {Case{"1000000000010161", "DS18S20/DS1820"}, Case{"2800000000000000", "DS18B20"},
                          Case{"2200000000000000", "DS1822"}, Case{"3B00000000000000", "DS1825"},
                          Case{"4200000000000000", "DS28EA00"}, Case{"2600000000000000", "1-Wire family 26"}})
        EXPECT_EQ(MqttSensorModel(c.serial), c.model) << c.serial;
}

// The logger's device: its three diagnostics, on topics named by the logger.
TEST(MqttDiscovery, TheLoggersDiagnostics)
{
    MqttDiscoverySettings settings = {"homeassistant", "temp/pi4-1", "pi4-1", 45};
    EXPECT_EQ(MqttLoggerDiscoveryTopic(settings, MqttLoggerEntity::Running),
              "homeassistant/binary_sensor/temp_pi4-1_running/config");
    EXPECT_EQ(MqttLoggerDiscoveryTopic(settings, MqttLoggerEntity::AdapterRecoveries),
              "homeassistant/sensor/temp_pi4-1_adapter_recoveries/config");
    std::string running = MqttLoggerDiscoveryPayload(settings, MqttLoggerEntity::Running);
    EXPECT_NE(running.find("\"state_topic\":\"temp/pi4-1/status\",\"payload_on\":\"online\",\"payload_off\":\"offline\""),
              std::string::npos)
        << running;
    std::string last = MqttLoggerDiscoveryPayload(settings, MqttLoggerEntity::LastCycle);
    EXPECT_NE(last.find("\"device\":{\"identifiers\":[\"temp_pi4-1\"],\"name\":\"temp pi4-1\""), std::string::npos)
        << last;
    CycleReport report{};
    report.ended = {1796792814, 421};
    report.cycleNumber = 7;
    report.count = 3;
    report.adapterOpen = true;
    report.adapterRecoveries = 2;
    EXPECT_EQ(MqttCyclePayload(report),
              "{\"time\":\"2026-12-09T05:06:54.421Z\",\"cycle\":7,\"duration_ms\":0,\"sensors\":3,"
              "\"adapter_open\":true,\"adapter_reinit_attempts\":0,\"adapter_recoveries\":2}");
}

TEST(MqttDiscovery, ExpiryIsFiveCyclesAndAtLeastHalfAMinute)
{
    struct Case {
        uint32_t previousMs;
        WallTime started, ended;
        int seconds;
    };
    for (const Case& c : {Case{0, {100, 0}, {102, 500}, 30}, Case{8937, {0, 0}, {0, 0}, 45},
                          Case{0, {100, 900}, {110, 100}, 46}, Case{4000000000u, {0, 0}, {0, 0}, 86400}}) {
        CycleReport report{};
        report.previousPeriodMs = c.previousMs;
        report.started = c.started;
        report.ended = c.ended;
        EXPECT_EQ(MqttExpireAfter(report), c.seconds) << c.previousMs;
    }
}

}  // namespace

// temp.pd's serials, and those of them a cycle did not read.
TEST(MqttAbsent, SensorsTheListingDidNotFind)
{
    const std::string pool = "1700000023.692,100000000000049A,BE92FF4B46FFFF0C1057,-55.000,-55.000   \r\n"
                             ",,,,                                \r\n"
                             "1700000023.839,1000000000000247,BEECFF4B46FFFF0D109F,-10.000,-10.063   \r\n"
                             "1700000024.839,1000000000000247,BEECFF4B46FFFF0D109F,-10.000,-10.063   \r\n"
                             "1700000023.986,10000000000001a5,BE2B,21.000,21.500\r\n"  // not the logger's hex
                             "1700000023.986,10000000000001A,BE2B,21.000,21.500\r\n"
                             "1700000023.986,10000000000001A5";  // cut short
    EXPECT_EQ(MqttPoolSerials(pool), (std::vector<std::string>{"100000000000049A", "1000000000000247"}));
    EXPECT_TRUE(MqttPoolSerials("").empty());
    CycleReport report{};
    report.count = 1;
    std::strcpy(report.readings[0].serialText, "1000000000000247");
    EXPECT_EQ(MqttAbsentSerials(MqttPoolSerials(pool), report), std::vector<std::string>{"100000000000049A"});
    std::string absent = MqttAbsentPayload("100000000000049A", {1796792814, 421});
    EXPECT_EQ(absent, "{\"outcome\":\"absent\",\"serial\":\"100000000000049A\",\"time\":\"2026-12-09T05:06:54.421Z\","
                      "\"good_readings\":0,\"failed_readings\":0,\"failures\":{\"no_presence\":0,\"crc\":0,"
                      "\"conversion_incomplete\":0,\"count_per_c_zero\":0,\"power_on_value\":0}}");
}

// A rejected mqtt value never shows its user part; other values show whole.
TEST(MqttSettings, ARejectedUrlHidesItsUser)
{
    struct Case {
        const char *key, *value, *shown;
    };
    for (const Case& c : {Case{"mqtt", "mqtt://user:s3cret@broker.lan", "mqtt://<user>@broker.lan"},
                          Case{"mqtt", "mqtts://a@b:s3cret@broker.lan:8883/x", "mqtts://<user>@broker.lan:8883/x"},
                          Case{"mqtt", "user:s3cret@broker.lan", "<user>@broker.lan"},
                          Case{"mqtt", "http://broker", "http://broker"},
                          Case{"mqtt-topic", "a/#", "a/#"}}) {
        std::string why;
        EXPECT_EQ(MqttJudgeSetting(c.key, c.value, &why), OUTPUT_SETTING_BAD) << c.value;
        EXPECT_NE(why.find(std::string("got \"") + c.shown + "\""), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
    std::string why;
    EXPECT_EQ(MqttJudgeSetting("mqtt", "mqtt://broker.lan", &why), OUTPUT_SETTING_TAKEN);
}

// libmosquitto's log lines of one attempt, to what failed.
TEST(MqttTls, ProblemsFromTheLogLines)
{
    using P = MqttTlsProblem;
    struct Case {
        std::vector<const char*> lines;
        P problem;
    };
    for (const Case& c : {Case{{"Error: host name verification failed.",
                                "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
                               P::HostName},
                          Case{{"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"}, P::Verify},
                          Case{{"OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number"}, P::Handshake},
                          Case{{"OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13 alert certificate required"},
                               P::ClientRequired},
                          Case{{"OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert unknown ca"},
                               P::ClientRejected},
                          Case{{"Error: Unable to load client key file \"k.pem\".",
                                "OpenSSL Error[0]: error:05800074:x509 certificate routines::key values mismatch"},
                               P::ClientFiles},
                          Case{{"Client sending CONNECT"}, P::None}}) {
        P problem = P::None;
        for (const char* line : c.lines)
            problem = MqttTlsProblemOf(problem, line);
        EXPECT_EQ(problem, c.problem) << c.lines[0];
    }
    EXPECT_EQ(MqttTlsProblemText(P::None, "h"), "");
    EXPECT_NE(MqttTlsProblemText(P::HostName, "broker.lan").find("not valid for broker.lan"), std::string::npos);
}

// A label cut inside a character loses the part; a whole label keeps its bytes.
TEST(MqttState, LabelCutAtACharacter)
{
    struct Case {
        std::string label, shown;
    };
    const std::string a38(38, 'a'), a37(37, 'a'), a36(36, 'a');
    for (const Case& c : {Case{a38 + "\xC3", a38}, Case{a37 + "\xE2\x82", a37}, Case{a36 + "\xF0\x9F\x8C", a36},
                          Case{a37 + "\xC3\xBC", a37 + "\xC3\xBC"}, Case{"K\xC3\xBC" "che", "K\xC3\xBC" "che"},
                          Case{"Hall", "Hall"}, Case{"ab\x80", "ab\xEF\xBF\xBD"}}) {
        SensorReading reading = Reading(ReadingOutcome::Good, 1, "");
        std::snprintf(reading.label, sizeof reading.label, "%s", c.label.c_str());
        std::string state = MqttStatePayload(reading, MqttCounts{});
        EXPECT_NE(state.find("\"label\":\"" + c.shown + "\""), std::string::npos) << state;
        MqttDiscoverySettings settings = {"homeassistant", "temp/x", "x", 30};
        std::string config = MqttDiscoveryPayload(settings, reading, MqttEntity::Temperature);
        EXPECT_NE(config.find("\"name\":\"" + c.shown + "\",\"serial_number\""), std::string::npos) << config;
    }
}
