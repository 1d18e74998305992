// The MQTT output's texts: its temp.conf keys (shared with mqtt_off.cpp, the
// stand-in of a build without libmosquitto), topics, and the JSON of the state
// and Home Assistant discovery messages. Pure: no broker, no clock, no event log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/outputs.h"

struct MqttUrl {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;      // 1883, or 8883 for mqtts, when the URL names none
};

// "mqtt://host[:port]" or "mqtts://host[:port]" (an IPv6 host in brackets).
// Returns 1 and fills `url`, or 0 for anything else.
int MqttParseUrl(const std::string& text, MqttUrl* url);

// A topic to publish under: 1 to 200 bytes of valid UTF-8 without NUL,
// wildcards ('+', '#'), a leading '$' or '/', or a trailing '/'.
bool MqttTopicValid(const std::string& topic);

// temp.conf's MQTT keys over their defaults.
struct MqttSettings {
    std::string broker;            // mqtt: "mqtt://host[:port]" or "mqtts://host[:port]"; empty is off
    std::string topic;             // mqtt-topic: the base topic; empty means temp/<logger>
    std::string username;          // mqtt-username; empty: no login
    std::string passwordFile;      // mqtt-password-file: the password's file (never the password itself)
    std::string caFile;            // mqtt-ca-file: CA certificates for mqtts; empty: the system's
    std::string certFile;          // mqtt-cert-file: the client's certificate (PEM) for mqtts; empty: none
    std::string keyFile;           // mqtt-key-file: its private key (PEM, without a passphrase)
    std::string discovery = "homeassistant";  // mqtt-discovery: Home Assistant's prefix; empty is off
};
// mqtt, mqtt-topic, mqtt-username, mqtt-password-file, mqtt-ca-file, mqtt-cert-file, mqtt-key-file,
// mqtt-discovery.
extern const char* const MqttKeys[];
// Puts `value` of `key` into `into`; returns what the key expects when the
// value is bad, nullptr otherwise (also for a key not of MqttKeys).
const char* MqttTakeSetting(const std::string& key, const std::string& value, MqttSettings* into);
MqttSettings MqttSettingsOf(const TempConfig& config);
// A broker URL as entries may show it: the user part of "scheme://user:password@host"
// (everything up to the last '@' of the authority) becomes "<user>".
std::string MqttUrlShown(const std::string& value);
// `setting` of the MQTT output: a bad `mqtt` value is shown without its user part.
int MqttJudgeSetting(const char* key, const char* value, std::string* why);

// What a TLS failure was, from libmosquitto's log lines of one attempt.
enum class MqttTlsProblem { None, HostName, Verify, Handshake, ClientRequired, ClientRejected, ClientFiles };
// The problem after `line` was logged, given the one before.
MqttTlsProblem MqttTlsProblemOf(MqttTlsProblem before, const std::string& line);
// The entry's words for a problem, "" for None; `host` is the URL's host.
std::string MqttTlsProblemText(MqttTlsProblem problem, const std::string& host);

// The logger's name as one topic level and in Home Assistant's ids: every
// byte other than A-Z, a-z, 0-9, '_' and '-' becomes '_', and a name that
// needed that gets "-" and 8 hex digits of the whole name's hash, so that
// names differing only in replaced bytes stay apart.
std::string MqttNameLevel(const std::string& name);

// The logger's default name: the host name up to its first '.', '-', and the
// instance (the service instance, else the working directory). `named` is
// metrics-name as the settings hold it, `instance` the service's
// TEMP_METRICS_NAME: a metrics-name of temp.conf's own (not the instance)
// is the name itself. Empty arguments are absent.
std::string MqttLoggerName(const std::string& named, const std::string& instance, const std::string& host,
                           const std::string& workingDirectory);

// "2026-12-09T05:00:01.250Z".
std::string MqttIsoTime(WallTime when);

// A JSON string with its quotes; control bytes escaped, bytes that are not
// UTF-8 replaced by U+FFFD.
std::string MqttJsonString(const std::string& text);

// Readings of one sensor since the logger started, by ReadingOutcome.
using MqttCounts = std::array<uint64_t, READING_OUTCOME_COUNT>;

// <topic>/<serial>/state: the reading as JSON. A failed reading carries its
// outcome and no temperature.
std::string MqttStateTopic(const std::string& topic, const SensorReading& reading);
std::string MqttStatePayload(const SensorReading& reading, const MqttCounts& counts);

// The serials of temp.pd's records (16 upper-case hex digits, the second
// field of each line), in file order, each once.
std::vector<std::string> MqttPoolSerials(const std::string& poolText);
// The serials of `known` that the report did not read: sensors gone from the bus.
std::vector<std::string> MqttAbsentSerials(const std::vector<std::string>& known, const CycleReport& report);
// The state of a sensor that temp.pd knows but the listing did not find:
// outcome "absent", no temperature, no readings since the start.
std::string MqttAbsentPayload(const std::string& serialText, WallTime when);

// What the discovery messages of one logger share.
struct MqttDiscoverySettings {
    std::string prefix;  // "homeassistant"
    std::string topic;   // the logger's base topic
    std::string logger;  // the logger's name
    int expireAfter;     // seconds
};

// The two entities of a sensor, on a device of its own (the label, the serial,
// the family's model, via the logger's device): its temperature and, as a
// diagnostic, its failed readings.
enum class MqttEntity { Temperature, Failures };

// temp_<serial>[_failures]: the entity's unique id, the same on every logger.
std::string MqttUniqueId(const SensorReading& reading, MqttEntity entity);
// <prefix>/sensor/temp_<serial>[_failures]/config: the unique id as object id, no node id.
std::string MqttDiscoveryTopic(const MqttDiscoverySettings& settings, const SensorReading& reading,
                               MqttEntity entity);
std::string MqttDiscoveryPayload(const MqttDiscoverySettings& settings, const SensorReading& reading,
                                 MqttEntity entity);

// The model of a sensor's family (the serial's first two hex digits): DS18B20 ...
std::string MqttSensorModel(const std::string& serialText);

// <topic>/cycle: the latest cycle's end, number, duration, sensors and the
// adapter's reinitialisations and recoveries, as JSON.
std::string MqttCycleTopic(const std::string& topic);
std::string MqttCyclePayload(const CycleReport& report);

// The logger's own device's diagnostic entities: whether it runs (its status
// topic), the last cycle's time and the adapter's recoveries.
enum class MqttLoggerEntity { Running, LastCycle, AdapterRecoveries };
constexpr int MQTT_LOGGER_ENTITY_COUNT = 3;
// <prefix>/<binary_sensor|sensor>/temp_<logger level>_<entity>/config
std::string MqttLoggerDiscoveryTopic(const MqttDiscoverySettings& settings, MqttLoggerEntity entity);
std::string MqttLoggerDiscoveryPayload(const MqttDiscoverySettings& settings, MqttLoggerEntity entity);

// Seconds after which Home Assistant shows a sensor without news as
// unavailable: five cycle periods (the cycle's duration for the first
// report), at least 30.
int MqttExpireAfter(const CycleReport& report);
