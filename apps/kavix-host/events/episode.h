#pragma once
// A condition that repeats in bursts (a full queue, a failing receiver) is
// logged twice per burst: when it starts, and with its count when it ends.
// Not locked: its owner guards it; the owner logs after unlocking.
#include <cstddef>

namespace kavix_host::events {

class Episode {
public:
  // Counts `n` occurrences; true when they open a new episode (log it).
  bool hit(std::size_t n = 1) {
    const bool first = count_ == 0;
    count_ += n;
    return first && n > 0;
  }
  // The condition cleared: the episode's count (log it when not 0), and the
  // next hit opens a new episode.
  std::size_t end() {
    const std::size_t n = count_;
    count_ = 0;
    return n;
  }
  bool open() const { return count_ != 0; }
  std::size_t count() const { return count_; }

private:
  std::size_t count_ = 0;
};

} // namespace kavix_host::events
