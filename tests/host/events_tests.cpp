// The event stream's pieces in process: framing that text cannot forge, ids,
// the replay window and its gap notices, the bounded queue, telling replies
// from media events, and reading the webhook settings.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/HMACEngine.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/SHA2Engine.h>

#include "events/bounded_queue.h"
#include "events/episode.h"
#include "events/event_record.h"
#include "events/replay_window.h"
#include "events/reply_matcher.h"
#include "events/webhook_dispatcher.h"
#include "events/webhook_settings.h"
#include "events/webhook_signing.h"
#include "sse_reader.h"

using namespace kavix_host::events;
using namespace std::chrono_literals;

namespace {

// Poco's SHA-256 in the shape HMACEngine wants
struct Sha256 : Poco::SHA2Engine {
  // HMACEngine reads these two names from its engine at compile time: SHA-256 works on blocks of
  // 64 bytes and gives a digest of 32.
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  // HMACEngine creates its engine without arguments, so the choice of SHA-256 has to be made here.
  Sha256() : Poco::SHA2Engine(SHA_256) {}
};

// Throws for text that is not JSON and for JSON that is not an object; the webhook body test
// relies on that.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

} // namespace

TEST(EventFraming, NoDataCanEndTheRecordOrAddAField) {
  // data a plugin or the service might send, and what a reader must see
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"event\":\"stream_online\"}", "{\"event\":\"stream_online\"}"},
      {"", ""},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"x\n\nevent: gap\nid: ffffffff-99\ndata: forged", "x\n\nevent: gap\nid: ffffffff-99\ndata: forged"},
      {"x\r\rid: 1\r", "x\n\nid: 1\n"},
      {"\n", "\n"},
      {" leading space", " leading space"},
      {": not a comment", ": not a comment"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  // A carriage return, a line feed and the pair of them each end a line in an event stream, so all
  // three come back as one line feed. That is why "a\r\nb" is seen as "a\nb", and why the three
  // returns in "x\r\rid: 1\r" are seen as three line feeds.
  for (const auto& [data, seen] : cases) {
    std::string wire;
    appendSseRecord(wire, "media_event", "0000abcd-7", data);
    sms_test::SseReader reader;
    const auto records = reader.feed(wire);
    // A second record would mean that a blank line inside the data had ended the first.
    ASSERT_EQ(records.size(), 1u) << wire;
    EXPECT_EQ(records[0].event, "media_event");
    // An id line inside the data must stay data. If it were taken as a field, the reader would
    // later resume from a forged place.
    EXPECT_EQ(records[0].id, "0000abcd-7");
    EXPECT_EQ(records[0].data, seen);
  }
}

TEST(EventFraming, IdsRoundTripAndForeignTextIsRefused) {
  // The sequence number is the largest that 64 bits can hold, so the round trip covers the upper
  // end of the range.
  const RecordId id{0x00c0ffee, 18446744073709551615ull};
  EXPECT_EQ(formatId(id), "00c0ffee-18446744073709551615");
  const auto back = parseId(formatId(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->run, id.run);
  EXPECT_EQ(back->seq, id.seq);
  // An id has one accepted spelling: eight lower-case hex digits, a hyphen and a decimal number.
  // Seven digits, capitals, a second hyphen and a trailing line feed are all refused, and so is
  // 18446744073709551616, one more than 64 bits can hold.
  for (const std::string bad : {"", "7", "00C0FFEE-1", "00c0ffee1", "00c0ffee-", "00c0ffee-1x", "0c0ffee-12",
                                "00c0ffee-18446744073709551616", "00c0ffee--1", "00c0ffee-1\n"})
    EXPECT_FALSE(parseId(bad)) << bad;
}

TEST(EventFraming, JsonStringsAreAlwaysValid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"q\"b\\", "q\"b\\"},
      {"\n\r\t\x01", "\n\r\t\x01"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // surrogate
  };
  // The expected text is what a JSON parser gives back, so the escaping may take any valid form.
  // Bytes that are not UTF-8 each become one replacement character, EF BF BD: the two overlong
  // bytes give two, the three surrogate bytes give three.
  for (const auto& [text, decoded] : cases) {
    std::string json = "{\"v\":";
    // The function adds the quotation marks itself; only the braces and the name are written here.
    appendJsonString(json, text);
    json += "}";
    EXPECT_EQ(parseObject(json)->getValue<std::string>("v"), decoded) << json;
  }
  EXPECT_TRUE(isUtf8("caf\xc3\xa9"));
  // A sequence that starts with F5 lies beyond U+10FFFF, the last code point.
  EXPECT_FALSE(isUtf8("\xf5\x80\x80\x80"));
}

