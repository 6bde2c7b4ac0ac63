#pragma once
// sms_load: the request load of the soak benchmark and of the chaos test.
// HTTP keep-alive connections and MQTT 5 requesters against kavix-host, each
// on a thread of its own, issue requests one after another and report how
// each one ended.
//
// Threads: every client runs on its own thread and calls the result sink
// there, several clients at once; paho's threads only hand replies over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sms_load {

using clock = std::chrono::steady_clock;

enum class route { http, mqtt };

enum class ending {
  success,    // an envelope with code 0
  failure,    // an envelope with another code: a refusal or the plugin's error envelope
  unanswered, // the connection failed or no reply came in time
  not_sent,   // MQTT: the publication was refused (the client was not connected)
  malformed,  // a reply that is no envelope, or an HTTP status other than 200
};

const char* name_of(route r);
const char* name_of(ending e);

struct result {
  route via = route::http;
  ending end = ending::success;
  int client = 0;          // 0 .. http_clients-1 for HTTP, then the MQTT clients
  std::size_t request = 0; // index into the mix
  clock::time_point sent;
  clock::time_point done;
  std::string detail; // empty for a success; the envelope's "msg" for a failure; otherwise what happened
};

// One request of the mix: an operation and its members as a JSON object
// text. Over HTTP the members go into the query (texts), over MQTT they are
// the payload as written.
struct request_kind {
  std::string operation;
  std::string members;
};

struct settings {
  std::uint16_t http_port = 0;
  std::uint16_t mqtt_port = 0;
  std::string secret;
  int http_clients = 56;
  int mqtt_clients = 8;
  std::chrono::milliseconds http_timeout{10000};
  std::chrono::milliseconds mqtt_timeout{8000};
  // Of the requests and of the reply subscription. At 1 each leg through
  // paho and mosquitto costs about 45 ms (Nagle against delayed ACKs), which
  // would make the MQTT clients a trickle beside the HTTP ones.
  int mqtt_qos = 0;
  // Each client goes round the mix, starting at its own offset.
  std::vector<request_kind> mix;
  // Requests in all, after which the clients end by themselves; 0: until stop().
  std::uint64_t limit = 0;
};

// The outcome of a reply text: success, failure (with "msg" in `detail`) or malformed.
ending classify(const std::string& reply, std::string& detail);

class mqtt_requester;

class load {
public:
  using sink = std::function<void(const result&)>;

  // Throws std::runtime_error when an MQTT client cannot connect.
  load(settings s, sink on_result);
  ~load();
  load(const load&) = delete;
  load& operator=(const load&) = delete;

  void start();
  // Ends every client after its current request (each bounded by its time
  // limit) and joins them; the connections close. Idempotent.
  void stop();
  // Until every client has ended by itself (after `limit` requests).
  bool wait_done(std::chrono::milliseconds within);
  std::uint64_t issued() const;

private:
  void run_http(int client);
  void run_mqtt(int client, mqtt_requester& requester);
  void client_ended();

  const settings settings_;
  const sink sink_;
  std::vector<std::string> http_targets_; // per mix entry
  std::vector<std::unique_ptr<mqtt_requester>> requesters_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0; // guarded by mutex_
};

} // namespace sms_load
