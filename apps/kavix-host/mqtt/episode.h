#pragma once
// A repeated warning written once per episode: the first occurrence opens
// the episode and is logged, the rest are only counted, and whoever sees
// the condition end logs the count. Any thread.
#include <cstddef>
#include <mutex>

namespace kavix_host {

class Episode {
public:
  // True for the occurrence that opens an episode: that one is logged.
  bool occur() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (open_) return false;
    open_ = true;
    return true;
  }
  // Ends the episode; the number of occurrences it had, 0 when none was open.
  std::size_t end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return 0;
    open_ = false;
    const std::size_t n = count_;
    count_ = 0;
    return n;
  }

private:
  std::mutex mutex_;
  bool open_ = false;
  std::size_t count_ = 0;
};

} // namespace kavix_host
