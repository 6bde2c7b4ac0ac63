#pragma once
// The MQTT requests that wait for a worker: first in, first out, bounded by
// count and by bytes, each with the time by which it must have started and
// the time its requester stops caring (MQTT 5 Message Expiry). Workers take
// from the front; a reaper takes those whose start time passed, so that
// they are refused on time rather than when a worker is free. Any thread;
// nothing here calls out while holding the lock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kavix_host {

template <class T> class RequestQueue {
public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    T item;
    std::size_t bytes = 0;
    Clock::time_point startBy;   // refused when not started by then
    Clock::time_point expiresAt; // not run at all after it (Clock::time_point::max(): never)
  };
  enum class Push { queued, full, closed };

  RequestQueue(std::size_t countLimit, std::size_t byteLimit) : countLimit_(countLimit), byteLimit_(byteLimit) {}

  // Never waits: `full` when the entry would pass either bound. The entry
  // is moved from only when it is queued, so that the caller can still
  // refuse it otherwise.
  Push push(Entry&& entry) { return push(entry); }
  Push push(Entry& entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return Push::closed;
      if (entries_.size() >= countLimit_ || entry.bytes > byteLimit_ - std::min(bytes_, byteLimit_)) return Push::full;
      bytes_ += entry.bytes;
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
    return Push::queued;
  }

  // A worker: blocks for the next entry and counts it as running until
  // finished() is called; nothing once the queue is closed.
  std::optional<Entry> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !entries_.empty(); });
    if (closed_) return std::nullopt;
    Entry entry = popFront();
    ++running_;
    return entry;
  }
  void finished() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }

  // The reaper: blocks until the front entry's start time or any expiry
  // has passed (or the queue closes) and hands over every entry whose start or expiry
  // time has passed by now. Empty once closed.
  std::vector<Entry> late() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    while (!closed_ && out.empty()) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // start times follow arrival; an expiry may come sooner anywhere
      auto due = entries_.front().startBy;
      for (const auto& e : entries_) due = std::min(due, e.expiresAt);
      changed_.wait_until(lock, due);
      const auto now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->startBy <= now || it->expiresAt <= now) {
          bytes_ -= it->bytes;
          out.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return out;
  }

  // No more pushes and no more takes; returns what still waited, for the
  // caller to refuse. Idempotent.
  std::vector<Entry> close() {
    std::vector<Entry> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      left.reserve(entries_.size());
      while (!entries_.empty()) left.push_back(popFront());
    }
    changed_.notify_all();
    return left;
  }

  // Until no entry is running (or the time is up).
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  std::size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

private:
  Entry popFront() {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= entry.bytes;
    return entry;
  }

  const std::size_t countLimit_;
  const std::size_t byteLimit_;
  mutable std::mutex mutex_; // guards every member below
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  int running_ = 0;
  bool closed_ = false;
};

} // namespace kavix_host