namespace {

struct Read {
  // Gap notices are in this list too, as records of their own.
  std::vector<sms_test::SseRecord> records;
  // The sum of what the window itself reports as lost, kept apart from the numbers inside the
  // notices so that tests can compare the two.
  std::uint64_t lost = 0;
};

// Reads everything pending, in batches of about `batchBytes`.
Read readAll(ReplayWindow& window, Cursor& cursor, std::size_t batchBytes, Clock::time_point now) {
  Read out;
  sms_test::SseReader reader;
  // A window that kept saying there is more would otherwise hang the test. The cursor is the
  // caller's and moves with each read.
  for (int guard = 0; guard < 100000; ++guard) {
    auto batch = window.read(cursor, batchBytes, now);
    out.lost += batch.lost;
    auto records = reader.feed(batch.text);
    // The window's own count includes gap notices, so it must equal the number of records parsed
    // from the text.
    EXPECT_EQ(records.size(), batch.records);
    out.records.insert(out.records.end(), records.begin(), records.end());
    if (!batch.more) break;
  }
  return out;
}

} // namespace

TEST(ReplayWindow, AReaderWithinTheWindowResumesWithoutLossOrRepeat) {
  ReplayWindow window({1 << 20, 1000, 60s}, 0x1234abcd);
  // One instant serves for all the appends and reads, so the age limit plays no part in this test.
  const auto t = Clock::now();
  std::string newId = "none";
  // This cursor is taken before the first append, so all 50 records are still ahead of it when it
  // is read further down.
  Cursor fresh = window.cursorFor(nullptr);
  // Every fifth record is a push reply: 5, 10 and so on up to 50. The loop below derives the
  // expected kind from the number in the same way.
  for (int i = 1; i <= 50; ++i)
    window.append(i % 5 ? RecordKind::mediaEvent : RecordKind::pushReply, "event " + std::to_string(i), t);
  // a reader that connected before, read 20, dropped and came back with the 20th id
  const std::string last = formatId({0x1234abcd, 20});
  Cursor resumed = window.cursorFor(&last);
  // Small batches make the cursor stop and go on many times, which is where a record could be
  // skipped or repeated.
  const auto got = readAll(window, resumed, 64, t); // batches of about one record
  ASSERT_EQ(got.records.size(), 30u);
  EXPECT_EQ(got.lost, 0u);
  for (int i = 0; i < 30; ++i) {
    // Resuming is exclusive: the id 20 was already seen, so index 0 is record 21 and index 29 is
    // record 50.
    EXPECT_EQ(got.records[i].id, formatId({0x1234abcd, std::uint64_t(21 + i)}));
    EXPECT_EQ(got.records[i].data, "event " + std::to_string(21 + i));
    EXPECT_EQ(got.records[i].event, (21 + i) % 5 ? "media_event" : "push_reply");
  }
  EXPECT_FALSE(window.pending(resumed));
  // a reader without Last-Event-ID gets what came after it connected
  EXPECT_EQ(readAll(window, fresh, 1 << 20, t).records.size(), 50u);
  // With no id the cursor stands behind the newest record, so nothing is pending until 51 is
  // appended.
  Cursor late = window.cursorFor(nullptr);
  EXPECT_FALSE(window.pending(late));
  window.append(RecordKind::mediaEvent, "51", t);
  EXPECT_EQ(readAll(window, late, 1 << 20, t).records.size(), 1u);
}

