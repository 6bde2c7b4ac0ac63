// Webhooks against real HTTP(S) receivers on loopback started by each test:
// one that answers 500 for a while, one that is slow, one that is down, one
// over TLS with a certificate made here; retries, order, signatures, the
// queue's bounds, metrics and the health summary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/HMACEngine.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>

#include "KavixCommon.h"
#include "Metrics.h"
#include "child_process.h"
#include "events/webhook_dispatcher.h"
#include "events/webhook_settings.h"
#include "http_receiver.h"
#include "log_capture.h"
#include "test_support.h"

using namespace kavix_host::events;
using namespace std::chrono_literals;
using sms_test::Receiver;
using sms_test::wait_until;

namespace {

// A unique hook name per test: the metrics registry is process-wide.
std::string hookName(const std::string& base) {
  // One counter serves all base names, so two hooks never share a number: if flaky is asked for
  // first it becomes flaky-1, and picky then becomes picky-2.
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(++n);
}

// Gives settings with retry delays of 10 to 100 ms, so that several retries fit into a test's
// wait. Tests adjust the copy before handing it to a dispatcher. The endpoint is parsed from the
// url here, so whoever changes the url later has to parse it again. The secret is built from the
// plain name, without the number.
WebhookSettings hook(const std::string& name, std::uint16_t port, const std::string& scheme = "http") {
  WebhookSettings s;
  s.name = hookName(name);
  s.url = scheme + "://127.0.0.1:" + std::to_string(port) + "/hooks/media?tenant=1";
  s.endpoint = parseWebhookUrl(s.url);
  s.secret = "secret-of-" + name;
  s.timeout = 2000ms;
  s.retryMin = 10ms;
  s.retryMax = 100ms;
  return s;
}

// mediaEvent("stream_online", 3) gives {"event":"stream_online","app":"live","stream":"s3"}. The
// kind goes in unescaped, so it must hold nothing that JSON would need escaped.
std::string mediaEvent(const std::string& kind, int n) {
  return R"({"event":")" + kind + R"(","app":"live","stream":"s)" + std::to_string(n) + R"("})";
}

std::string eventId(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "0000cafe-%d", n);
  return text;
}

Poco::Logger& hostLog() { return Poco::Logger::get(kvx::logName()); }

// Searches a new status() result on each call, so it can be polled inside wait_until. An unknown
// name records a test failure and returns an empty status.
WebhookDispatcher::HookStatus statusOf(const WebhookDispatcher& d, const std::string& name) {
  for (auto& s : d.status())
    if (s.name == name) return s;
  ADD_FAILURE() << "no hook " << name;
  return {};
}

// Checks the signature over the timestamp header and the body exactly as received; a missing
// header makes at() throw, which fails the test.
bool signatureHolds(const Receiver::Got& g, const std::string& secret) {
  return sms_test::signatureHolds(g.headers.at("x-kavix-timestamp"), g.body, g.headers.at("x-kavix-signature"), secret);
}

} // namespace

