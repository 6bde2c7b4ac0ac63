#pragma once
// Makes and remakes the broker connection on a thread of its own: the first
// attempt at once, and after a refusal or a loss exponential backoff with
// full jitter (a first retry soon, a cap), so that a fleet that lost its
// broker does not come back in one wave. Keeps why the last attempt failed
// for /host/health and warns once per episode of one reason.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/backoff.h"

namespace kavix_host {

class MqttConnector {
public:
  struct Attempt {
    bool connected = false;
    std::string reason; // why not, in words: "not authorized", "host name mismatch", "not reachable"
    std::string broker; // the URI connected to
  };
  // One attempt, bounded in time; runs on the connector's thread.
  using ConnectOnce = std::function<Attempt()>;

  MqttConnector(ConnectOnce connect, std::chrono::milliseconds first, std::chrono::milliseconds cap,
                std::string brokers);
  ~MqttConnector();
  MqttConnector(const MqttConnector&) = delete;
  MqttConnector& operator=(const MqttConnector&) = delete;

  void start();
  // Any thread (paho's callback): the connection is gone; a new attempt
  // follows after the first backoff delay. Never waits.
  void lost(const std::string& cause);
  // Any thread: the connection is up, on `broker` (the URI in use).
  void up(const std::string& broker);
  // Ends the thread; no attempt is made after it returns.
  void stop();

  // "" while connected (or before the first attempt ended); else the reason.
  std::string reason() const;
  // The broker of the current (or last) connection; "" before the first one.
  std::string broker() const;

private:
  void run();

  const ConnectOnce connect_;
  const std::string brokers_; // for log lines
  Backoff backoff_;           // the thread's own

  mutable std::mutex mutex_; // guards every member below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool wanted_ = true; // an attempt is due (at next_)
  bool isUp_ = false;
  std::chrono::steady_clock::time_point next_{};
  std::string reason_;
  std::string warned_; // the reason of the episode warned about
  int failures_ = 0;
  unsigned losses_ =
      0; // lost() calls: one during an attempt voids its success   // attempts failed since the last connection
  std::string broker_;
  std::thread thread_;
};

} // namespace kavix_host
