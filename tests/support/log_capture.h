#pragma once
// A capture channel on the host's logger (kvx::logName()), for checks of what
// was logged, at which priority and under which source file and line.
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "KavixCommon.h"

namespace sms_test {

struct LogEntry {
  std::string text, file;
  int line;
  Poco::Message::Priority priority;
};

class CaptureChannel : public Poco::Channel {
public:
  void log(const Poco::Message& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(
        {msg.getText(), msg.getSourceFile() ? msg.getSourceFile() : "", msg.getSourceLine(), msg.getPriority()});
  }
  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::size_t countText(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.text == text;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Attaches a capture channel to the host logger for the life of the object.
class LogCapture {
public:
  explicit LogCapture(int level = Poco::Message::PRIO_INFORMATION) : channel_(new CaptureChannel) {
    Poco::Logger& logger = Poco::Logger::get(kvx::logName());
    logger.setChannel(channel_);
    logger.setLevel(level);
  }
  ~LogCapture() {
    Poco::Logger& logger = Poco::Logger::get(kvx::logName());
    logger.setChannel(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureChannel& operator*() { return *channel_; }
  CaptureChannel* operator->() { return channel_.get(); }

private:
  Poco::AutoPtr<CaptureChannel> channel_;
};

} // namespace sms_test