TEST(Webhooks, SignedEventsArriveInOrderThroughAReceiverAnswering500ForAWhile) {
  Receiver flaky;
  flaky.answer([](std::size_t n) { return n < 3 ? 500 : 200; }); // the first event fails three times
  Receiver picky;                                                // only stream_online, refuses its first
  picky.answer([](std::size_t n) { return n == 0 ? 400 : 200; });
  auto a = hook("flaky", flaky.port());
  auto b = hook("picky", picky.port());
  // The list for a stays empty, which lets both kinds of event through.
  b.events = {"stream_online"};
  const std::string nameA = a.name, nameB = b.name, secretA = a.secret;
  WebhookDispatcher dispatcher({a, b}, hostLog());
  dispatcher.start();
  const auto now = std::chrono::system_clock::now();
  // Odd numbers are stream_online and even ones record_stopped, so picky is sent 1, 3 and 5; it
  // refuses 1 and ends with two deliveries, while flaky ends with six.
  for (int i = 1; i <= 6; ++i)
    dispatcher.offer(eventId(i), "sms", mediaEvent(i % 2 ? "stream_online" : "record_stopped", i), now);

  ASSERT_TRUE(
      wait_until([&] { return flaky.deliveredIds().size() == 6 && picky.deliveredIds().size() == 2; }, 15000ms));
  EXPECT_EQ(flaky.deliveredIds(),
            (std::vector<std::string>{eventId(1), eventId(2), eventId(3), eventId(4), eventId(5), eventId(6)}));
  const auto got = flaky.got();
  // Six deliveries plus the three 500 answers to the first event make nine requests.
  ASSERT_EQ(got.size(), 9u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].headers.at("x-kavix-event-id"), eventId(1)); // retried, not skipped
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (const auto& g : got) {
    EXPECT_TRUE(signatureHolds(g, secretA)) << g.body;
    // The counter-check: without it, a signature test that accepted everything would pass
    // unnoticed.
    EXPECT_FALSE(signatureHolds(g, "another secret"));
    EXPECT_LE(std::llabs(std::stoll(g.headers.at("x-kavix-timestamp")) - wall.count()), 60);
    EXPECT_EQ(g.headers.at("content-type"), "application/json");
    Poco::JSON::Parser parser;
    const auto body = parser.parse(g.body).extract<Poco::JSON::Object::Ptr>();
    // The id and the event kind travel twice, in the headers and in the body, and must agree; the
    // offered payload itself sits under data.
    EXPECT_EQ(body->getValue<std::string>("id"), g.headers.at("x-kavix-event-id"));
    EXPECT_EQ(body->getValue<std::string>("event"), g.headers.at("x-kavix-event"));
    EXPECT_EQ(body->getObject("data")->getValue<std::string>("app"), "live");
  }
  // the 400 dropped event 1 without a retry; events 3 and 5 came through
  EXPECT_EQ(picky.count(), 3u);
  EXPECT_EQ(picky.deliveredIds(), (std::vector<std::string>{eventId(3), eventId(5)}));

  // The receiver records the sixth request before the dispatcher has seen its answer, so the
  // counters are read only after the queue is empty.
  ASSERT_TRUE(wait_until([&] { return statusOf(dispatcher, nameA).queued == 0; }));
  const auto sa = statusOf(dispatcher, nameA);
  EXPECT_EQ(sa.delivered, 6u);
  EXPECT_EQ(sa.retried, 3u);
  EXPECT_EQ(sa.dropped, 0u);
  EXPECT_EQ(sa.queueBytes, 0u);
  EXPECT_FALSE(sa.failingFor); // delivered since
  const auto sb = statusOf(dispatcher, nameB);
  EXPECT_EQ(sb.delivered, 2u);
  EXPECT_EQ(sb.retried, 0u);
  EXPECT_EQ(sb.dropped, 1u);
  const std::string metrics = kvx::metrics::registry().render();
  EXPECT_NE(metrics.find("kavix_webhook_delivered_total{hook=\"" + nameA + "\"} 6"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("kavix_webhook_retries_total{hook=\"" + nameA + "\"} 3"), std::string::npos);
  // An event the receiver turned down with 400 counts under the reason rejected, apart from those
  // lost to a full queue, which count under overflow.
  EXPECT_NE(metrics.find("kavix_webhook_dropped_total{hook=\"" + nameB + "\",reason=\"rejected\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics.find("kavix_webhook_queue_bytes{hook=\"" + nameA + "\"} 0"), std::string::npos);
  EXPECT_NE(metrics.find("kavix_webhook_delivery_seconds_count{hook=\"" + nameA + "\"} 6"), std::string::npos);
  dispatcher.stop(1000ms);
}

TEST(Webhooks, ASlowOrDeadReceiverHoldsOnlyItsOwnHook) {
  Receiver fast, slow;
  // Far beyond the 200 ms timeout set for this hook below, so every attempt times out.
  slow.delay(5000ms);
  const std::uint16_t downPort = sms_test::free_port(); // nothing listens there
  auto f = hook("fast", fast.port());
  auto s = hook("slow", slow.port());
  s.timeout = 200ms;
  auto d = hook("down", downPort);
  const std::string nameF = f.name, nameS = s.name, nameD = d.name;
  // The fast hook comes last, so hooks served one after another would leave it waiting behind the
  // two that fail.
  WebhookDispatcher dispatcher({s, d, f}, hostLog());
  dispatcher.start();
  for (int i = 1; i <= 20; ++i)
    dispatcher.offer(eventId(i), "sms", mediaEvent("stream_online", i), std::chrono::system_clock::now());
  ASSERT_TRUE(wait_until([&] { return fast.deliveredIds().size() == 20; }, 10000ms));
  EXPECT_EQ(statusOf(dispatcher, nameS).delivered, 0u);
  EXPECT_EQ(statusOf(dispatcher, nameD).delivered, 0u);
  // Each retry means a finished attempt, so lastError is set for both hooks by the time it is read
  // below.
  ASSERT_TRUE(
      wait_until([&] { return statusOf(dispatcher, nameS).retried >= 2 && statusOf(dispatcher, nameD).retried >= 2; }));
  // the slow one timed out and is tried again with the same event, the dead one refused
  for (const auto& g : slow.got()) EXPECT_EQ(g.headers.at("x-kavix-event-id"), eventId(1));
  EXPECT_EQ(statusOf(dispatcher, nameS).lastError, "no answer within 200 ms");
  EXPECT_EQ(statusOf(dispatcher, nameD).lastError, "connection refused");
  // An event under retry still counts as queued, so all 20 are here although the first has been
  // sent several times.
  EXPECT_EQ(statusOf(dispatcher, nameS).queued, 20u);

  // the health summary names the failing hooks once they fail for longer than the limit
  std::this_thread::sleep_for(300ms); // lets the failures outlast the limit below
  std::vector<std::string> failing;
  for (const auto& h : dispatcher.failing(250ms)) failing.push_back(h.name);
  // The failing hooks come in the order in which they were configured, slow before down, and fast
  // is left out.
  EXPECT_EQ(failing, (std::vector<std::string>{nameS, nameD}));
  // The same failures are far younger than a minute, so the longer limit reports none.
  EXPECT_TRUE(dispatcher.failing(1min).empty());

  // stopping does not wait for the slow receiver beyond the drain it is given
  const auto start = std::chrono::steady_clock::now();
  dispatcher.stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // What the drain does not deliver counts as dropped: all 20, the one being tried included, and
  // their bytes are given back. The status can still be read after stop().
  EXPECT_EQ(statusOf(dispatcher, nameS).dropped, 20u);
  EXPECT_EQ(statusOf(dispatcher, nameS).queueBytes, 0u);
}

TEST(Webhooks, TheQueueIsBoundedByBytesDroppingTheOldestLoggedOncePerEpisode) {
  // Set up ahead of the dispatcher, so that the line about the first overflow is caught.
  sms_test::LogCapture capture;
  // Nothing listens here until the late receiver takes this same port, so up to then every
  // delivery fails and the queue can only fill.
  const std::uint16_t port = sms_test::free_port();
  auto h = hook("bounded", port);
  h.queueBytes = 4096;
  h.retryMax = 50ms;
  const std::string name = h.name;
  WebhookDispatcher dispatcher({h}, hostLog());
  dispatcher.start();
  const std::string padding(300, 'p');
  for (int i = 1; i <= 40; ++i) {
    const std::string payload = R"({"event":"stream_online","pad":")" + padding + R"(","n":)" + std::to_string(i) + "}";
    dispatcher.offer(eventId(i), "sms", payload, std::chrono::system_clock::now());
  }
  auto s = statusOf(dispatcher, name);
  const std::size_t dropped = s.dropped;
  // A payload is about 340 bytes, so by the payloads alone 4096 bytes hold at most 12 (12 × 341 =
  // 4092). With one more in flight, at least 27 of the 40 have to go.
  EXPECT_GT(dropped, 20u);
  // Nothing could be delivered yet, so each offered event is either still queued or counted as
  // dropped.
  EXPECT_EQ(s.queued + dropped, 40u);
  // the queue proper within its bound; the event in flight is held beside it
  EXPECT_LE(s.queueBytes, 4096u + 1024u);
  EXPECT_EQ(
      capture->countText("webhook " + name + ": queue full (4096 bytes), dropping its oldest events until it drains"),
      1u);

  ASSERT_TRUE(wait_until([&] { return statusOf(dispatcher, name).retried >= 2; }));
  Receiver late(port); // the receiver comes up: what was kept arrives, in order
  ASSERT_TRUE(wait_until([&] { return late.deliveredIds().size() == 40 - dropped; }, 10000ms));
  const auto ids = late.deliveredIds();
  // the newest kept, in order; before them, the one event that was already in
  // flight when the queue overflowed, if any (which one depends on how far
  // the sender had come)
  const int firstKept = static_cast<int>(40 - ids.size() + 1);
  const std::size_t skip = ids.front() == eventId(firstKept) ? 0 : 1;
  if (skip == 1) {
    bool early = false;
    for (int n = 1; n < firstKept + 1; ++n) early = early || ids.front() == eventId(n);
    EXPECT_TRUE(early) << ids.front() << " is neither the event in flight nor the oldest kept";
  }
  // The same formula as firstKept, moved on by the position: with 12 ids, position 1 has to be
  // event 30 and position 11 event 40.
  for (std::size_t i = skip; i < ids.size(); ++i) EXPECT_EQ(ids[i], eventId(static_cast<int>(40 - ids.size() + 1 + i)));
  // The line that closes the episode carries the dropped count and may be logged after the last
  // delivery has arrived, so it is waited for.
  ASSERT_TRUE(wait_until([&] {
    return capture->countText("webhook " + name + ": " + std::to_string(dropped) +
                              " events dropped while its queue was full") == 1;
  }));
  const std::string metrics = kvx::metrics::registry().render();
  EXPECT_NE(
      metrics.find("kavix_webhook_dropped_total{hook=\"" + name + "\",reason=\"overflow\"} " + std::to_string(dropped)),
      std::string::npos);
  std::size_t failures = 0;
  for (const auto& e : capture->entries()) failures += e.text.find("delivery failed") != std::string::npos;
  EXPECT_EQ(failures, 1u); // retries are not logged one by one
  dispatcher.stop(1000ms);
}

TEST(Webhooks, HttpsIsVerifiedAgainstTheConfiguredCa) {
  e2e::TempDir dir;
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=receiver "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                              key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Poco::Net::initializeSSL();
  // The server asks for no client certificate; the verification tested here is the one the
  // dispatcher makes as a client.
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
  {
    // The receiver and the dispatchers live in this inner block, so they are gone before
    // uninitializeSSL() is called.
    Receiver secure(0, context);
    auto trusted = hook("trusted", secure.port(), "https");
    trusted.caFile = cert;
    auto untrusted = hook("untrusted", secure.port(), "https"); // the system CAs do not know this certificate
    const std::string nameT = trusted.name, nameU = untrusted.name;
    WebhookDispatcher dispatcher({trusted, untrusted}, hostLog());
    dispatcher.start();
    // One event goes to both hooks, which differ only in the CA file, so the difference in outcome
    // comes from the verification.
    dispatcher.offer(eventId(1), "sms", mediaEvent("record_stopped", 1), std::chrono::system_clock::now());
    ASSERT_TRUE(wait_until([&] { return statusOf(dispatcher, nameT).delivered == 1; }));
    ASSERT_TRUE(wait_until([&] { return statusOf(dispatcher, nameU).retried >= 1; }));
    EXPECT_EQ(statusOf(dispatcher, nameU).delivered, 0u);
    EXPECT_NE(statusOf(dispatcher, nameU).lastError.find("certificate verify failed"), std::string::npos)
        << statusOf(dispatcher, nameU).lastError;
    // One id for two hooks: the untrusting one breaks off in the TLS handshake, before any request
    // reaches the receiver.
    EXPECT_EQ(secure.deliveredIds(), std::vector<std::string>{eventId(1)});
    auto wrongName = hook("wrong-name", secure.port(), "https");
    // localhost leads to the same receiver, so the connection itself works and only the name fails
    // to match. The endpoint is parsed anew because hook() took it from the old url.
    wrongName.url = "https://localhost:" + std::to_string(secure.port()) + "/";
    wrongName.endpoint = parseWebhookUrl(wrongName.url);
    wrongName.caFile = cert; // trusted, but issued for 127.0.0.1 only
    const std::string nameW = wrongName.name;
    WebhookDispatcher other({wrongName}, hostLog());
    other.start();
    other.offer(eventId(2), "sms", mediaEvent("record_stopped", 2), std::chrono::system_clock::now());
    ASSERT_TRUE(wait_until([&] { return statusOf(other, nameW).retried >= 1; }));
    EXPECT_EQ(statusOf(other, nameW).delivered, 0u);
    // The undelivered event would go on being retried, so stopping allows no time for a drain.
    other.stop(0ms);
    dispatcher.stop(0ms);
  }
  auto missing = hook("no-ca", 443, "https");
  missing.caFile = dir.file("absent.pem");
  // A CA file that is not there is refused when the dispatcher is built, before start() and before
  // any connection, so port 443 is never contacted.
  EXPECT_THROW(WebhookDispatcher({missing}, hostLog()), std::invalid_argument);
  Poco::Net::uninitializeSSL();
}
