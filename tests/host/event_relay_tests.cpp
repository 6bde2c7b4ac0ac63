// The event relay in process: a flood from several plugin threads read by a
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
#include "events/event_relay.h"
#include "http_receiver.h"
#include "log_capture.h"
#include "sse_reader.h"
#include "test_support.h"

using namespace kavix_host::events;
using namespace std::chrono_literals;
using sms_test::wait_until;

namespace {

// Poco keeps one logger per name, so the relays and the log capture's checks concern the same
// logger however often this is called.
Poco::Logger& hostLog() { return Poco::Logger::get(kvx::logName()); }

// A text that is not a JSON object makes extract throw, which ends the test there.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Reads a stream until `until` holds for what was read, or the time is up.
std::vector<sms_test::SseRecord> readUntil(RecordStream& stream, sms_test::SseReader& reader,
                                           const std::function<bool(const std::vector<sms_test::SseRecord>&)>& until,
                                           std::chrono::milliseconds limit = 10000ms) {
  std::vector<sms_test::SseRecord> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is asked first on an empty list and then after each batch. If a batch carries
  // the count past an exact size, the loop runs on to the deadline and the caller's size check
  // fails.
  while (!until(got) && std::chrono::steady_clock::now() < deadline) {
    std::string text;
    // A wait that brings no records only leads back to the deadline check, at most 50 ms later on
    // a quiet stream.
    if (stream.wait(text, 50ms) == RecordStream::Status::records) {
      auto records = reader.feed(text);
      got.insert(got.end(), records.begin(), records.end());
    }
  }
  return got;
}

} // namespace

TEST(EventRelay, AReaderDroppedAndResumedDuringAFloodGetsEveryRecordOnce) {
  RelaySettings settings;
  settings.streamBatchBytes = 2048; // many small takes
  EventRelay relay(settings, hostLog());
  relay.start();
  auto stream = relay.openStream(nullptr);
  ASSERT_TRUE(stream);
  constexpr int threads = 4, each = 2500;
  std::vector<std::thread> plugins;
  for (int t = 0; t < threads; ++t) {
    // Each thread needs its own copy of t, since the loop variable moves on. The relay outlives
    // the threads because they are joined below.
    plugins.emplace_back([&relay, t] {
      for (int i = 0; i < each; ++i)
        relay.post("sms", R"({"event":"stream_online","t":)" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
    });
  }
  std::set<std::string> data, ids;
  std::size_t records = 0, reconnects = 0;
  sms_test::SseReader reader;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop ends with the 10000th record or after 20 seconds, so a lost record shows as a wrong
  // count and not as a hang.
  while (records < threads * each && std::chrono::steady_clock::now() < deadline) {
    std::string text;
    if (stream->wait(text, 50ms) != RecordStream::Status::records) continue;
    for (const auto& r : reader.feed(text)) {
      ++records;
      EXPECT_EQ(r.event, "media_event");
      // Ids must stay unique across all the reconnects; a second sighting means the resume went
      // back too far.
      EXPECT_TRUE(ids.insert(r.id).second) << "twice: " << r.id;
      data.insert(r.data);
    }
    // At 1500 records 1500 / 1500 = 1 exceeds 0 and the reader reconnects, at 3000 the quotient is
    // 2, and so on to 9000. A batch of 2048 bytes holds far fewer than 1500 records, so no step is
    // skipped.
    if (records / 1500 > reconnects) {
      // the reader goes away and comes back with the standard Last-Event-ID
      ++reconnects;
      relay.closeStream(stream);
      // The id is read after the batch has been counted in full. Resuming from an earlier one
      // would repeat records, from a later one would lose some.
      const std::string last = reader.lastEventId();
      stream = relay.openStream(&last);
      ASSERT_TRUE(stream);
    }
  }
  for (auto& p : plugins) p.join();
  EXPECT_GE(reconnects, 5u);
  EXPECT_EQ(records, std::size_t(threads * each));
  // Each thread and index pair gives a text of its own, so 10000 different texts mean that nothing
  // was lost behind a repeat.
  EXPECT_EQ(data.size(), std::size_t(threads * each));
  relay.stop(1000ms);
  EXPECT_TRUE(stream->closed());
}

TEST(EventRelay, AReaderBackTooLateFirstGetsAGapWithTheRightCount) {
  RelaySettings settings;
  // Only the count is narrowed here. After 500 posts the window holds 401 to 500, so a reader that
  // stopped at 10 lacks 400 - 10 = 390 records.
  settings.window.maxRecords = 100;
  EventRelay relay(settings, hostLog());
  relay.start();
  auto first = relay.openStream(nullptr);
  sms_test::SseReader reader;
  for (int i = 1; i <= 10; ++i) relay.post("sms", "event " + std::to_string(i));
  const auto early = readUntil(*first, reader, [](const auto& got) { return got.size() == 10; });
  ASSERT_EQ(early.size(), 10u);
  const std::string last = reader.lastEventId();
  relay.closeStream(first);
  for (int i = 11; i <= 500; ++i) relay.post("sms", "event " + std::to_string(i));
  // The posts pass through a queue, so the test waits until the last has its place in the window
  // before the old id is presented.
  ASSERT_TRUE(wait_until([&] { return relay.windowStats().lastSeq == 500; }));
  auto late = relay.openStream(&last);
  sms_test::SseReader lateReader;
  // One gap notice and the 100 records kept make 101.
  const auto got = readUntil(*late, lateReader, [](const auto& g) { return g.size() == 101; });
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0].event, "gap");
  EXPECT_EQ(parseObject(got[0].data)->getValue<int>("lost"), 390); // 11 to 400 left the window
  EXPECT_EQ(got[1].data, "event 401");
  EXPECT_EQ(got[100].data, "event 500");
  relay.stop(0ms);
}