TEST(ReplayWindow, AReaderBehindTheWindowFirstGetsAGapWithTheCount) {
  // bounds by count, by bytes and by age, each alone
  struct Case {
    const char* bound;
    WindowLimits limits;
    std::chrono::seconds readAfter;
  };
  const std::vector<Case> cases = {
      {"count", {1 << 20, 30, 3600s}, 0s},
      {"bytes", {30 * (96 + 43), 100000, 3600s}, 0s}, // about 30 records of ~43 bytes
      {"age", {1 << 20, 100000, 10s}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    ReplayWindow window(c.limits, 7);
    const auto t0 = Clock::now();
    for (int i = 1; i <= 100; ++i) {
      // for the age case, the first 70 are older than the bound at read time
      const auto at = std::string(c.bound) == "age" ? t0 + (i <= 70 ? 0s : 20s) : t0;
      // Adding 1000 keeps every text at ten characters, so the records take even space and the
      // byte bound is not thrown off by longer numbers.
      window.append(RecordKind::mediaEvent, "event " + std::to_string(1000 + i), at);
    }
    // In the age case records 1 to 70 are now 21 seconds old, past the bound of 10, while 71 to
    // 100 are 1 second old.
    const auto now = t0 + 21s;
    const auto stats = window.stats();
    EXPECT_LE(stats.bytes, c.limits.maxBytes);
    EXPECT_EQ(stats.lastSeq, 100u);
    // stats() is given no time, so it need not reflect what has aged out by now; the age case
    // therefore uses the known 71. The other two cases take the first record actually kept.
    const std::uint64_t first = std::string(c.bound) == "age" ? 71 : stats.firstSeq;
    const std::string seen = formatId({7, 10});
    Cursor cursor = window.cursorFor(&seen);
    const auto got = readAll(window, cursor, 200, now);
    ASSERT_FALSE(got.records.empty());
    const auto& gap = got.records.front();
    EXPECT_EQ(gap.event, "gap");
    // The notice bears the id of the last record it stands for. If 71 is the first one kept, that
    // is 70, and a reader that resumes from it goes on with 71.
    EXPECT_EQ(gap.id, formatId({7, first - 1}));
    const auto data = parseObject(gap.data);
    // The reader had seen up to 10. With 71 as the first one kept, 11 to 70 are gone, and 71 - 11
    // is 60.
    EXPECT_EQ(data->getValue<std::uint64_t>("lost"), first - 11);
    EXPECT_EQ(data->getValue<std::string>("first"), formatId({7, 11}));
    EXPECT_EQ(data->getValue<std::string>("last"), formatId({7, first - 1}));
    EXPECT_EQ(data->getValue<std::string>("reason"), "expired");
    EXPECT_EQ(got.lost, first - 11);
    // then every record kept, once, in order
    ASSERT_EQ(got.records.size(), 1 + (100 - first + 1));
    // Index 0 is the gap, so index 1 is the first record kept, and the ids rise by one from there.
    for (std::size_t i = 1; i < got.records.size(); ++i) EXPECT_EQ(got.records[i].id, formatId({7, first + i - 1}));
    // reconnecting with the gap's id resumes right behind the hole
    Cursor again = window.cursorFor(&gap.id);
    // No second gap may appear here: the notice's id falls just ahead of the first record kept, so
    // nothing is missing any more.
    EXPECT_EQ(readAll(window, again, 1 << 20, now).records.size(), 100 - first + 1);
  }
}

TEST(ReplayWindow, AnIdOfAnotherRunOrNeverIssuedGetsTheWholeWindowAfterAGap) {
  ReplayWindow window({1 << 20, 10, 3600s}, 0xaaaa0001);
  const auto t = Clock::now();
  // Of 25 records the window keeps ten, 16 to 25.
  for (int i = 0; i < 25; ++i) window.append(RecordKind::mediaEvent, "e", t);
  // Three ids this window cannot have issued: one of another run, one past the newest record (26
  // after 25), and a text that is no id. None tells where the reader stood, so all are treated
  // alike.
  for (const std::string& id : {formatId({0xaaaa0002, 5}), formatId({0xaaaa0001, 26}), std::string("garbage")}) {
    SCOPED_TRACE(id);
    Cursor cursor = window.cursorFor(&id);
    const auto got = readAll(window, cursor, 1 << 20, t);
    // The gap and the ten records kept. The reader may see some of them again, but it does not
    // miss them silently.
    ASSERT_EQ(got.records.size(), 11u);
    EXPECT_EQ(got.records[0].event, "gap");
    const auto data = parseObject(got.records[0].data);
    EXPECT_EQ(data->getValue<std::string>("reason"), "unknown_id");
    EXPECT_EQ(data->getValue<int>("lost"), 15); // this run's records no longer kept
    EXPECT_EQ(got.records[1].id, formatId({0xaaaa0001, 16}));
  }
}

TEST(ReplayWindow, ARecordLargerThanTheWindowIsAGapNotASilentHole) {
  ReplayWindow window({4096, 100, 3600s}, 1);
  const auto t = Clock::now();
  Cursor cursor = window.cursorFor(nullptr);
  window.append(RecordKind::mediaEvent, "small", t);
  // This record takes id 2 though it can never fit into 4096 bytes. Making room for it would empty
  // the window to no purpose.
  window.append(RecordKind::mediaEvent, std::string(10000, 'x'), t);
  window.append(RecordKind::mediaEvent, "after", t);
  EXPECT_LE(window.stats().bytes, 4096u);
  const auto got = readAll(window, cursor, 1 << 20, t);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].data, "small"); // the others stay
  EXPECT_EQ(got.records[1].event, "gap");
  // The notice takes the place and the id of the record it replaces, so the ids a reader sees stay
  // in order.
  EXPECT_EQ(got.records[1].id, formatId({1, 2}));
  const auto data = parseObject(got.records[1].data);
  EXPECT_EQ(data->getValue<std::string>("reason"), "too_large");
  EXPECT_EQ(data->getValue<int>("lost"), 1);
  EXPECT_EQ(got.records[2].data, "after");
}

