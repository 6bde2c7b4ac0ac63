#pragma once
// Collects what the plugin hands to the host's message callback, on any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plugin_test {

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;

  std::function<void(std::string)> callback() {
    return [this](std::string s) {
      std::lock_guard<std::mutex> lock(m);
      messages.push_back(std::move(s));
      cv.notify_all();
    };
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return messages;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return messages.size();
  }
};

} // namespace plugin_test
