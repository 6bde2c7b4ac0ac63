// mqtt.version and the auto choice between MQTT 5 and 3.1.1.
#include "mqtt/protocol_version.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace kavix_host {

namespace {

constexpr int pahoFailure = -1;        // MQTTASYNC_FAILURE: TCP, TLS or a dropped connection
constexpr int pahoWrongVersion = -16;  // MQTTASYNC_WRONG_MQTT_VERSION: the client has spoken 3.1.1
constexpr int connackBadVersion = 1;   // 3.1.1 CONNACK: unacceptable protocol version
constexpr int reasonBadVersion = 0x84; // MQTT 5: Unsupported Protocol Version

// One non-blocking TCP connect, bounded by `limit`.
bool accepts(const BrokerUri& broker, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(broker.host.c_str(), std::to_string(broker.port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

} // namespace

std::optional<MqttVersionSetting> parseMqttVersion(const std::string& text) {
  if (text == "5") return MqttVersionSetting::v5;
  if (text == "3.1.1") return MqttVersionSetting::v311;
  if (text == "auto") return MqttVersionSetting::automatic;
  return std::nullopt;
}

std::string mqttVersionName(int version) {
  if (version == mqttV5) return "5";
  if (version == mqttV311) return "3.1.1";
  return "";
}

bool refusedProtocolVersion(int returnCode) {
  return returnCode == connackBadVersion || returnCode == reasonBadVersion;
}

bool brokerListening(const std::vector<BrokerUri>& brokers, std::chrono::milliseconds limit) {
  if (brokers.empty()) return false;
  const auto each = std::max(std::chrono::milliseconds(50), limit / static_cast<int>(brokers.size()));
  for (const auto& broker : brokers) {
    if (accepts(broker, each)) return true;
  }
  return false;
}

bool VersionChoice::wantsListeningCheck(int returnCode) const {
  return setting_ == MqttVersionSetting::automatic && !pinned_ && next_.load() == mqttV5 && returnCode == pahoFailure;
}

void VersionChoice::failed(int returnCode, bool listening) {
  if (setting_ != MqttVersionSetting::automatic || pinned_) return;
  if (next_.load() == mqttV5) {
    // A broker that answers 5 with a 3.1.1 refusal, or takes the TCP
    // connection and drops it at the CONNECT, will not speak 5.
    if (refusedProtocolVersion(returnCode) || (returnCode == pahoFailure && listening) ||
        returnCode == pahoWrongVersion) {
      next_ = mqttV311;
    }
    return;
  }
  // Once 3.1.1 has been tried it stays, whatever the attempt's fate: paho
  // keeps a client at the version of its last CONNECT and refuses a later
  // MQTT 5 one at once (-16, no packet sent), so going back to 5 would never
  // connect again (seen on rabbitmq-server, whose first 3.1.1 attempt can
  // fail while it still closes the 5 one).
}

bool VersionChoice::connected() {
  if (setting_ == MqttVersionSetting::automatic) pinned_ = true;
  const int version = next_.load();
  return inUse_.exchange(version) != version;
}

} // namespace kavix_host
