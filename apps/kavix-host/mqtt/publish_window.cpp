// The in-flight window of MQTT publications.
#include "mqtt/publish_window.h"

#include <algorithm>

#include <Poco/Logger.h>

#include "host_log.h"
#include "mqtt/mqtt_dispatch.h"

namespace kavix_host {

namespace {
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }
} // namespace

const char* publishKindName(PublishKind kind) {
  static const char* const names[] = {"reply", "presence", "event"};
  // Indexed by the enumerator's value, so the names must keep the order of PublishKind: reply is
  // 0, event is 2.
  return names[static_cast<int>(kind)];
}

std::optional<std::uintptr_t> PublishWindow::take(Pending pending, std::chrono::seconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // saturated_ limits the warning to one per episode; giveBack() or restart() ends the episode.
  if (pending_.size() >= limit_ && !saturated_) {
    saturated_ = true;
    const std::size_t waiting = pending_.size();
    lock.unlock();
    log().warning("MQTT publishing held back: %z publications wait for the broker's acknowledgement "
                  "(mqtt.max_inflight); replies wait for room or are dropped",
                  waiting);
    lock.lock();
  }
  // The size is tested again because other threads may have changed the window while the lock was
  // released for logging. A zero or negative wait still takes a free place, but does not block.
  if (!changed_.wait_for(lock, std::max(wait, std::chrono::seconds(0)), [&] { return pending_.size() < limit_; })) {
    lock.unlock();
    log().debug("MQTT publish on %s dropped: no room in the in-flight window", pending.topic);
    if (pending.record) pending.record->publishFailure = "no room (mqtt.max_inflight)";
    return std::nullopt;
  }
  // restart() leaves nextId_ alone, so a late completion from an old connection cannot match a
  // newer publication.
  const std::uintptr_t id = nextId_++;
  pending_.emplace(id, std::move(pending));
  return id;
}

std::optional<PublishWindow::Pending> PublishWindow::giveBack(std::uintptr_t id) {
  // count only, and log outside the lock
  bool recovered = false;
  std::optional<Pending> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    done = std::move(it->second);
    pending_.erase(it);
    // Half the limit, not one free place, ends the episode: with a limit of 1000, at 500 pending.
    // Hovering near the limit thus does not repeat the log lines.
    if (saturated_ && pending_.size() <= limit_ / 2) {
      saturated_ = false;
      recovered = true;
    }
  }
  // take() and flush() wait on the same condition variable for different things, so waking one
  // waiter might pick the wrong one.
  changed_.notify_all();
  if (recovered) log().information("MQTT publishing flows again");
  return done;
}

std::vector<PublishWindow::Pending> PublishWindow::restart() {
  std::map<std::uintptr_t, Pending> forgotten;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forgotten.swap(pending_);
    saturated_ = false;
  }
  changed_.notify_all();
  std::vector<Pending> out;
  out.reserve(forgotten.size());
  // The map is ordered by id, so these come out in the order they were taken.
  for (auto& [id, pending] : forgotten) out.push_back(std::move(pending));
  return out;
}

bool PublishWindow::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Also true once restart() has emptied the window.
  return changed_.wait_for(lock, limit, [&] { return pending_.empty(); });
}

} // namespace kavix_host
