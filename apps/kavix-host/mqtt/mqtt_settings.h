#pragma once
// The host's MQTT settings read from the mqtt.* keys: broker URIs (a list for
// failover, each split once), credentials, TLS files, the node's topic prefix
// and share group. Every refusal is a StartupError naming the key (never the
// password).
#include <optional>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

#include "config/host_settings.h"

namespace kavix_host {

// The environment variable that carries the broker password.
constexpr const char* mqttPasswordVariable = "KAVIX_MQTT_PASSWORD";

// The broker URIs of a mqtt.uri value: a text, a comma-separated list or a
// JSON array of texts; empty members are skipped and a broken JSON array is
// one member, so that the start-up check names it.
std::vector<std::string> brokerUris(const std::string& value);
// Empty when `uri` has a known scheme and something after it; otherwise why not.
std::string brokerUriProblem(const std::string& uri);
// scheme://host[:port][/path] with a scheme paho speaks: tcp, mqtt, ssl,
// mqtts, ws, wss. No scheme, an empty host or a bad port is refused; the
// port defaults to the scheme's.
std::optional<BrokerUri> parseBrokerUri(const std::string& uri);
bool validBrokerUri(const std::string& uri);
// One URI, a comma-separated list or a JSON array of texts. Throws
// StartupError for an empty list or an invalid member.
std::vector<BrokerUri> parseBrokerUris(const std::string& text);

// A prefix prepended to every plugin topic: no wildcard, NUL, control
// character or white space, no empty level, no trailing '/', no leading '$'.
bool validTopicPrefix(const std::string& prefix);
// Letters, digits, '_', '-' and '.', at most 128: a share group name or a
// client id, both of which end up as one topic level.
bool validTopicLevelName(const std::string& name);

// kavix-host-<pid>-<random>: unique, and a valid topic level.
std::string makeClientId();

// Reads every mqtt.* key; a client id not configured is made here. `envPassword` is the value of KAVIX_MQTT_PASSWORD
// (null when unset); it wins over mqtt.password_file.
MqttSettings readMqttSettings(const Poco::Util::AbstractConfiguration& config, const char* envPassword);

} // namespace kavix_host
