// Events that are never silently lost, with real processes (emulator, host
// with the plugin): a reader dropped and reconnected in the middle of a
// flood gets every id exactly once, one that comes back too late gets a gap
// with the right count, and a webhook receiver gets the media events signed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "fake_media_service.h"
#include "http_receiver.h"
#include "probes.h"
#include "raw_http.h"
#include "sse_reader.h"
#include "stack.h"
#include "test_support.h"

using namespace e2e;
using sms_test::SseRecord;
using sms_test::wait_until;

namespace {

// One connection to GET /host/messages (HTTP/1.0: the stream's bytes as
// they are, without chunks), read on its own thread; it ends when `keep`
// says so (the reader goes away) or the host closes it.
class StreamReader {
public:
  StreamReader(std::uint16_t port, const std::string& secret, const std::string& lastEventId,
               std::function<bool(const SseRecord&)> keep = {})
      : fd_(e2e::connectLoopback(port)), keep_(std::move(keep)) {
    std::string request = "GET /host/messages HTTP/1.0\r\nX-Api-Secret: " + secret + "\r\n";
    if (!lastEventId.empty()) request += "Last-Event-ID: " + lastEventId + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    thread_ = std::thread([this] { run(); });
    wait_until([this] { return registered_.load() || ended_.load(); });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<SseRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }
  bool ended() const { return ended_; }

private:
  void run() {
    std::string head;
    bool inBody = false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::string bytes(buffer, static_cast<std::size_t>(n));
      if (!inBody) {
        head += bytes;
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) break;
        bytes = head.substr(end + 4);
        inBody = true;
      }
      if (!registered_ && bytes.find(": connected") != std::string::npos) registered_ = true;
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& r : reader_.feed(bytes)) {
          if (stop) break; // the reader is gone: what follows was not read
          records_.push_back(r);
          if (keep_ && !keep_(r)) stop = true;
        }
      }
      if (stop) break;
    }
    ended_ = true;
    ::shutdown(fd_, SHUT_RDWR); // the reader goes: the host sees the connection end
  }

  int fd_;
  std::function<bool(const SseRecord&)> keep_;
  mutable std::mutex mutex_;
  sms_test::SseReader reader_;
  std::vector<SseRecord> records_;
  std::atomic<bool> registered_{false}, ended_{false};
  std::thread thread_;
};

std::uint64_t seqOf(const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); }

