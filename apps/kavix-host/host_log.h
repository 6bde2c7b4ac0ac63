#pragma once
// Log lines go to standard error, either as text with time, level and source
// or as one JSON object a line (log.format json) for log shippers; a warning
// that repeats is written once per episode, with its count when it ends.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "config/host_settings.h"

namespace kavix_host {

// The logger of the host's own messages.
const std::string& hostLoggerName();

// Installs the channel on the root logger and sets `level` (a Poco priority)
// on every logger, those that exist already included, and on the plugins'
// logger kvx::logName(). The lines go to `sink` when given (tests), to
// standard error otherwise.
void setupLogging(int level, LogFormat format = LogFormat::plain, Poco::AutoPtr<Poco::Channel> sink = {});

// One log line in the JSON format, without the newline:
//   {"time":"2026-01-01T12:00:00.000Z","level":"information","source":"kavix-host","message":"...",...}
// followed by the message's parameters (Poco::Message::set) that
// host_log.cpp lists (Poco 1.11 cannot enumerate them), status, code and
// duration_ms as numbers.
std::string jsonLogLine(const Poco::Message& message);

// A message that a flood could repeat thousands of times a second (a refused
// request, a full queue, a failing accept). The first of an episode is
// written at once; the rest are counted, and when the message has not come
// for `quiet` one line gives the count (a long episode gives it every
// `summaryEvery` too). One object per place in the code, usually a static;
// any thread.
class RepeatedLog {
public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedLog(std::string what, Poco::Message::Priority priority = Poco::Message::PRIO_WARNING,
                       std::chrono::milliseconds quiet = std::chrono::seconds(2),
                       std::chrono::milliseconds summaryEvery = std::chrono::seconds(60));
  ~RepeatedLog();
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  // Writes `text` to the host's logger when it opens an episode; counts it otherwise.
  void write(const std::string& text);
  // Ends the episode when it has been quiet long enough, writing its count.
  void tick(Clock::time_point now);

private:
  void summary(std::size_t count, Clock::duration spell);

  const std::string what_; // names the message in the count's line
  const Poco::Message::Priority priority_;
  const Clock::duration quiet_;
  const Clock::duration summaryEvery_;
  std::mutex mutex_; // guards the episode below; never held while logging
  bool open_ = false;
  std::size_t repeated_ = 0; // since the episode's first line or last count
  Clock::time_point last_{};
  Clock::time_point counted_{}; // the episode's first line or last count
};

// Ends the quiet episodes of every RepeatedLog (the HTTP loops call it a few
// times a second); `all` ends every open one, at shutdown.
void tickRepeatedLogs(bool all = false);

} // namespace kavix_host
