#pragma once
// Reconnection delays: exponential with full jitter, so that hosts that lost
// one broker together do not come back together. Attempt n waits a random
// time in [0, min(cap, first * 2^n)]. One owner thread.
#include <algorithm>
#include <chrono>
#include <random>

namespace kavix_host {

class Backoff {
public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(std::max(first, std::chrono::milliseconds(1))), cap_(std::max(cap, first_)),
        random_(std::random_device{}()) {}

  std::chrono::milliseconds next() {
    const std::chrono::milliseconds ceiling =
        std::min(cap_, std::chrono::milliseconds(first_.count() << std::min(attempt_, 20)));
    ++attempt_;
    std::uniform_int_distribution<long long> pick(0, ceiling.count());
    return std::chrono::milliseconds(pick(random_));
  }
  void reset() { attempt_ = 0; }
  std::chrono::milliseconds cap() const { return cap_; }

private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  int attempt_ = 0;
  std::mt19937_64 random_;
};

} // namespace kavix_host