TEST(ReplayWindow, DroppedMessagesTakeIdsSoThatAnExpiredNoticeStillCountsThem) {
  ReplayWindow window({1 << 20, 10, 3600s}, 3);
  const auto t = Clock::now();
  // Both cursors start ahead of the first record. One is read while the notice is still in the
  // window, the other after it has left.
  Cursor early = window.cursorFor(nullptr);
  Cursor reader = window.cursorFor(nullptr);
  window.append(RecordKind::mediaEvent, "before", t);
  // "before" has id 1, so five dropped messages reach to 1 + 5 = 6, and the next record gets 7.
  const RecordId notice = window.appendDropped(5, t);
  EXPECT_EQ(notice.seq, 6u); // the five dropped are ids 2 to 6
  window.append(RecordKind::mediaEvent, "after", t);
  const auto soon = readAll(window, early, 1 << 20, t);
  ASSERT_EQ(soon.records.size(), 3u);
  EXPECT_EQ(soon.records[1].event, "gap");
  EXPECT_EQ(soon.records[1].id, formatId({3, 6}));
  EXPECT_EQ(parseObject(soon.records[1].data)->getValue<int>("lost"), 5);
  EXPECT_EQ(soon.records[2].id, formatId({3, 7}));
  // a reader that comes back after the notice itself left the window
  for (int i = 0; i < 20; ++i) window.append(RecordKind::mediaEvent, "later", t);
  const auto late = readAll(window, reader, 1 << 20, t);
  ASSERT_EQ(late.records.size(), 11u);
  // Ids 1 to 17 have left the window. Had the notice taken a single id, the count would come out
  // four too low.
  EXPECT_EQ(late.lost, 17u); // "before", the five dropped, "after" and the first ten "later"
  EXPECT_EQ(late.records[1].id, formatId({3, 18}));
}

