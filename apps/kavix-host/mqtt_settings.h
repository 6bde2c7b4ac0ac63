#pragma once
// The host's MQTT settings: broker URIs (a list for failover), credentials,
// TLS files, the node's topic prefix and share group. Read once at start;
// every refusal is a StartupError naming the key (never the password).
#include <cstddef>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

namespace kavix_host {

// The largest mqtt.max_payload: what one RPC frame to the media service
// carries (10 MiB, less one byte), less room for the frame's own packing.
constexpr std::size_t mqttPayloadCeiling = (10u << 20) - (64u << 10);

// The environment variable that carries the broker password.
constexpr const char* mqttPasswordVariable = "KAVIX_MQTT_PASSWORD";

struct MqttOptions {
  std::vector<std::string> uris; // empty: no MQTT client
  std::string clientId;          // empty: a unique one is made
  std::string topicPrefix;       // "" or e.g. "site1/node7"
  std::string shareGroup;        // "" or a group name for $share/<group>/...
  std::string username;
  std::string password; // never logged
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::size_t maxInflight = 1000;
  std::size_t maxPayload = 1u << 20;  // mqtt.max_payload: a larger request is refused
  std::size_t queueBytes = 32u << 20; // mqtt.queue_bytes: requests waiting for a worker
  long reconnectMaxMs = 30000;        // mqtt.reconnect_max_ms: the backoff's cap
  bool tls() const;
};

// The broker URIs of a mqtt.uri value: a text, a comma-separated list or a
// JSON array of texts; empty members are skipped and a broken JSON array is
// one member, so that the start-up check names it.
std::vector<std::string> brokerUris(const std::string& value);
// Empty when `uri` has a known scheme and something after it; otherwise why not.
std::string brokerUriProblem(const std::string& uri);
// scheme://host[:port][/path] with a scheme paho speaks: tcp, mqtt, ssl,
// mqtts, ws, wss. No scheme, an empty host or a bad port is refused.
bool validBrokerUri(const std::string& uri);
// One URI, a comma-separated list or a JSON array of texts. Throws
// StartupError for an empty list or an invalid member.
std::vector<std::string> parseBrokerUris(const std::string& text);

// A prefix prepended to every plugin topic: no wildcard, NUL, control
// character or white space, no empty level, no trailing '/', no leading '$'.
bool validTopicPrefix(const std::string& prefix);
// Letters, digits, '_', '-' and '.', at most 128: a share group name or a
// client id, both of which end up as one topic level.
bool validTopicLevelName(const std::string& name);

// Reads every mqtt.* key but mqtt.workers. `envPassword` is the value of
// KAVIX_MQTT_PASSWORD (null when unset); it wins over mqtt.password_file.
MqttOptions readMqttOptions(const Poco::Util::AbstractConfiguration& config, const char* envPassword);

// The mqtt.* keys the host knows, for the unknown-key warnings.
const std::vector<std::string>& mqttConfigKeys();

} // namespace kavix_host
