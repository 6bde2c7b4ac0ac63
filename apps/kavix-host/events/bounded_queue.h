#pragma once
// A FIFO bounded by bytes and by count that makes room by dropping its
// oldest entries. Not locked: its owner guards it.
#include <cstddef>
#include <deque>
#include <utility>

namespace kavix_host::events {

template <class T> class DropOldestQueue {
public:
  DropOldestQueue(std::size_t maxBytes, std::size_t maxCount) : maxBytes_(maxBytes), maxCount_(maxCount) {}

  // Queues `item` (weighing `bytes`) and returns how many entries were
  // dropped for it. An item heavier than the whole bound is itself dropped
  // (counted as one) and the queue is left as it was.
  std::size_t push(T item, std::size_t bytes) {
    if (bytes > maxBytes_ || maxCount_ == 0) return 1;
    std::size_t dropped = 0;
    while (!entries_.empty() && (bytes_ + bytes > maxBytes_ || entries_.size() >= maxCount_)) {
      bytes_ -= entries_.front().second;
      entries_.pop_front();
      ++dropped;
    }
    entries_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
    return dropped;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t maxBytes() const { return maxBytes_; }

  // Only when not empty.
  T pop() {
    T item = std::move(entries_.front().first);
    bytes_ -= entries_.front().second;
    entries_.pop_front();
    return item;
  }

  // Drops everything; returns how many entries there were.
  std::size_t clear() {
    const std::size_t n = entries_.size();
    entries_.clear();
    bytes_ = 0;
    return n;
  }

private:
  std::size_t maxBytes_;
  std::size_t maxCount_;
  std::deque<std::pair<T, std::size_t>> entries_;
  std::size_t bytes_ = 0;
};

} // namespace kavix_host::events
