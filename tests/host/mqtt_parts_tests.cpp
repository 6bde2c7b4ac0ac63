// The MQTT client's self-contained parts: the dispatch's bounds, start
// limit, expiry and close, the reconnection delays and the names of the
// broker's refusals.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Metrics.h"
#include "mqtt/backoff.h"
#include "mqtt/group_membership.h"
#include "mqtt/mqtt_dispatch.h"
#include "mqtt/mqtt_reasons.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;
using Clock = MqttDispatch::Clock;

// A dispatch with one worker and what it answered, by request topic.
struct DispatchRig {
  explicit DispatchRig(std::chrono::milliseconds startLimit, std::size_t queueLimit = 100) {
    // The answer callback runs on the dispatch's threads, not the test's, so it writes the maps
    // under the mutex and wakes answer() through the condition variable.
    dispatch = std::make_shared<MqttDispatch>(
        MqttDispatch::Limits{queueLimit, 1u << 20, startLimit, ""}, [](const std::string&) {},
        [this](const MqttJob& job, const std::string& envelope) {
          std::lock_guard<std::mutex> lock(mutex);
          answers[job.topic] = envelope;
          answeredAt[job.topic] = Clock::now();
          changed.notify_all();
        });
    dispatch->start(1);
  }
  // Stops the dispatch while the mutex and maps that its callback reaches through this still
  // exist.
  ~DispatchRig() { dispatch->stop(); }
  // Builds a job whose handler only runs body, or does nothing when body is null. The topic is at
  // once the plugin topic, the metrics key and the key in answers, so each job of a test needs its
  // own: a repeated topic would overwrite the earlier answer.
  MqttJob job(const std::string& topic, std::function<void()> body = nullptr) {
    MqttJob job;
    job.route.handler =
        std::make_shared<const kvx::MqttMessageHandler>([body](const Poco::JSON::Object&, const std::string&) {
          if (body) body();
        });
    job.route.pluginTopic = topic;
    job.route.metrics = TopicMetrics::of(topic);
    job.topic = topic;
    job.payload = "{}";
    job.replyTopic = job.handedTopic = topic + "/reply";
    return job;
  }
  // Waits up to 5 s and then returns a placeholder instead of failing, so the caller's check on
  // the text fails and prints it.
  std::string answer(const std::string& topic) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 5s, [&] { return answers.count(topic) > 0; });
    return answers.count(topic) ? answers[topic] : "(no answer)";
  }
  bool answered(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.count(topic) > 0;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> answers;
  std::map<std::string, Clock::time_point> answeredAt;
  std::shared_ptr<MqttDispatch> dispatch;
};

// Holds the handlers that wait on it until opened.
struct Gate {
  // A promise can be set once, so a gate serves a single handler run: entered tells the test that
  // the worker is taken, opened lets the handler finish.
  std::promise<void> entered, opened;
  // Initialized from opened, which therefore has to be declared before it.
  std::shared_future<void> open = opened.get_future().share();
};

TEST(MqttDispatch, TheReaperRefusesWhatDidNotStartInTimeWhenItsTimeComes) {
  DispatchRig rig(300ms);
  Gate gate;
  std::atomic<bool> ran{false};
  const auto start = Clock::now();
  // Takes the rig's only worker, so the jobs posted next can do nothing but wait in the queue. An
  // expiry of time_point::max() means the request does not expire.
  rig.dispatch->post(rig.job("reap/busy",
                             [&] {
                               gate.entered.set_value();
                               gate.open.wait_for(10s);
                               ran = true;
                             }),
                     start, Clock::time_point::max());
  ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
  const auto arrived = Clock::now();
  // expires before its start limit: refused as expired, and not answered
  rig.dispatch->post(rig.job("reap/expiring"), arrived, arrived + 100ms);
  rig.dispatch->post(rig.job("reap/late"), arrived, Clock::time_point::max());
  // An expired request gets no answer, so its refusal shows only in this counter.
  const auto expired = TopicMetrics::of("reap/expiring")->refused[static_cast<int>(Refusal::expired)];
  ASSERT_TRUE(sms_test::wait_until([&] { return expired->value() == 1; }, 5s));
  EXPECT_GE(Clock::now() - arrived, 90ms);
  EXPECT_FALSE(rig.answered("reap/late")) << "refused before its start limit";
  const std::string late = rig.answer("reap/late");
  EXPECT_NE(late.find("could not start within 300 ms"), std::string::npos) << late;
  EXPECT_GE(Clock::now() - arrived, 290ms);
  // The worker stays blocked until the gate opens below, so an answer this early cannot have come
  // from it.
  EXPECT_LT(Clock::now() - arrived, 3s) << "refused when a worker came free, not when its time came";
  EXPECT_FALSE(rig.answered("reap/expiring"));
  gate.opened.set_value();
  // The handler sets ran as its last step, so the drain has to finish before ran is read.
  EXPECT_TRUE(rig.dispatch->drain(5s));
  EXPECT_TRUE(ran);
}

