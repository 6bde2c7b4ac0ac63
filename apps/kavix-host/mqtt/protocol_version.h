#pragma once
// Which MQTT version the host speaks to its broker: mqtt.version read, and in
// "auto" MQTT 5 first, 3.1.1 once the broker has shown that it will not speak
// 5 (a 3.1.1 CONNACK "unacceptable protocol version", reason 0x84, or the
// connection dropped before any CONNACK by a broker that is listening), and
// 3.1.1 from then on (paho will not take a client back to 5).
// Threads: next() and failed() run on the connector's thread, connected()
// on paho's; inUse() is read from any thread.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/host_settings.h"

namespace kavix_host {

// paho's numbers: MQTTVERSION_3_1_1 and MQTTVERSION_5.
constexpr int mqttV311 = 4;
constexpr int mqttV5 = 5;

// "5", "3.1.1" or "auto"; nullopt for anything else.
std::optional<MqttVersionSetting> parseMqttVersion(const std::string& text);
// "5" or "3.1.1" for a paho version number; "" for 0 (none yet).
std::string mqttVersionName(int version);

// True when a failed MQTT 5 CONNECT was refused for its protocol version:
// paho's return code 1 (a 3.1.1 CONNACK return code 1) or reason 0x84.
bool refusedProtocolVersion(int returnCode);

// True when at least one broker accepts a TCP connection within `limit`
// (in total): a paho failure of -1 then means the broker dropped us, not
// that it is away. TLS and WebSocket URIs count by their TCP port alone.
bool brokerListening(const std::vector<BrokerUri>& brokers, std::chrono::milliseconds limit);

class VersionChoice {
public:
  explicit VersionChoice(MqttVersionSetting setting) : setting_(setting) {}

  // The version of the next attempt.
  int next() const { return next_.load(); }
  // The attempt with next() failed with paho's `returnCode`; `listening`
  // says whether a broker took a TCP connection meanwhile (asked only for -1).
  void failed(int returnCode, bool listening);
  // Worth a probe of the brokers' ports: an auto attempt with MQTT 5 that
  // failed without a CONNACK.
  bool wantsListeningCheck(int returnCode) const;
  // A connection was made with next() (paho's thread, while the attempt
  // is still open). True the first time, and when the version differs from
  // the last one: the caller then logs it.
  bool connected();
  // The version of the current (or last) connection; 0 before the first.
  int inUse() const { return inUse_.load(); }

private:
  const MqttVersionSetting setting_;
  std::atomic<int> next_{setting_ == MqttVersionSetting::v311 ? mqttV311 : mqttV5};
  std::atomic<bool> pinned_{false}; // auto: a connection was made, its version stays
  std::atomic<int> inUse_{0};
};

} // namespace kavix_host
