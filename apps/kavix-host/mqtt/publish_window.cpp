// The in-flight window of MQTT publications.
#include "mqtt/publish_window.h"

#include <algorithm>

#include <Poco/Logger.h>

#include "host_log.h"

namespace kavix_host {

namespace {
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }
} // namespace

std::optional<std::uintptr_t> PublishWindow::take(const std::string& topic, std::chrono::seconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (inflight_ >= limit_ && !saturated_) {
    saturated_ = true;
    const std::size_t waiting = inflight_;
    lock.unlock();
    log().warning("MQTT publishing held back: %z publications wait for the broker's acknowledgement "
                  "(mqtt.max_inflight); replies wait for room or are dropped",
                  waiting);
    lock.lock();
  }
  if (!changed_.wait_for(lock, std::max(wait, std::chrono::seconds(0)), [&] { return inflight_ < limit_; })) {
    lock.unlock();
    log().debug("MQTT publish on %s dropped: no room in the in-flight window", topic);
    return std::nullopt;
  }
  ++inflight_;
  return generation_;
}

void PublishWindow::giveBack(std::uintptr_t generation) {
  // count only, and log outside the lock
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || inflight_ == 0) return;
    --inflight_;
    if (saturated_ && inflight_ <= limit_ / 2) {
      saturated_ = false;
      recovered = true;
    }
  }
  changed_.notify_all();
  if (recovered) log().information("MQTT publishing flows again");
}

void PublishWindow::restart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    inflight_ = 0;
    saturated_ = false;
  }
  changed_.notify_all();
}

bool PublishWindow::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return inflight_ == 0; });
}

} // namespace kavix_host