// While requests flow the reaper is not woken for each: it wakes by itself.
// A request that came while it slept is still refused at its own start
// limit, not at the reaper's next wake-up after that.
TEST(MqttDispatch, RequestsThatFlowWhileTheReaperSleepsAreRefusedAtTheirOwnStartLimit) {
  DispatchRig rig(300ms);
  Gate gate;
  rig.dispatch->post(rig.job("flow/busy",
                             [&] {
                               gate.entered.set_value();
                               gate.open.wait_for(10s);
                             }),
                     Clock::now(), Clock::time_point::max());
  ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 8; ++i) {
    const auto now = Clock::now();
    arrivals.push_back(now);
    rig.dispatch->post(rig.job("flow/" + std::to_string(i)), now, Clock::time_point::max());
    // Eight arrivals 70 ms apart span more than the 300 ms limit, so refusals fall due while
    // others still arrive: request 0 is due at 300 ms, shortly after request 4 came at about 280
    // ms.
    std::this_thread::sleep_for(70ms);
  }
  for (int i = 0; i < 8; ++i) {
    const std::string topic = "flow/" + std::to_string(i);
    const std::string text = rig.answer(topic);
    Clock::time_point at;
    {
      std::lock_guard<std::mutex> lock(rig.mutex);
      // The time was taken in the answer callback, so the wait is measured up to the refusal
      // itself and not to the moment this loop reaches the topic.
      at = rig.answeredAt[topic];
    }
    const auto waited = at - arrivals[static_cast<std::size_t>(i)];
    EXPECT_NE(text.find("could not start within 300 ms"), std::string::npos) << topic << ": " << text;
    EXPECT_GE(waited, 290ms) << topic;
    EXPECT_LT(waited, 2s) << topic << " was refused late";
  }
  gate.opened.set_value();
  EXPECT_TRUE(rig.dispatch->drain(5s));
}

TEST(MqttDispatch, BoundsThenClosingAnswersWhatWaitedAndDrainsTheRunningOne) {
  // A queue limit of 1 leaves room for one waiting job beside the running one.
  DispatchRig rig(10s, 1);
  Gate gate;
  std::atomic<int> ran{0};
  rig.dispatch->post(rig.job("close/busy",
                             [&] {
                               gate.entered.set_value();
                               gate.open.wait_for(10s);
                               ++ran;
                             }),
                     Clock::now(), Clock::time_point::max());
  // The busy job must have left the queue before the next post. Otherwise it could still hold the
  // only place, and close/waiting would be refused as one too many.
  ASSERT_EQ(gate.entered.get_future().wait_for(5s), std::future_status::ready);
  rig.dispatch->post(rig.job("close/waiting", [&] { ++ran; }), Clock::now(), Clock::time_point::max());
  rig.dispatch->post(rig.job("close/full", [&] { ++ran; }), Clock::now(), Clock::time_point::max());
  EXPECT_NE(rig.answer("close/full").find("too many requests wait"), std::string::npos) << rig.answer("close/full");
  // Closing answers the job that waits and refuses later ones with the same text, but leaves the
  // running handler alone; drain() is what waits for that one.
  rig.dispatch->close();
  EXPECT_NE(rig.answer("close/waiting").find("host stopping"), std::string::npos) << rig.answer("close/waiting");
  rig.dispatch->post(rig.job("close/after", [&] { ++ran; }), Clock::now(), Clock::time_point::max());
  EXPECT_NE(rig.answer("close/after").find("host stopping"), std::string::npos) << rig.answer("close/after");
  EXPECT_FALSE(rig.dispatch->drain(100ms)) << "one is running";
  gate.opened.set_value();
  EXPECT_TRUE(rig.dispatch->drain(5s));
  // Only close/busy ran: the other three were answered without their bodies being called.
  EXPECT_EQ(ran, 1);
}