class EventStreamSystem : public ::testing::Test {
protected:
  void start(const std::string& eventsJson) {
    stack.startEmulator({"--preload", "live/s0,live/s1,live/s2,live/s3"});
    Stack::HostOptions options;
    options.mqtt = false;
    options.logLevel = "warning"; // a line per event would only slow the flood
    options.configJson = R"({"events":)" + eventsJson + "}";
    stack.startHost(options);
  }
  // `calls` toggles of recording per stream, from one thread per stream:
  // each call makes one media event.
  void flood(int calls) {
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
      threads.emplace_back([this, s, calls] {
        const std::string stream = "s" + std::to_string(s);
        for (int i = 0; i < calls; ++i) {
          const std::string op = i % 2 ? "stopRecord" : "startRecord";
          const auto reply =
              httpGet(stack.httpPort(), "/index/api/sms/" + op + "?" +
                                            query({{"secret", stack.secret()}, {"app", "live"}, {"stream", stream}}));
          EXPECT_NE(reply.body.find("\"code\":0"), std::string::npos) << reply.body;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // A clean exit: under a sanitizer, a report ends the host with another status.
  void TearDown() override {
    const int status = stack.stopHost();
    EXPECT_EQ(status, 0) << stack.logs();
    EXPECT_EQ(stack.logs().find("Sanitizer"), std::string::npos) << stack.logs();
  }
  Stack stack;
};

} // namespace

TEST_F(EventStreamSystem, AReaderDroppedAndReconnectedInAFloodGetsEveryIdOnceAndWebhooksGetThemSigned) {
  sms_test::Receiver receiver;
  start(
      R"({"webhooks":[{"url":"http://127.0.0.1:)" + std::to_string(receiver.port()) +
      R"(/in","secret":"system-secret","name":"system","events":["record_started"],"retry_min_ms":10,"retry_max_ms":200}]})");
  constexpr int calls = 250, total = 4 * calls;
  StreamReader control(stack.httpPort(), stack.secret(), "");
  // the reader that goes away every 150 records and resumes with Last-Event-ID
  std::vector<std::unique_ptr<StreamReader>> sessions;
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    flood(calls);
    flooding = false;
  });
  std::size_t seen = 0;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen < total && std::chrono::steady_clock::now() < deadline) {
    sessions.push_back(std::make_unique<StreamReader>(stack.httpPort(), stack.secret(), last,
                                                      [n = 0](const SseRecord&) mutable { return ++n < 150; }));
    auto& s = *sessions.back();
    wait_until([&] { return s.ended() || (!flooding && s.count() + seen >= total); }, std::chrono::seconds(30));
    seen += s.count();
    if (s.count() > 0) last = s.records().back().id;
  }
  flooder.join();
  EXPECT_GE(sessions.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& s : sessions)
    for (const auto& r : s->records()) {
      EXPECT_EQ(r.event, "media_event") << r.data;
      ids.push_back(r.id);
    }
  ASSERT_EQ(ids.size(), std::size_t(total)) << stack.logs();
  // every id once, in order, without a hole: the same records the control reader got
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(seqOf(ids[i]), seqOf(ids[i - 1]) + 1) << ids[i];
  ASSERT_TRUE(wait_until([&] { return control.count() == std::size_t(total); }, std::chrono::seconds(20)));
  std::vector<std::string> controlIds;
  std::vector<std::string> started;
  for (const auto& r : control.records()) {
    controlIds.push_back(r.id);
    if (r.data.find("\"record_started\"") != std::string::npos) started.push_back(r.id);
  }
  EXPECT_EQ(ids, controlIds);

  // the webhook got the record_started events, in order, each signed
  ASSERT_EQ(started.size(), std::size_t(total / 2));
  ASSERT_TRUE(wait_until([&] { return receiver.deliveredIds().size() >= started.size(); }, std::chrono::seconds(30)));
  EXPECT_EQ(receiver.deliveredIds(), started);
  for (const auto& g : receiver.got()) {
    EXPECT_TRUE(sms_test::signatureHolds(g.headers.at("x-kavix-timestamp"), g.body, g.headers.at("x-kavix-signature"),
                                         "system-secret"));
    EXPECT_EQ(g.headers.at("x-kavix-event"), "record_started");
  }
  const auto metrics = httpGet(stack.httpPort(), "/metrics").body;
  EXPECT_NE(metrics.find("kavix_webhook_delivered_total{hook=\"system\"} " + std::to_string(total / 2)),
            std::string::npos)
      << metrics;
}

