// The broker connection's attempts, their delays and their reasons.
#include "mqtt/mqtt_connector.h"

#include <Poco/Logger.h>

#include "host_log.h"

namespace kavix_host {

namespace {
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }
} // namespace

MqttConnector::MqttConnector(ConnectOnce connect, std::chrono::milliseconds first, std::chrono::milliseconds cap,
                             std::string brokers)
    : connect_(std::move(connect)), brokers_(std::move(brokers)), backoff_(first, cap) {}

MqttConnector::~MqttConnector() { stop(); }

void MqttConnector::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  // A real time here, not the zero value, makes run() skip the loss branch, so the first attempt
  // goes out without a jittered delay.
  next_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

void MqttConnector::lost(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first report after a connection counts: it clears isUp_, so a second one returns
    // here and neither raises losses_ nor restarts the delay.
    if (stopping_ || !isUp_) return; // an attempt of ours failing, or a stop
    isUp_ = false;
    wanted_ = true;
    ++losses_;
    reason_ = cause.empty() ? "connection lost" : "connection lost: " + cause;
    // the delay is drawn on the thread, which owns the backoff
    next_ = {};
  }
  // Logged after the lock is released, since broker() takes mutex_ itself and the mutex is not
  // recursive.
  log().warning("MQTT connection to %s lost (%s); reconnecting", broker(),
                cause.empty() ? std::string("closed by the broker or the network") : cause);
  wake_.notify_all();
}

void MqttConnector::up(const std::string& broker) {
  std::lock_guard<std::mutex> lock(mutex_);
  isUp_ = true;
  wanted_ = false;
  reason_.clear();
  if (!broker.empty()) broker_ = broker;
}

void MqttConnector::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so a call from the connector's own thread only sets the flag.
  // Other callers wait here until a running attempt has returned.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string MqttConnector::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isUp_ ? std::string() : reason_;
}

std::string MqttConnector::broker() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before any connection has named its URI, this gives the whole configured list.
  return broker_.empty() ? brokers_ : broker_;
}

void MqttConnector::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || wanted_; });
    if (stopping_) return;
    if (next_ == std::chrono::steady_clock::time_point{}) {
      // a loss: the first retry comes soon, jittered
      backoff_.reset();
      next_ = std::chrono::steady_clock::now() + backoff_.next();
    }
    // False means the delay ran out with an attempt still wanted; up() or stop() ends the wait
    // early.
    if (wake_.wait_until(lock, next_, [&] { return stopping_ || !wanted_; })) {
      if (stopping_) return;
      continue; // up meanwhile
    }
    const unsigned lossesBefore = losses_;
    // Unlocked for the attempt, so that up(), lost() and reason() can run meanwhile without
    // blocking on it.
    lock.unlock();
    const Attempt attempt = connect_();
    lock.lock();
    if (stopping_) return;
    // a connection lost again before its attempt returned (a broker that
    // closes the session at once) is no connection: try again
    if (attempt.connected && losses_ != lossesBefore) continue;
    if (attempt.connected) {
      const int failed = failures_;
      const bool hadWarned = !warned_.empty();
      failures_ = 0;
      warned_.clear();
      backoff_.reset();
      isUp_ = true;
      wanted_ = false;
      reason_.clear();
      if (!attempt.broker.empty()) broker_ = attempt.broker;
      if (hadWarned) {
        lock.unlock();
        log().information("MQTT connected after %d refused attempts", failed);
        lock.lock();
      }
      continue;
    }
    if (isUp_) continue; // the connection came up by another way
    ++failures_;
    reason_ = attempt.reason.empty() ? "not reachable" : attempt.reason;
    const auto delay = backoff_.next();
    next_ = std::chrono::steady_clock::now() + delay;
    // Reasons A, A, B warn twice, for A and for B; a later A warns again, as only the last one is
    // kept.
    if (reason_ != warned_) {
      warned_ = reason_;
      // Copied because lost() or up() may change reason_ while the lock is released for logging.
      const std::string text = reason_;
      lock.unlock();
      if (text == "not reachable") {
        log().warning("MQTT broker %s not reachable, retrying (backoff up to %ld s)", brokers_,
                      static_cast<long>(backoff_.cap().count() / 1000));
      } else {
        log().warning("MQTT connection to %s refused: %s; retrying (backoff up to %ld s)", brokers_, text,
                      static_cast<long>(backoff_.cap().count() / 1000));
      }
      lock.lock();
    }
  }
}

} // namespace kavix_host
