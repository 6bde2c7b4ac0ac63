#pragma once
// The in-flight window of publications: how many the broker has not yet
// acknowledged, bounded by mqtt.max_inflight; a publish beyond it waits
// (bounded) for room. A reconnection starts a new generation: paho forgets
// the old connection's publications (clean start), and their completions,
// should any still come, no longer count.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kavix_host {

class PublishWindow {
public:
  explicit PublishWindow(std::size_t limit) : limit_(limit) {}

  // Any publishing thread: a place in the window, waiting at most `wait`
  // for one; the generation to hand back, or none when there was no room.
  std::optional<std::uintptr_t> take(const std::string& topic, std::chrono::seconds wait);
  // The place of a publication paho refused or has completed (paho's thread).
  void giveBack(std::uintptr_t generation);
  // paho's thread, on each new connection.
  void restart();
  // Until every publication has been acknowledged (or the time is up).
  bool flush(std::chrono::milliseconds limit);

private:
  const std::size_t limit_;
  std::mutex mutex_; // guards inflight_, generation_, saturated_
  std::condition_variable changed_;
  std::size_t inflight_ = 0;
  std::uintptr_t generation_ = 1;
  bool saturated_ = false;
};

} // namespace kavix_host