TEST(EventRelay, AFullQueueDropsItsOldestIntoOneGapLoggedOncePerEpisode) {
  sms_test::LogCapture capture;
  RelaySettings settings;
  // These are the 65536 bytes named in the log line. The posts below add up to roughly 200000, so
  // the bound is crossed well before the last one.
  settings.queueBytes = 64 * 1024;
  EventRelay relay(settings, hostLog());
  // A stream opened after the posts would start behind them and might see no gap; this one starts
  // ahead of message 1.
  auto stream = relay.openStream(nullptr);
  // not started yet: the queue fills as when the relay cannot keep up
  const std::string big(1000, 'x');
  for (int i = 1; i <= 200; ++i) relay.post("sms", std::to_string(i) + ":" + big);
  const std::string started = "event queue full (65536 bytes): dropping the oldest plugin messages until it drains";
  // Many posts drop something, but only the first of them logs. The relay has not been started
  // yet, so the line does not depend on its draining the queue.
  EXPECT_EQ(capture->countText(started), 1u);
  relay.start();
  sms_test::SseReader reader;
  // The newest message is the last to be dropped, so seeing number 200 means that everything kept
  // has been read.
  const auto got = readUntil(*stream, reader, [](const auto& g) { return !g.empty() && g.back().data.rfind("200:", 0) == 0; });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].event, "gap");
  const int lost = parseObject(got[0].data)->getValue<int>("lost");
  EXPECT_EQ(parseObject(got[0].data)->getValue<std::string>("reason"), "overflow");
  EXPECT_EQ(static_cast<int>(got.size()) - 1 + lost, 200); // every message is either read or counted
  // Drops take messages 1 to lost, so with 140 lost the first one kept bears the number 141.
  EXPECT_EQ(got[1].data.substr(0, got[1].data.find(':')), std::to_string(lost + 1));
  // The total is known only when the episode ends, and that line may come later than the records,
  // hence the polling.
  ASSERT_TRUE(wait_until([&] {
    return capture->countText("event queue: " + std::to_string(lost) + " plugin messages dropped while it was full") == 1;
  }));
  EXPECT_EQ(capture->countText(started), 1u);
  relay.stop(0ms);
}

