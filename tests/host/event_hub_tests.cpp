// The event hub in process: a flood from several plugin threads read by a
// reader that drops and resumes (every record exactly once), one that comes
// back too late (a gap with the count), a full queue (a gap in place of the
// dropped, logged once), kinds told apart, and webhooks fed media events only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "KavixCommon.h"
#include "events/event_hub.h"
#include "http_receiver.h"
#include "log_capture.h"
#include "sse_reader.h"
#include "test_support.h"

using namespace kavix_host::events;
using namespace std::chrono_literals;
using sms_test::wait_until;

namespace {

Poco::Logger& hostLog() { return Poco::Logger::get(kvx::logName()); }

// The parser is made afresh for each text. extract throws when the top level is not a JSON object,
// so a malformed notice fails the test at once instead of giving a null pointer.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Reads a stream until `until` holds for what was read, or the time is up.
std::vector<sms_test::SseRecord> readUntil(EventStream& stream, sms_test::SseReader& reader,
                                           const std::function<bool(const std::vector<sms_test::SseRecord>&)>& until,
                                           std::chrono::milliseconds limit = 10000ms) {
  std::vector<sms_test::SseRecord> got;
  // The limit covers the whole read, not each wait. When it runs out, what was read so far is
  // returned without a failure, so callers must check the size themselves.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested between batches, not between records. One that asks for an exact size
  // is missed if a batch jumps past it, and reading then goes on until the limit.
  while (!until(got) && std::chrono::steady_clock::now() < deadline) {
    std::string text;
    // Short waits bring the loop back to the clock even when nothing is posted.
    if (stream.wait(text, 50ms) == EventStream::Status::records) {
      auto records = reader.feed(text);
      got.insert(got.end(), records.begin(), records.end());
    }
  }
  return got;
}

} // namespace

TEST(EventHub, AReaderDroppedAndResumedDuringAFloodGetsEveryRecordOnce) {
  HubSettings settings;
  settings.streamBatchBytes = 2048; // many small takes
  EventHub hub(settings, hostLog());
  hub.start();
  auto stream = hub.openStream(nullptr);
  ASSERT_TRUE(stream);
  // 4 x 2500 makes 10000 records. Both are constant expressions, so the lambda can read each
  // without capturing it.
  constexpr int threads = 4, each = 2500;
  std::vector<std::thread> plugins;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the thread runs. The hub can be taken by
    // reference since the threads are joined before it goes out of scope.
    plugins.emplace_back([&hub, t] {
      for (int i = 0; i < each; ++i)
        hub.post("sms", R"({"event":"stream_online","t":)" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
    });
  }
  std::set<std::string> data, ids;
  std::size_t records = 0, reconnects = 0;
  sms_test::SseReader reader;
  // Without this bound a single lost record would leave the loop waiting for ever; with it the
  // counts below fail instead.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (records < threads * each && std::chrono::steady_clock::now() < deadline) {
    std::string text;
    if (stream->wait(text, 50ms) != EventStream::Status::records) continue;
    for (const auto& r : reader.feed(text)) {
      ++records;
      EXPECT_EQ(r.event, "media_event");
      // insert reports false for an id already seen, which is how a record sent again after a
      // resume would show.
      EXPECT_TRUE(ids.insert(r.id).second) << "twice: " << r.id;
      data.insert(r.data);
    }
    // Integer division makes this true once for each 1500 records: at 1500 the quotient 1 exceeds
    // 0, at 3000 the quotient 2 exceeds 1. Up to 10000 that gives six reconnects, of which the
    // test asks for five.
    if (records / 1500 > reconnects) {
      // the reader goes away and comes back with the standard Last-Event-ID
      ++reconnects;
      // The stream is dropped only after the whole batch was fed to the reader, so its last id is
      // that of the last record counted. What is posted before the reopening must come from the
      // replay window.
      hub.closeStream(stream);
      const std::string last = reader.lastEventId();
      stream = hub.openStream(&last);
      ASSERT_TRUE(stream);
    }
  }
  for (auto& p : plugins) p.join();
  EXPECT_GE(reconnects, 5u);
  EXPECT_EQ(records, std::size_t(threads * each));
  // The t and i in each message make every text different. The record count alone could be met by
  // one loss and one repeat; the count of distinct texts could not.
  EXPECT_EQ(data.size(), std::size_t(threads * each));
  hub.stop(1000ms);
  EXPECT_TRUE(stream->closed());
}

