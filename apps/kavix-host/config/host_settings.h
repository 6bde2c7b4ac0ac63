#pragma once
// The one settings model of the host: every part's settings, filled and
// checked once by readSettings() (read_settings.h) from the configuration.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

#include "config/startup_error.h"
#include "events/webhook_settings.h"

namespace kavix_host {

constexpr std::uint16_t defaultHttpPort = 8089;

struct HttpSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t maxBody = std::size_t{1024} * 1024;
  int threads = 512; // most workers running handlers at once
  std::chrono::seconds keepAlive{5};
  int maxKeepAliveRequests = 1000;
  int maxStreams = 64;
  // Open connections at most (also kept below the process's file limit);
  // a new one beyond it closes the one that has waited longest for a request.
  int maxConnections = 10000;
  // A request's head and body must arrive within this from its first byte.
  std::chrono::seconds requestTimeout{10};
  // Several: when the workers keep every CPU busy, one loop alone gets too
  // small a share of them and the connections it holds wait.
  int ioThreads = 4;
  // Origins that get CORS headers (exact "scheme://host[:port]" texts).
  std::vector<std::string> corsOrigins;
  // Below these the settings are not configuration keys.
  std::size_t maxHeader = std::size_t{16} * 1024;
  std::chrono::milliseconds workerIdle{10000}; // an idle worker above the minimum ends
  // A worker that answered a request waits this long for the connection's
  // next one, but only while the pool has room to spare (a thread idle or
  // one more allowed), looked at again every few milliseconds: its wait then
  // delays no other request. Otherwise, or with 0, the connection goes back
  // to its loop at once. Long enough for a busy client's next request when
  // hundreds of connections share a few cores (a wait that runs out costs
  // two hand-overs and a thread more); 2 ms was not.
  std::chrono::microseconds workerKeep{20000};
  // Bytes of request bodies (and the parameters parsed from them) held at
  // once across every connection; a body beyond it is refused with 503.
  std::size_t maxHeldBytes = std::size_t{64} * 1024 * 1024;
  // The longest a plugin call takes (its media service's limit), and what a
  // caller waits at most for its answer or its error, the wait for a worker
  // included: a request no worker took within the difference is refused
  // with 503. Also what the drain at shutdown waits at most.
  std::chrono::milliseconds callLimit{5000};
  std::chrono::milliseconds answerLimit{5500};
  // Set: the port speaks HTTPS only, with this certificate (PEM, its chain
  // after it) and key; with a CA file too, every client must present a
  // certificate it signed.
  std::string tlsCertFile, tlsKeyFile, tlsCaFile;
};

// One broker address, split and checked once (parseBrokerUri).
struct BrokerUri {
  std::string text; // as written: what paho is given and log lines show
  std::string scheme;
  std::string host; // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool tls() const { return scheme == "ssl" || scheme == "mqtts" || scheme == "wss"; }
};

// mqtt.version: MQTT 5 only, 3.1.1 only, or 5 first and 3.1.1 when the broker
// will not speak 5 (mqtt/protocol_version.h).
enum class MqttVersionSetting { v5, v311, automatic };

// The largest mqtt.max_payload: what one RPC frame to the media service
// carries (10 MiB, less one byte), less room for the frame's own packing.
constexpr std::size_t mqttPayloadCeiling = (10u << 20) - (64u << 10);

struct MqttSettings {
  std::vector<BrokerUri> brokers; // empty: no MQTT client; more than one: tried in turn
  std::string clientId;           // empty: a unique one is made
  int workers = 8;
  std::size_t queueLimit = 1000;      // requests waiting for a worker; beyond it they are refused
  std::size_t queueBytes = 32u << 20; // the same in bytes (mqtt.queue_bytes)
  std::size_t maxPayload = 1u << 20;  // a larger request is refused at once (mqtt.max_payload)
  // A request not started by a worker this long after it arrived is
  // refused: with the operations' 5 s limit no requester waits more than
  // 5.5 s for its answer.
  std::chrono::milliseconds startLimit{500};
  // Reconnection: the first retry within `reconnectFirst` of a loss, each
  // next one within twice the last bound, never more than `reconnectCap`
  // (mqtt.reconnect_max_ms).
  std::chrono::milliseconds reconnectFirst{500};
  std::chrono::milliseconds reconnectCap{30000};
  std::string topicPrefix; // mounts every plugin topic, e.g. "site/a"
  std::string shareGroup;  // subscribe as $share/<group>/<topic>
  MqttVersionSetting version = MqttVersionSetting::automatic;
  std::string username;
  std::string password;                  // never logged
  std::string caFile, certFile, keyFile; // for ssl:// and mqtts:// URIs
  // Publications sent but not yet acknowledged by the broker; a publish
  // beyond it waits (at most its waitSeconds) for room.
  std::size_t maxInflight = 1000;
  // The host's own topics, in the plugins' naming and mounted like theirs:
  // the plugins' messages, and the node's retained presence. Unless
  // configured otherwise, where the fleet's consumers have always found them.
  std::string messagesTopic = "/kxsms/messages";
  std::string presenceTopic = "/kxsms/presence";
  bool tls() const;
  // The brokers' URIs joined by commas, for log lines.
  std::string uriList() const;
};

enum class LogFormat { plain, json };

struct LogSettings {
  std::string level = "information";
  LogFormat format = LogFormat::plain;
};

// Where the plugin's link goes; the plugin's own keys say it.
struct MediaServiceSettings {
  std::string address;
  std::uint16_t port = 0;
};

// What plugins send (media events, replies): the relay's queue, the window
// that event-stream readers resume from, and the webhooks.
struct EventSettings {
  std::size_t queueBytes = std::size_t{64} * 1024 * 1024; // not yet relayed; beyond it the oldest are dropped
  std::size_t replayBytes = std::size_t{16} * 1024 * 1024;
  std::chrono::seconds replayAge{300};
  std::vector<events::WebhookSettings> webhooks;
};

struct HostSettings {
  MediaServiceSettings media;
  HttpSettings http;
  MqttSettings mqtt;
  LogSettings log;
  EventSettings events;
  // The API secret of /host/push and /host/messages; empty: none. Never logged.
  std::string secret;
};

// Poco priority of a level name; InvalidSetting for an unknown name.
int parseLogLevel(const std::string& name);
// InvalidSetting for a name other than plain or json.
LogFormat parseLogFormat(const std::string& name);

// True for a numeric IPv4 or IPv6 address (the media service is reached by
// address only, never by name).
bool isNumericAddress(const std::string& text);
extern const char* const numericAddressForm;

// A value as it may appear inside a one-line message.
std::string quotedValue(const std::string& value);

// The integer under `key` (`fallback` when absent), checked against
// [low, high]; InvalidSetting naming the key otherwise.
int readBoundedInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int low,
                   int high);

} // namespace kavix_host