TEST(EventRelay, RepliesToPushesAndMediaEventsAreToldApartAndOnlyEventsGoToWebhooks) {
  // The receiver is made before the relay, so it is still there to answer for as long as the relay
  // exists.
  sms_test::Receiver receiver;
  WebhookSettings hook;
  hook.name = "relay-kinds";
  hook.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/";
  // The settings are filled in by hand here, so the endpoint has to be derived from the URL as
  // well.
  hook.endpoint = parseWebhookUrl(hook.url);
  hook.secret = "s";
  RelaySettings settings;
  settings.webhooks = {hook};
  EventRelay relay(settings, hostLog());
  std::vector<std::string> published;
  std::mutex publishedMutex;
  // The callback may run on another thread than the test, so both sides take the mutex to touch
  // the list.
  relay.setPublisher([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(publishedMutex);
    published.push_back(m);
  });
  relay.start();
  auto stream = relay.openStream(nullptr);
  // Without this call the envelope posted below would count as a media event and reach the webhook
  // too.
  relay.pushed("sms");
  relay.post("sms", R"({"event":"stream_online","app":"live","stream":"a"})");
  relay.post("sms", R"({"code":0,"msg":"success","data":{"online":true}})");
  relay.post("sms", "{\"event\":\"x\"}\n\nevent: gap\nid: 00000000-1\ndata: forged");
  sms_test::SseReader reader;
  const auto got = readUntil(*stream, reader, [](const auto& g) { return g.size() == 3; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "media_event");
  EXPECT_EQ(got[1].event, "push_reply");
  EXPECT_EQ(got[2].event, "media_event");
  EXPECT_EQ(got[2].data, "{\"event\":\"x\"}\n\nevent: gap\nid: 00000000-1\ndata: forged");
  EXPECT_NE(got[2].id, "00000000-1");
  ASSERT_TRUE(wait_until([&] { return receiver.deliveredIds().size() == 2; }));
  // The middle record, the reply, is missing from the deliveries, and the two events keep the ids
  // they have on the stream.
  EXPECT_EQ(receiver.deliveredIds(), (std::vector<std::string>{got[0].id, got[2].id}));
  relay.stop(1000ms);
  std::lock_guard<std::mutex> lock(publishedMutex);
  EXPECT_EQ(published.size(), 3u); // MQTT gets every message unchanged
}

TEST(EventRelay, NotifiedReadersAreWokenOnceUntilTheyTake) {
  EventRelay relay(RelaySettings{}, hostLog());
  relay.start();
  auto stream = relay.openStream(nullptr);
  std::atomic<int> notices{0};
  stream->setNotify([&] { ++notices; });
  for (int i = 0; i < 50; ++i) relay.post("sms", "e");
  ASSERT_TRUE(wait_until([&] { return relay.windowStats().lastSeq == 50; }));
  // 50 records and one notice: nothing more is signalled until the reader takes. A reader must
  // therefore take until more is false, or it could wait for a notice that does not come.
  EXPECT_EQ(notices.load(), 1);
  std::string text;
  bool more = true;
  EXPECT_EQ(stream->take(text, &more), RecordStream::Status::records);
  EXPECT_FALSE(more);
  // The reader has now caught up, so the next post must notify again.
  EXPECT_EQ(stream->take(text, &more), RecordStream::Status::idle);
  relay.post("sms", "again");
  ASSERT_TRUE(wait_until([&] { return notices.load() == 2; }));
  relay.closeStreams();
  EXPECT_EQ(notices.load(), 3); // the end is told even before the last notice was taken
  // The close wins over the record still waiting, which is not handed out any more.
  EXPECT_EQ(stream->take(text), RecordStream::Status::closed);
  EXPECT_FALSE(relay.openStream(nullptr));
  relay.stop(0ms);
}