TEST_F(EventStreamSystem, AReaderBackTooLateGetsAGapWithTheRightCountAndHealthShowsAFailingHook) {
  const std::uint16_t down = sms_test::free_port();
  start(R"({"replay_bytes":65536,"webhooks":[{"url":"http://127.0.0.1:)" + std::to_string(down) +
        R"(/","secret":"x","name":"down"}]})");
  std::string last;
  {
    StreamReader early(stack.httpPort(), stack.secret(), "", [n = 0](const SseRecord&) mutable { return ++n < 10; });
    flood(10); // 40 events: the reader takes 10 and goes
    ASSERT_TRUE(wait_until([&] { return early.ended(); }));
    last = early.records().back().id;
  }
  flood(250); // 1,000 more: far past a window of 64 KiB
  StreamReader late(stack.httpPort(), stack.secret(), last);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = late.records();
        return !r.empty() && r.size() > 1 && seqOf(r.back().id) == seqOf(last) + 1030;
      },
      std::chrono::seconds(20)))
      << stack.logs();
  const auto records = late.records();
  ASSERT_EQ(records[0].event, "gap");
  const auto gap = parseObject(records[0].data);
  ASSERT_TRUE(gap) << records[0].data;
  const auto lost = gap->getValue<std::uint64_t>("lost");
  EXPECT_GT(lost, 500u);
  // the records after the gap start right behind the hole and run to the end
  EXPECT_EQ(seqOf(records[1].id), seqOf(last) + lost + 1);
  EXPECT_EQ(lost + records.size() - 1, 1030u);
  EXPECT_EQ(gap->getValue<std::string>("reason"), "expired");

  const auto health = parseObject(httpGet(stack.httpPort(), "/host/health").body);
  ASSERT_TRUE(health);
  const auto hooks = health->getObject("webhooks");
  ASSERT_TRUE(hooks) << compact(*health);
  const auto list = hooks->getArray("hooks");
  ASSERT_TRUE(list && list->size() == 1) << compact(*health);
  EXPECT_EQ(list->getObject(0)->getValue<std::string>("name"), "down");
  EXPECT_EQ(list->getObject(0)->getValue<std::string>("last_error"), "connection refused");
  EXPECT_EQ(hooks->getArray("failing")->size(), 0u); // failing for less than a minute so far
}

namespace {

// Sanitizers multiply memory and time: the flood is smaller there, and its
// peak is reported but not bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The process's peak resident memory in MiB (VmHWM), 0 when unknown.
long peakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

} // namespace

TEST(EventFlood, LargeEventsStayWithinTheBoundsAndEachIsReadOrCountedInAGap) {
  sms_test::fake_media_service service;
  Stack stack;
  Stack::HostOptions options;
  options.mqtt = false;
  options.smsPortFlag = false;
  options.extra = {"--sms-port", std::to_string(service.port())};
  options.logLevel = "warning";
  options.configJson = R"({"events":{"queue_bytes":33554432,"replay_bytes":16777216}})";
  stack.startHost(options);
  ASSERT_TRUE(service.wait_for([](const sms_test::fake_media_service::seen& s) { return s.subscribers == 1; },
                               std::chrono::seconds(10)))
      << stack.logs();
  constexpr std::size_t events = sanitized ? 200 : 2000; // the issue's flood: 2,000 of 1 MiB
  std::atomic<std::uint64_t> media{0}, lost{0};
  StreamReader reader(stack.httpPort(), stack.secret(), "", [&](const SseRecord& r) {
    if (r.event == "gap") {
      const auto gap = parseObject(r.data);
      if (gap) lost += gap->getValue<std::uint64_t>("lost");
    } else {
      ++media;
    }
    return true;
  });
  // a second reader that never reads: it must cost no copy of what it misses
  const int idle = e2e::connectLoopback(stack.httpPort());
  const std::string request = "GET /host/messages HTTP/1.1\r\nHost: x\r\nX-Api-Secret: " + stack.secret() + "\r\n\r\n";
  ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  service.flood({std::size_t{1} << 20, 0, events});
  ASSERT_TRUE(service.wait_flood_done(std::chrono::seconds(120)))
      << service.counters().events << " of " << events << " events written over " << service.counters().accepted
      << " connection(s), " << service.counters().open << " open, " << media << " read, " << lost << " counted lost\n"
      << stack.logs();
  EXPECT_TRUE(wait_until([&] { return media + lost == events; }, std::chrono::seconds(120)))
      << media << " read, " << lost << " counted lost, of " << events;
  const long peak = peakMiB(stack.host().pid());
  std::cout << "host peak RSS " << peak << " MiB after " << events << " events of 1 MiB (" << media << " read, " << lost
            << " in gaps)\n";
  if (!sanitized) {
    EXPECT_LT(peak, 600) << "MiB"; // it was 3.5 GiB with per-reader copies and a queue of 10,000
  }
  ::close(idle);
  EXPECT_EQ(stack.stopHost(), 0) << stack.logs();
  EXPECT_EQ(stack.logs().find("Sanitizer"), std::string::npos) << stack.logs();
}
