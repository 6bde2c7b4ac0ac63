#pragma once
// A Poco channel that keeps every message it is given whole, parameters
// included, for tests that check what the host logs. Safe to read while
// other threads log.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "test_support.h"

namespace kavix_host {

class CaptureChannel : public Poco::Channel {
public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<Poco::Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Messages whose text holds `part`.
  std::vector<Poco::Message> matching(const std::string& part) const {
    std::vector<Poco::Message> found;
    for (const auto& m : messages()) {
      if (m.getText().find(part) != std::string::npos) found.push_back(m);
    }
    return found;
  }
  bool waitFor(const std::string& part, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    return sms_test::wait_until([&] { return matching(part).size() >= count; }, limit);
  }

private:
  mutable std::mutex mutex_;
  std::vector<Poco::Message> messages_;
};

} // namespace kavix_host