TEST(DropOldestQueue, BoundedByBytesAndCountDroppingTheOldest) {
  // The limits are 100 bytes and 5 entries; push is told the size of each entry.
  DropOldestQueue<int> queue(100, 5);
  std::size_t dropped = 0;
  // Ten entries of 10 bytes would just fit into 100 bytes, so it is the count that drops 0 to 4
  // and keeps 5 to 9.
  for (int i = 0; i < 10; ++i) dropped += queue.push(i, 10);
  EXPECT_EQ(queue.size(), 5u); // the count binds
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(queue.pop(), 5);
  // After the pop 6 to 9 remain, 40 bytes. Dropping 6 and 7 leaves 20, and 20 + 75 = 95 fits.
  dropped = queue.push(100, 75); // the bytes bind: 40 + 75 > 100, 30 + 75 > 100
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(queue.bytes(), 95u);
  // The size is judged before anything is dropped, so an entry that can never fit does not push
  // out the others. It still counts as one dropped.
  EXPECT_EQ(queue.push(101, 101), 1u); // never fits: itself dropped, queue unchanged
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.pop(), 8);
  EXPECT_EQ(queue.pop(), 9);
  EXPECT_EQ(queue.pop(), 100);
  EXPECT_TRUE(queue.empty());
}

TEST(Episode, OpensOnceAndEndsWithItsCount) {
  Episode episode;
  EXPECT_TRUE(episode.hit());
  // True is returned only by the hit that opens the episode, so a caller can log once; this one
  // adds 4 to the count.
  EXPECT_FALSE(episode.hit(4));
  // Ending gives the total, 1 + 4, and sets the count back. A second end finds nothing open and
  // gives 0, and the next hit opens a new episode.
  EXPECT_EQ(episode.end(), 5u);
  EXPECT_EQ(episode.end(), 0u);
  EXPECT_TRUE(episode.hit(2));
}

TEST(ReplyMatcher, RepliesOnlyWhileAPushIsUnansweredAndOnlyWithTheEnvelopeShape) {
  ReplyMatcher matcher(100ms);
  const auto t = ReplyMatcher::Clock::now();
  const std::string reply = R"({"code":0,"msg":"success","data":{"online":true}})";
  const std::string event = R"({"event":"stream_online","app":"live","stream":"a"})";
  EXPECT_EQ(matcher.classify(reply, t), RecordKind::mediaEvent); // nothing pushed
  // Two pushes are waiting: one to be answered below, the other to run out.
  matcher.pushed(t);
  matcher.pushed(t);
  // An event leaves the waiting pushes as they are, and so do the next two texts: a code must be a
  // number, not "0" in quotes, and the text must be JSON.
  EXPECT_EQ(matcher.classify(event, t), RecordKind::mediaEvent);
  EXPECT_EQ(matcher.classify(R"({"code":"0"})", t), RecordKind::mediaEvent);
  EXPECT_EQ(matcher.classify("not json", t), RecordKind::mediaEvent);
  // An error reply has the shape too, with a negative code. It uses up one of the two pushes.
  EXPECT_EQ(matcher.classify(R"({"code":-1,"msg":"interface must specified"})", t), RecordKind::pushReply);
  // 200 ms exceed the 100 ms a push waits for its answer, so even a well-formed reply is now taken
  // for an event.
  EXPECT_EQ(matcher.classify(reply, t + 200ms), RecordKind::mediaEvent); // the second push expired unanswered
  // An event member rules a text out as a reply, even next to a numeric code.
  EXPECT_FALSE(ReplyMatcher::looksLikeReply(R"({"code":0,"event":"x"})"));
}

