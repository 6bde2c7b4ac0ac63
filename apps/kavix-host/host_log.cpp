// The host's log channel: plain text or one JSON object a line, on standard error.
#include "host_log.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <shared_mutex>
#include <vector>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Formatter.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/StreamChannel.h>

#include "KavixCommon.h"
#include "Metrics.h"

namespace kavix_host {

namespace {

// The message parameters a JSON line carries. Poco 1.11 has no way to list
// a message's parameters, so a new one is one more line here.
struct LogField {
  const char* name;
  bool number;
};
const LogField logFields[] = {
    {"method", false}, {"path", false},   {"status", true}, {"code", true},     {"duration_ms", true},
    {"topic", false},  {"plugin", false}, {"link", false},  {"address", false}, {"reason", false},
};

const char* levelName(Poco::Message::Priority priority) {
  switch (priority) {
  case Poco::Message::PRIO_FATAL:
    return "fatal";
  case Poco::Message::PRIO_CRITICAL:
    return "critical";
  case Poco::Message::PRIO_ERROR:
    return "error";
  case Poco::Message::PRIO_WARNING:
    return "warning";
  case Poco::Message::PRIO_NOTICE:
    return "notice";
  case Poco::Message::PRIO_INFORMATION:
    return "information";
  case Poco::Message::PRIO_DEBUG:
    return "debug";
  case Poco::Message::PRIO_TRACE:
    return "trace";
  }
  return "information";
}

// Length of the UTF-8 sequence at text[i], 0 when it is not a valid one.
std::size_t utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4;
  else
    return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  // no overlong forms, surrogates or code points above U+10FFFF
  if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;
  if (c == 0xed && byte(i + 1) > 0x9f) return 0;
  if (c == 0xf0 && byte(i + 1) < 0x90) return 0;
  if (c == 0xf4 && byte(i + 1) > 0x8f) return 0;
  return n;
}

// A JSON string; bytes that are no valid UTF-8 (a client's path, say) become
// U+FFFD, so that every line stays valid JSON.
void appendString(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = utf8Length(text, i); n > 0) {
      out.append(text, i, n);
      i += n;
      continue;
    } else {
      out += "\\ufffd";
    }
    ++i;
  }
  out += '"';
}

// A JSON number as RFC 8259 writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(const std::string& text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

void appendMember(std::string& out, const char* name, const std::string& value, bool number = false) {
  out += ',';
  appendString(out, name);
  out += ':';
  if (number && isJsonNumber(value)) {
    out += value;
  } else {
    appendString(out, value);
  }
}

// Counts every line by level (kavix_log_messages_total) before passing it on:
// a rate of warnings or errors is what an operator alerts on.
class CountingChannel : public Poco::Channel {
public:
  explicit CountingChannel(Poco::AutoPtr<Poco::Channel> next) : next_(std::move(next)) {
    for (int p = Poco::Message::PRIO_FATAL; p <= Poco::Message::PRIO_TRACE; ++p) {
      counters_[p - 1] =
          &kvx::metrics::registry().counter("kavix_log_messages_total", "Log lines written, by level.",
                                            {{"level", levelName(static_cast<Poco::Message::Priority>(p))}});
    }
  }
  void log(const Poco::Message& message) override {
    const int p = message.getPriority();
    if (p >= Poco::Message::PRIO_FATAL && p <= Poco::Message::PRIO_TRACE) counters_[p - 1]->inc();
    next_->log(message);
  }

private:
  Poco::AutoPtr<Poco::Channel> next_;
  kvx::metrics::Counter* counters_[Poco::Message::PRIO_TRACE] = {};
};

// The one channel every logger holds from the first setupLogging() on. A
// logger's own channel pointer is written without a lock that log() would
// take, so replacing it while another thread logs could free the channel in
// use; here only the inner channel changes (SIGHUP), and a line in flight
// keeps the one it started with.
class StableChannel : public Poco::Channel {
public:
  void log(const Poco::Message& message) override {
    Poco::AutoPtr<Poco::Channel> current;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      current = inner_;
    }
    if (current) current->log(message);
  }
  void replace(Poco::AutoPtr<Poco::Channel> next) {
    Poco::AutoPtr<Poco::Channel> old; // released after the lock, maybe here
    std::unique_lock<std::shared_mutex> lock(mutex_);
    old = std::move(inner_);
    inner_ = std::move(next);
  }

private:
  std::shared_mutex mutex_;
  Poco::AutoPtr<Poco::Channel> inner_;
};

// Kept to the end of the process: loggers of static objects may log late.
StableChannel& stableChannel() {
  static auto* channel = [] {
    auto* c = new StableChannel;
    c->duplicate(); // never released to zero
    return c;
  }();
  return *channel;
}

class JsonFormatter : public Poco::Formatter {
public:
  void format(const Poco::Message& message, std::string& text) override { text = jsonLogLine(message); }
};

} // namespace

