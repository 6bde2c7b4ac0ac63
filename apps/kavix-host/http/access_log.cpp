// The access log line and the metrics of one answered HTTP request.
#include "http/access_log.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/String.h>

#include "Metrics.h"
#include "host_log.h"
#include "reply_code.h"

namespace kavix_host {

namespace {

// Turns one finished HTTP request into a duration sample, a request count and an information-level
// log line. recordReply picks the status to report from the delivery outcome and passes on to
// recordRequest, which updates the calling thread's RouteMetrics before it logs. codeLabel and
// contentTypeOf work out the code label from a reply's head and body.
Poco::Logger& log() {
  static Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  return logger;
}

// Series of one route, looked up once per thread: the registry's lookup
// takes its lock.
class RouteMetrics {
public:
  void record(const std::string& route, int status, const std::string& code, double seconds) {
    Entry& entry = entries_[route];
    // operator[] has just made an empty entry for a new route, so a null pointer here means its
    // histogram is still to be looked up.
    if (!entry.duration) {
      entry.duration = &kvx::metrics::registry().histogram(
          "kavix_http_request_duration_seconds", "HTTP request duration, from the complete request to its reply",
          {{"route", route}});
    }
    entry.duration->observe(seconds);
    // A linear scan over the status and code pairs this thread has seen for the route; a new pair
    // falls through to the registry.
    for (auto& counter : entry.counters) {
      if (counter.status == status && counter.code == code) {
        counter.counter->inc();
        return;
      }
    }
    auto& counter =
        kvx::metrics::registry().counter("kavix_http_requests_total", "HTTP requests answered",
                                         {{"route", route}, {"status", std::to_string(status)}, {"code", code}});
    // The address is kept for the life of the thread, so the registry must not move or drop a
    // counter.
    entry.counters.push_back({status, code, &counter});
    counter.inc();
  }

private:
  struct Counter {
    int status;
    std::string code;
    kvx::metrics::Counter* counter;
  };
  struct Entry {
    kvx::metrics::Histogram* duration = nullptr;
    std::vector<Counter> counters;
  };
  std::unordered_map<std::string, Entry> entries_;
};

} // namespace

std::string codeLabel(const std::string& contentType, const std::string& body) {
  // Only the prefix is compared, so a charset after the media type does not matter.
  if (contentType.compare(0, jsonType.size(), jsonType) != 0) return "none";
  const std::size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || body[i] != '{') return "none";
  return replyCodeLabel(body);
}

std::string contentTypeOf(const ReplyHead& head) {
  for (const auto& field : head.fields) {
    if (Poco::icompare(field.first, "Content-Type") == 0) return field.second;
  }
  return "";
}

void recordReply(const AccessRecord& record, bool delivered) {
  if (record.route.empty()) return; // none: an interim reply
  if (delivered) {
    recordRequest(record.route, record.method, record.path, record.status, record.code, record.start);
    return;
  }
  // The reply's own code is dropped too, as the client never got it.
  recordRequest(record.route, record.method, record.path, 0, "none", record.start);
}

void recordRequest(const std::string& route, const std::string& method, const std::string& path, int status,
                   const std::string& code, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  thread_local RouteMetrics metrics;
  // Comes before the level check, so requests are counted even when their log lines are off.
  metrics.record(route, status, code, seconds);
  Poco::Logger& logger = log();
  if (!logger.information()) return;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds * 1000.0);
  // A 250-byte path is shown as 200 bytes and three dots.
  const std::string shownPath = path.size() > 200 ? path.substr(0, 200) + "..." : path;
  const std::string statusText = std::to_string(status);
  // status 0: the reply was built but the client was gone before it was out
  Poco::Message message(logger.name(),
                        method + " " + shownPath + " " + statusText + " code=" + code + " " + duration + " ms" +
                            (status == 0 ? " (not delivered: the connection closed first)" : ""),
                        Poco::Message::PRIO_INFORMATION);
  // The names must match logFields in host_log.cpp, or the JSON line omits them. There a code of
  // -1 is written as a number, but "none" as a string.
  message.set("method", method);
  message.set("path", shownPath);
  message.set("status", statusText);
  message.set("code", code);
  message.set("duration_ms", duration);
  logger.log(message);
}

} // namespace kavix_host