TEST(WebhookSettings, ValidListsAreReadWithDefaultsAndNames) {
  const auto hooks = parseWebhooks(R"([
    {"url":"http://127.0.0.1:9000/hook?x=1","secret":"s1","events":["stream_online","record_stopped"]},
    {"url":"https://hooks.example.com/a/b","secret":"s2","name":"ops","ca_file":"/etc/ca.pem","timeout_ms":250,
     "queue_bytes":65536,"retry_min_ms":10,"retry_max_ms":1000},
    {"url":"HTTP://[::1]/","secret":"s3"},
    {"url":"http://127.0.0.1:9000","secret":"s4"}])");
  ASSERT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hooks[0].name, "127.0.0.1:9000");
  EXPECT_EQ(hooks[0].endpoint.target, "/hook?x=1");
  EXPECT_FALSE(hooks[0].endpoint.tls);
  // With a list of events the hook takes only the names on it; hooks[1] has no list and takes any
  // name.
  EXPECT_TRUE(hooks[0].wants("stream_online"));
  EXPECT_FALSE(hooks[0].wants("stream_offline"));
  EXPECT_FALSE(hooks[0].wants(""));
  EXPECT_EQ(hooks[1].name, "ops");
  EXPECT_TRUE(hooks[1].endpoint.tls);
  // The URL has no port, so the scheme decides: 443 for https here, 80 for http in the next entry.
  EXPECT_EQ(hooks[1].endpoint.port, 443);
  EXPECT_EQ(hooks[1].timeout, 250ms);
  EXPECT_EQ(hooks[1].queueBytes, 65536u);
  EXPECT_TRUE(hooks[1].wants("anything"));
  // The brackets belong to the URL and not to the address, so the host is kept without them. The
  // name has them again, to set the address apart from the port. The scheme is recognised in
  // capitals too.
  EXPECT_EQ(hooks[2].endpoint.host, "::1");
  EXPECT_EQ(hooks[2].endpoint.port, 80);
  EXPECT_EQ(hooks[2].name, "[::1]:80");
  // The first entry already has this host and port as its name, so a made-up name gets a number. A
  // name given twice in the configuration is refused instead, as the next test shows.
  EXPECT_EQ(hooks[3].name, "127.0.0.1:9000#2");
  EXPECT_EQ(hooks[3].endpoint.target, "/");
  EXPECT_TRUE(parseWebhooks("").empty());
  EXPECT_TRUE(parseWebhooks("[]").empty());
}