TEST(EventHub, AReaderBackTooLateFirstGetsAGapWithTheRightCount) {
  HubSettings settings;
  // Of 500 records the window keeps 401 to 500. A reader that saw 10 has missed 11 to 400, which
  // is 390, and gets one gap and 100 records, 101 in all.
  settings.window.maxRecords = 100;
  EventHub hub(settings, hostLog());
  hub.start();
  auto first = hub.openStream(nullptr);
  sms_test::SseReader reader;
  for (int i = 1; i <= 10; ++i) hub.post("sms", "event " + std::to_string(i));
  const auto early = readUntil(*first, reader, [](const auto& got) { return got.size() == 10; });
  ASSERT_EQ(early.size(), 10u);
  const std::string last = reader.lastEventId();
  hub.closeStream(first);
  for (int i = 11; i <= 500; ++i) hub.post("sms", "event " + std::to_string(i));
  // Posting only queues a message. The late stream must not be opened before all 500 are in the
  // window, or the gap would cover fewer records.
  ASSERT_TRUE(wait_until([&] { return hub.windowStats().lastSeq == 500; }));
  auto late = hub.openStream(&last);
  sms_test::SseReader lateReader;
  const auto got = readUntil(*late, lateReader, [](const auto& g) { return g.size() == 101; });
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0].event, "gap");
  EXPECT_EQ(parseObject(got[0].data)->getValue<int>("lost"), 390); // 11 to 400 left the window
  EXPECT_EQ(got[1].data, "event 401");
  EXPECT_EQ(got[100].data, "event 500");
  hub.stop(0ms);
}

TEST(EventHub, AFullQueueDropsItsOldestIntoOneGapLoggedOncePerEpisode) {
  sms_test::LogCapture capture;
  HubSettings settings;
  // 200 messages of a little over 1000 bytes come to about three times this bound, so most of them
  // must be dropped.
  settings.queueBytes = 64 * 1024;
  EventHub hub(settings, hostLog());
  // Opened before the first post, so the stream's position lies ahead of everything and the
  // dropped messages count as lost to it.
  auto stream = hub.openStream(nullptr);
  // not started yet: the queue fills as when the hub cannot keep up
  const std::string big(1000, 'x');
  for (int i = 1; i <= 200; ++i) hub.post("sms", std::to_string(i) + ":" + big);
  const std::string started = "event queue full (65536 bytes): dropping the oldest plugin messages until it drains";
  EXPECT_EQ(capture->countText(started), 1u);
  hub.start();
  sms_test::SseReader reader;
  // Dropping takes the oldest first, so message 200 survives and marks the end. rfind with
  // position 0 tests for a prefix.
  const auto got =
      readUntil(*stream, reader, [](const auto& g) { return !g.empty() && g.back().data.rfind("200:", 0) == 0; });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].event, "gap");
  const int lost = parseObject(got[0].data)->getValue<int>("lost");
  EXPECT_EQ(parseObject(got[0].data)->getValue<std::string>("reason"), "overflow");
  // The gap itself is one of the records read. With 140 dropped, 61 records arrive and 61 - 1 +
  // 140 gives 200; a second gap would break the sum.
  EXPECT_EQ(static_cast<int>(got.size()) - 1 + lost, 200); // every message is either read or counted
  EXPECT_EQ(got[1].data.substr(0, got[1].data.find(':')), std::to_string(lost + 1));
  // ids count messages: the notice stands for the dropped ones, the first kept follows it
  EXPECT_EQ(got[1].id.substr(got[1].id.find('-') + 1), std::to_string(lost + 1));
  // The closing line may be logged after the last record could already be read, so it is polled
  // for.
  ASSERT_TRUE(wait_until([&] {
    return capture->countText("event queue: " + std::to_string(lost) + " plugin messages dropped while it was full") ==
           1;
  }));
  EXPECT_EQ(capture->countText(started), 1u);
  hub.stop(0ms);
}

