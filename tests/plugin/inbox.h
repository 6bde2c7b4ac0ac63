#pragma once
// Collects what the plugin hands to a host callback (messages, link
// statuses), on any thread, for bounded waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plugin_test {

template <class T> struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<T> items;

  std::function<void(T)> callback() {
    return [this](T item) {
      std::lock_guard<std::mutex> lock(m);
      items.push_back(std::move(item));
      cv.notify_all();
    };
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::vector<T> all() {
    std::lock_guard<std::mutex> lock(m);
    return items;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return items.size();
  }
};

// What reaches the message callback.
using Inbox = Collector<std::string>;

} // namespace plugin_test