const std::string& hostLoggerName() {
  static const std::string name = "kavix-host";
  return name;
}

std::string jsonLogLine(const Poco::Message& message) {
  std::string out = "{\"time\":";
  appendString(out, Poco::DateTimeFormatter::format(message.getTime(), "%Y-%m-%dT%H:%M:%S.%iZ"));
  appendMember(out, "level", levelName(message.getPriority()));
  appendMember(out, "source", message.getSource());
  appendMember(out, "message", message.getText());
  if (message.getSourceFile()) {
    appendMember(out, "file", message.getSourceFile());
    appendMember(out, "line", std::to_string(message.getSourceLine()), true);
  }
  for (const auto& field : logFields) {
    if (message.has(field.name)) appendMember(out, field.name, message.get(field.name), field.number);
  }
  out += '}';
  return out;
}

void setupLogging(int level, LogFormat format, Poco::AutoPtr<Poco::Channel> sink) {
  Poco::AutoPtr<Poco::Formatter> formatter;
  if (format == LogFormat::json) {
    formatter = new JsonFormatter;
  } else {
    formatter = new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %p %s: %t");
    formatter->setProperty("times", "local");
  }
  if (!sink) sink = new Poco::StreamChannel(std::cerr);
  StableChannel& stable = stableChannel();
  stable.replace(new CountingChannel(new Poco::FormattingChannel(formatter, sink)));
  // The same channel every time, so a logger that has it already keeps it
  // untouched. The root first: setChannel("") only reaches loggers that
  // exist already, and loggers made later copy the root's channel and level.
  Poco::AutoPtr<Poco::Channel> channel(&stable, true);
  Poco::Logger::root().setChannel(channel);
  Poco::Logger::setChannel("", channel);
  // A logger's level is a plain word that logging threads read: it is
  // written only where it changes.
  const auto setLevel = [level](Poco::Logger& logger) {
    if (logger.getLevel() != level) logger.setLevel(level);
  };
  setLevel(Poco::Logger::root());
  std::vector<std::string> names;
  Poco::Logger::names(names);
  for (const auto& name : names) setLevel(Poco::Logger::get(name));
  setLevel(Poco::Logger::get(kvx::logName()));
  setLevel(Poco::Logger::get(hostLoggerName()));
}

namespace {

// Every RepeatedLog alive, for the ticks. Left to the end of the process:
// static RepeatedLogs may be destroyed after a function-local registry.
struct RepeatedLogs {
  std::mutex mutex;
  std::vector<RepeatedLog*> all;
};
RepeatedLogs& repeatedLogs() {
  static auto* logs = new RepeatedLogs;
  return *logs;
}

} // namespace

RepeatedLog::RepeatedLog(std::string what, Poco::Message::Priority priority, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds summaryEvery)
    : what_(std::move(what)), priority_(priority), quiet_(quiet), summaryEvery_(summaryEvery) {
  auto& logs = repeatedLogs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  logs.all.push_back(this);
}

RepeatedLog::~RepeatedLog() {
  auto& logs = repeatedLogs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  logs.all.erase(std::remove(logs.all.begin(), logs.all.end(), this), logs.all.end());
}

void RepeatedLog::write(const std::string& text) {
  const auto now = Clock::now();
  std::size_t count = 0;
  Clock::duration spell{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = now;
    if (open_) {
      ++repeated_;
      if (now - counted_ < summaryEvery_) return;
      count = repeated_;
      spell = now - counted_;
      repeated_ = 0;
      counted_ = now;
    } else {
      open_ = true;
      repeated_ = 0;
      counted_ = now;
    }
  }
  if (count > 0) {
    summary(count, spell);
    return;
  }
  Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  if (logger.getLevel() >= priority_) logger.log(Poco::Message(logger.name(), text, priority_));
}

void RepeatedLog::tick(Clock::time_point now) {
  std::size_t count = 0;
  Clock::duration spell{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || now - last_ < quiet_) return;
    open_ = false;
    count = repeated_;
    spell = last_ - counted_;
    repeated_ = 0;
  }
  if (count > 0) summary(count, spell);
}

void RepeatedLog::summary(std::size_t count, Clock::duration spell) {
  Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  if (logger.getLevel() < priority_) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(spell).count());
  logger.log(Poco::Message(logger.name(), what_ + ": " + std::to_string(count) + " more times in " + seconds + " s",
                           priority_));
}

void tickRepeatedLogs(bool all) {
  auto& logs = repeatedLogs();
  std::unique_lock<std::mutex> lock(logs.mutex, std::defer_lock);
  if (all) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return; // another loop is ticking them
  }
  const auto now = all ? RepeatedLog::Clock::time_point::max() : RepeatedLog::Clock::now();
  for (RepeatedLog* log : logs.all) log->tick(now);
}

} // namespace kavix_host