TEST(EventHub, RepliesToPushesAndMediaEventsAreToldApartAndOnlyEventsGoToWebhooks) {
  sms_test::Receiver receiver;
  WebhookSettings hook;
  hook.name = "hub-kinds";
  hook.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/";
  hook.endpoint = parseWebhookUrl(hook.url);
  hook.secret = "s";
  HubSettings settings;
  settings.webhooks = {hook};
  EventHub hub(settings, hostLog());
  std::vector<std::string> published;
  std::mutex publishedMutex;
  hub.setPublisher([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(publishedMutex);
    published.push_back(m);
  });
  hub.start();
  auto stream = hub.openStream(nullptr);
  // One push is now unanswered, which lets one message shaped like a reply count as its answer.
  // The event posted first does not use it up.
  hub.pushed("sms");
  hub.post("sms", R"({"event":"stream_online","app":"live","stream":"a"})");
  hub.post("sms", R"({"code":0,"msg":"success","data":{"online":true}})");
  // This starts like JSON but is not JSON as a whole, and its line breaks imitate the end of a
  // record. It must arrive as the data of one media event.
  hub.post("sms", "{\"event\":\"x\"}\n\nevent: gap\nid: 00000000-1\ndata: forged");
  sms_test::SseReader reader;
  const auto got = readUntil(*stream, reader, [](const auto& g) { return g.size() == 3; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "media_event");
  EXPECT_EQ(got[1].event, "push_reply");
  EXPECT_EQ(got[2].event, "media_event");
  EXPECT_EQ(got[2].data, "{\"event\":\"x\"}\n\nevent: gap\nid: 00000000-1\ndata: forged");
  EXPECT_NE(got[2].id, "00000000-1");
  ASSERT_TRUE(wait_until([&] { return receiver.deliveredIds().size() == 2; }));
  // Webhooks carry the same ids as the stream, and the reply's id is absent.
  EXPECT_EQ(receiver.deliveredIds(), (std::vector<std::string>{got[0].id, got[2].id}));
  hub.stop(1000ms);
  std::lock_guard<std::mutex> lock(publishedMutex);
  EXPECT_EQ(published.size(), 3u); // MQTT gets every message unchanged
}

TEST(EventHub, NotifiedReadersAreWokenOnceUntilTheyTake) {
  EventHub hub(HubSettings{}, hostLog());
  hub.start();
  auto stream = hub.openStream(nullptr);
  std::atomic<int> notices{0};
  stream->setNotify([&] { ++notices; });
  for (int i = 0; i < 50; ++i) hub.post("sms", "e");
  // The notices are counted only once all 50 records are in, since one notice would prove nothing
  // while posts were still queued.
  ASSERT_TRUE(wait_until([&] { return hub.windowStats().lastSeq == 50; }));
  EXPECT_EQ(notices.load(), 1);
  std::string text;
  bool more = true;
  EXPECT_EQ(stream->take(text, &more), EventStream::Status::records);
  EXPECT_FALSE(more);
  EXPECT_EQ(stream->take(text, &more), EventStream::Status::idle);
  hub.post("sms", "again");
  ASSERT_TRUE(wait_until([&] { return notices.load() == 2; }));
  hub.closeStreams();
  EXPECT_EQ(notices.load(), 3); // the end is told even before the last notice was taken
  // The record "again" was never taken, yet the closed stream reports its end rather than handing
  // it out.
  EXPECT_EQ(stream->take(text), EventStream::Status::closed);
  EXPECT_FALSE(hub.openStream(nullptr));
  hub.stop(0ms);
}

TEST(EventHub, ARecordLargerThanATakeIsWrittenInPiecesOfTheBatchSize) {
  HubSettings settings;
  settings.streamBatchBytes = 64 * 1024;
  EventHub hub(settings, hostLog());
  hub.start();
  auto stream = hub.openStream(nullptr);
  const std::string big(1 << 20, 'b');
  hub.post("sms", "small");
  hub.post("sms", big);
  hub.post("sms", "after");
  ASSERT_TRUE(wait_until([&] { return hub.windowStats().lastSeq == 3; }));
  sms_test::SseReader reader;
  std::vector<sms_test::SseRecord> got;
  std::size_t takes = 0;
  // All three records are in the window before the loop, so every take must yield text until more
  // turns false.
  for (bool more = true; more;) {
    std::string text;
    ASSERT_EQ(stream->take(text, &more), EventStream::Status::records);
    EXPECT_LE(text.size(), settings.streamBatchBytes);
    ++takes;
    for (auto& r : reader.feed(text)) got.push_back(r);
  }
  // The large record alone is 1048576 bytes, and 1048576 / 65536 is 16 takes. The reader lives
  // outside the loop because it has to join the pieces.
  EXPECT_GE(takes, 16u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "small");
  EXPECT_EQ(got[1].data, big);
  EXPECT_EQ(got[2].data, "after");
  hub.stop(0ms);
}