TEST(WebhookSettings, BadEntriesAreNamedWithoutQuotingSecretsOrUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"x"})", "events.webhooks: must be a list of objects"},
      {R"([1])", "events.webhooks[0]: must be an object with url, secret and events"},
      {R"([{"secret":"TOPSECRET"}])", "events.webhooks[0].url: missing"},
      {R"([{"url":"ftp://h/TOKEN","secret":"TOPSECRET"}])",
       "events.webhooks[0].url: must start with http:// or https://"},
      {R"([{"url":"http://u:TOKEN@h/","secret":"TOPSECRET"}])",
       "events.webhooks[0].url: must not hold user information (user@); sign with the secret"},
      {R"([{"url":"http://h:99999/TOKEN","secret":"TOPSECRET"}])",
       "events.webhooks[0].url: has a port outside 1-65535"},
      {R"([{"url":"http://h/a b","secret":"TOPSECRET"}])",
       "events.webhooks[0].url: must not contain spaces or control characters"},
      {R"([{"url":"http:///TOKEN","secret":"TOPSECRET"}])", "events.webhooks[0].url: has no host"},
      {R"([{"url":"http://h/"}])", "events.webhooks[0].secret: missing (receivers check the signature made with it)"},
      {R"([{"url":"http://h/","secret":""}])", "events.webhooks[0].secret: must not be empty"},
      {R"([{"url":"http://h/","secret":"TOPSECRET","events":"all"}])",
       "events.webhooks[0].events: must be a list of event names"},
      {R"([{"url":"http://h/","secret":"TOPSECRET","event":["x"]}])", "events.webhooks[0]: unknown member event"},
      {R"([{"url":"http://h/","secret":"TOPSECRET","timeout_ms":0}])",
       "events.webhooks[0].timeout_ms: must be between 50 and 600000"},
      {R"([{"url":"http://h/","secret":"TOPSECRET","ca_file":"/x"}])",
       "events.webhooks[0].ca_file: only for https URLs"},
      {R"([{"url":"http://h/","secret":"TOPSECRET","retry_min_ms":100,"retry_max_ms":10}])",
       "events.webhooks[0].retry_max_ms: must not be below retry_min_ms"},
      {R"([{"url":"http://h/","secret":"a","name":"n"},{"url":"http://h/","secret":"b","name":"n"}])",
       "events.webhooks[1].name: n is used twice"},
  };
  // URLs can carry credentials in the user part or the path, so the cases place TOKEN there and
  // TOPSECRET in the secret. A message names the entry by its index and the member at fault, and
  // neither marker may appear in it.
  for (const auto& [json, message] : cases) {
    try {
      parseWebhooks(json);
      // Reached only when no exception was thrown. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted " << json;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message) << json;
      EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("TOKEN"), std::string::npos);
    }
  }
}

TEST(WebhookSigning, TheSignatureIsHmacSha256OverTimestampDotBody) {
  // checked against Poco's HMAC, an implementation apart from the one used
  const std::string secret = "whsec_test", timestamp = "1766682000", body = R"({"id":"x","data":{}})";
  Poco::HMACEngine<Sha256> hmac(secret);
  // The timestamp and a dot come before the body, so the signature also covers the time and cannot
  // be reused with another one.
  hmac.update(timestamp + "." + body);
  EXPECT_EQ(webhookSignature(secret, timestamp, body), "v1=" + Poco::DigestEngine::digestToHex(hmac.digest()));
  // RFC 4231 test case 2
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(WebhookSigning, BackoffIsExponentialWithFullJitter) {
  // A fixed seed, so a failure can be repeated.
  std::mt19937_64 random(42);
  for (unsigned attempt = 0; attempt < 12; ++attempt) {
    // The upper bound doubles with each attempt up to the maximum: 100, 200, 400, 800, 1600, 3200,
    // then 5000 in place of 6400. Limiting the shift to 20 keeps it within the range of an int.
    const auto ceiling = std::min<std::int64_t>(100 << std::min(attempt, 20u), 5000);
    std::set<std::int64_t> seen;
    std::int64_t top = 0;
    for (int i = 0; i < 400; ++i) {
      const auto d = backoffDelay(attempt, 100ms, 5000ms, random).count();
      // The whole range from 0 to the bound is allowed, so a retry may follow almost at once; that
      // spreads out receivers' retries best.
      EXPECT_GE(d, 0);
      EXPECT_LE(d, ceiling);
      top = std::max(top, d);
      seen.insert(d);
    }
    EXPECT_GT(seen.size(), 20u) << "no jitter at attempt " << attempt;
    // At attempt 0 the largest of the 400 draws must exceed 75. This catches a delay that keeps to
    // the lower part of its range.
    EXPECT_GT(top, ceiling * 3 / 4) << "the range is not used at attempt " << attempt;
  }
}

TEST(WebhookBody, ThePayloadIsEmbeddedWhenJsonAndQuotedOtherwise) {
  // Milliseconds since 1970; the last three digits must come out as the .123 of the time text.
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766682000123));
  std::string kind;
  const auto body =
      WebhookDispatcher::body("00000001-5", "sms", R"({"event":"record_stopped","file":"a.mp4"})", time, &kind);
  // body() also hands back the event name it found in the payload.
  EXPECT_EQ(kind, "record_stopped");
  auto o = parseObject(body);
  EXPECT_EQ(o->getValue<std::string>("id"), "00000001-5");
  EXPECT_EQ(o->getValue<std::string>("type"), "media_event");
  EXPECT_EQ(o->getValue<std::string>("event"), "record_stopped");
  EXPECT_EQ(o->getValue<std::string>("time"), "2025-12-25T17:00:00.123Z");
  // getObject gives an object only if the payload went in as JSON; a quoted text would not have a
  // file member to read.
  EXPECT_EQ(o->getObject("data")->getValue<std::string>("file"), "a.mp4");
  // not JSON, not UTF-8, a forged kind: still a valid JSON body
  for (const std::string& payload : {std::string("plain\ntext"), std::string("{\"event\":\"x\r\nX-Evil: 1\"}"),
                                     std::string("{\"a\":\"\xff\"}"), std::string("{broken")}) {
    // kind still holds "record_stopped" from the call above, so the check below also proves that
    // body() clears it.
    const auto b = WebhookDispatcher::body("00000001-6", "sms", payload, time, &kind);
    ASSERT_NO_THROW(parseObject(b)) << b;
    // A raw line break is not allowed inside a JSON string, so the forged payload is no JSON and
    // no event name is taken from it.
    EXPECT_TRUE(kind.empty()) << payload;
  }
}
