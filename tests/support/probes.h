#pragma once
// Test clients: HTTP requests, a raw keep-alive HTTP/1.1 connection, a
// reader of the host's event stream and an MQTT 5 client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <mqtt/async_client.h>

namespace e2e {

// A latch that slow handlers wait on, so a test can hold several in flight.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool waitForWaiting(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return waiting >= n; });
  }
};

using namespace std::chrono_literals;

// True once a TCP connection to 127.0.0.1:port succeeds.
bool acceptsConnections(std::uint16_t port);

// Parses a JSON object text with a fresh parser; null when it is not one.
Poco::JSON::Object::Ptr parseObject(const std::string& text);
std::string compact(const Poco::JSON::Object& object);

struct HttpReply {
  int status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
};

// One request on a new connection; throws on a transport failure.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& contentType = "",
                      std::chrono::seconds timeout = 15s);
inline HttpReply httpGet(std::uint16_t port, const std::string& target) { return httpRequest(port, "GET", target); }

// "a=1&b=two" with the values percent-encoded.
std::string query(const std::vector<std::pair<std::string, std::string>>& params);

// A plain HTTP/1.1 connection that never reconnects behind the test's back:
// a request on a connection that the server closed fails.
class RawHttpConnection {
public:
  explicit RawHttpConnection(std::uint16_t port, std::chrono::seconds timeout = 20s);
  // Sends one request and reads its response (Content-Length or chunked).
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& contentType = "");
  // True when the server has closed its end (reads end of stream).
  bool closedByPeer(std::chrono::milliseconds wait);

private:
  std::string readLine();
  std::string readExactly(std::size_t n);
  Poco::Net::StreamSocket socket_;
  std::string buffer_;
};

// Reads GET /host/messages on its own thread and keeps every event's text.
class EventReader {
public:
  // Returns once the host has registered the stream (its first comment line).
  // The stream needs the API secret: it is sent as X-Api-Secret.
  explicit EventReader(std::uint16_t port, std::string secret = "");
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
               std::string* found = nullptr);
  bool waitForText(const std::string& text, std::chrono::milliseconds limit) {
    return waitFor([&](const std::string& e) { return e == text; }, limit);
  }
  bool waitForEnd(std::chrono::milliseconds limit);
  std::vector<std::string> events() const;

private:
  void run();
  std::uint16_t port_;
  std::string secret_;
  Poco::Net::HTTPClientSession session_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool registered_ = false;
  bool ended_ = false;
  std::string failure_;
  std::thread thread_;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool hasCorrelation = false;
  std::string correlation;
};

// An MQTT 5 client of the test; keeps every message it receives.
class MqttProbe {
public:
  explicit MqttProbe(std::uint16_t port);
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  bool connected() const { return client_.is_connected(); }
  void subscribe(const std::string& topic, int qos = 1);
  // responseTopic / correlation empty: the property is left out.
  void publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = "",
               const std::string& correlation = "");
  std::optional<MqttMessage> waitFor(const std::function<bool(const MqttMessage&)>& match,
                                     std::chrono::milliseconds limit);
  // Publishes with a fresh response topic and correlation data and waits for the reply.
  std::optional<MqttMessage> request(const std::string& topic, const std::string& payload,
                                     std::chrono::milliseconds limit = 10000ms);
  std::vector<MqttMessage> messages() const;

private:
  mqtt::async_client client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MqttMessage> messages_;
  int serial_ = 0;
};

} // namespace e2e