TEST(MqttBackoff, DelaysGrowToTheCapWithFullJitter) {
  Backoff backoff(100ms, 1600ms);
  // attempt n: within [0, min(cap, 100 ms * 2^n)]
  for (int round = 0; round < 3; ++round) {
    // The ceiling doubles from 100 to 1600 by the fifth attempt; the last two entries show that it
    // stays at the cap.
    for (long long ceiling : {100, 200, 400, 800, 1600, 1600, 1600}) {
      const auto d = backoff.next();
      EXPECT_GE(d.count(), 0);
      EXPECT_LE(d.count(), ceiling);
    }
    // Without the reset, the next round's first delay could be as long as 1600 ms and break its
    // ceiling of 100.
    backoff.reset();
  }
  // spread: hosts that start together do not retry together
  std::set<long long> firsts;
  // Each delay comes from a new Backoff, so objects seeded alike would leave a single value in the
  // set. Fifty draws from 0 to 500 ms may still collide now and then, hence more than 30 distinct
  // values and not 50.
  for (int i = 0; i < 50; ++i) firsts.insert(Backoff(500ms, 30s).next().count());
  EXPECT_GT(firsts.size(), 30u);
  EXPECT_LE(*firsts.rbegin(), 500);
}

TEST(MqttReasons, BrokerReasonCodesHaveTheirNames) {
  EXPECT_EQ(reasonName(0x87), "not authorized");
  EXPECT_EQ(reasonName(0x86), "bad user name or password");
  EXPECT_EQ(reasonName(0x97), "quota exceeded");
  // A code without a name of its own falls back to its hex value.
  EXPECT_EQ(reasonName(0xfe), "reason 0xfe");
}

TEST(MqttReasons, ATlsDiagnosisOfAClosedPortSaysSo) {
  TlsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = sms_test::free_port();
  // Nothing listens on the port, so the diagnosis ends at the TCP connect, before any TLS
  // handshake, and reports the socket error.
  EXPECT_EQ(diagnoseTls(endpoint, 2s), "Connection refused");
}

TEST(MqttGroupMembership, AMemberLeavesOnlyWhileAnotherFreshOneServesWithItsLinkUp) {
  const auto now = std::chrono::steady_clock::now();
  const auto peer = [&](bool online, bool serving, bool linkUp, std::chrono::seconds age) {
    PeerState p;
    p.online = online;
    p.serving = serving;
    p.linkUp = linkUp;
    // Setting the last sighting back by age tests staleness without sleeping: 90 s is past the 60
    // s limit passed below, 1 s is not.
    p.seen = now - age;
    return p;
  };
  struct Case {
    const char* name;
    bool ownLinkUp;
    std::map<std::string, PeerState> peers;
    bool serves;
  };
  const Case cases[] = {
      {"own link up", true, {{"a", peer(true, true, true, 0s)}}, true},
      {"alone", false, {}, true},
      {"a healthy member serves", false, {{"a", peer(true, true, true, 1s)}}, false},
      {"every other link down too", false, {{"a", peer(true, true, false, 1s)}}, true},
      {"the other left as well", false, {{"a", peer(true, false, true, 1s)}}, true},
      {"the other is offline", false, {{"a", peer(false, false, true, 1s)}}, true},
      {"the other's presence is stale", false, {{"a", peer(true, true, true, 90s)}}, true},
      {"one of two serves", false, {{"a", peer(true, true, false, 1s)}, {"b", peer(true, true, true, 1s)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With its own link down, a member steps aside only for a peer that is online, serving, linked
    // and fresh all at once. The rows that expect true with a peer break one of these conditions
    // each; the last row shows that one healthy peer among two is enough.
    EXPECT_EQ(shouldServe(c.ownLinkUp, c.peers, now, 60s), c.serves);
  }
  // a presence text as the members publish it
  const auto read =
      peerFromPresence(R"({"online":true,"serving":true,"plugins":[{"name":"S","link":{"up":false}},{"name":"T"}]})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->online && read->serving);
  // One plugin with its link down marks the whole member as down; T, which reports no link, does
  // not count against it.
  EXPECT_FALSE(read->linkUp);
  // Text that is not JSON, and JSON without the presence fields, give an empty result instead of
  // an exception.
  EXPECT_FALSE(peerFromPresence("not json"));
  EXPECT_FALSE(peerFromPresence(R"({"no":"presence"})"));
  const auto old = peerFromPresence(R"({"online":true,"plugins":[]})");
  ASSERT_TRUE(old);
  // An empty plugin list leaves no link that could be down, so linkUp is true.
  EXPECT_TRUE(old->serving && old->linkUp) << "a presence without the field serves";
}

} // namespace
} // namespace kavix_host
