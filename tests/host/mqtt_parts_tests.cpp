// The MQTT client's self-contained parts: the request queue's bounds and
// times, the reconnection delays and the names of the broker's refusals.
#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mqtt/backoff.h"
#include "mqtt/group_membership.h"
#include "mqtt/mqtt_reasons.h"
#include "mqtt/request_queue.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;
using Queue = RequestQueue<int>;
using Clock = Queue::Clock;

Queue::Entry entry(int n, std::size_t bytes, std::chrono::milliseconds startIn = 10s,
                   Clock::time_point expiresAt = Clock::time_point::max()) {
  return Queue::Entry{n, bytes, Clock::now() + startIn, expiresAt};
}

TEST(MqttRequestQueue, IsBoundedByCountAndByBytes) {
  Queue byCount(2, 1000);
  EXPECT_EQ(byCount.push(entry(1, 1)), Queue::Push::queued);
  EXPECT_EQ(byCount.push(entry(2, 1)), Queue::Push::queued);
  EXPECT_EQ(byCount.push(entry(3, 1)), Queue::Push::full);

  Queue byBytes(100, 1000);
  EXPECT_EQ(byBytes.push(entry(1, 600)), Queue::Push::queued);
  EXPECT_EQ(byBytes.push(entry(2, 401)), Queue::Push::full);
  EXPECT_EQ(byBytes.push(entry(3, 400)), Queue::Push::queued);
  EXPECT_EQ(byBytes.bytes(), 1000u);
  // taking one makes its bytes free again
  auto first = byBytes.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item, 1);
  byBytes.finished();
  EXPECT_EQ(byBytes.bytes(), 400u);
  EXPECT_EQ(byBytes.push(entry(4, 600)), Queue::Push::queued);
  // one larger than the whole bound never fits
  Queue small(100, 10);
  EXPECT_EQ(small.push(entry(1, 11)), Queue::Push::full);
}

TEST(MqttRequestQueue, TheReaperGetsWhatDidNotStartInTimeWhenItsTimeComes) {
  Queue queue(100, 1000);
  const auto start = Clock::now();
  queue.push(entry(1, 1, 200ms));
  queue.push(entry(2, 1, 5s, Clock::now() + 100ms)); // expires before its start time
  queue.push(entry(3, 1, 5s));
  auto late = queue.late();
  const auto waited = Clock::now() - start;
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].item, 2);
  EXPECT_GE(waited, 90ms);
  late = queue.late();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].item, 1);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.bytes(), 1u);
}

TEST(MqttRequestQueue, ClosingHandsBackWhatWaitedAndEndsTheWaiters) {
  Queue queue(100, 1000);
  auto reaper = std::async(std::launch::async, [&] { return queue.late().size(); });
  queue.push(entry(1, 5));
  queue.push(entry(2, 5));
  auto taken = queue.take();
  ASSERT_TRUE(taken);
  auto idle = std::async(std::launch::async, [&] { return queue.waitIdle(10s); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout) << "one is running";
  const auto left = queue.close();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].item, 2);
  EXPECT_EQ(queue.push(entry(3, 1)), Queue::Push::closed);
  EXPECT_FALSE(queue.take());
  ASSERT_EQ(reaper.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reaper.get(), 0u);
  queue.finished();
  ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(idle.get());
}

TEST(MqttBackoff, DelaysGrowToTheCapWithFullJitter) {
  Backoff backoff(100ms, 1600ms);
  // attempt n: within [0, min(cap, 100 ms * 2^n)]
  for (int round = 0; round < 3; ++round) {
    for (long long ceiling : {100, 200, 400, 800, 1600, 1600, 1600}) {
      const auto d = backoff.next();
      EXPECT_GE(d.count(), 0);
      EXPECT_LE(d.count(), ceiling);
    }
    backoff.reset();
  }
  // spread: hosts that start together do not retry together
  std::set<long long> firsts;
  for (int i = 0; i < 50; ++i) firsts.insert(Backoff(500ms, 30s).next().count());
  EXPECT_GT(firsts.size(), 30u);
  EXPECT_LE(*firsts.rbegin(), 500);
}

TEST(MqttReasons, BrokerReasonCodesHaveTheirNames) {
  EXPECT_EQ(reasonName(0x87), "not authorized");
  EXPECT_EQ(reasonName(0x86), "bad user name or password");
  EXPECT_EQ(reasonName(0x97), "quota exceeded");
  EXPECT_EQ(reasonName(0xfe), "reason 0xfe");
}

TEST(MqttReasons, ATlsDiagnosisOfAClosedPortSaysSo) {
  TlsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = sms_test::free_port();
  EXPECT_EQ(diagnoseTls(endpoint, 2s), "Connection refused");
}

TEST(MqttGroupMembership, AMemberLeavesOnlyWhileAnotherFreshOneServesWithItsLinkUp) {
  const auto now = std::chrono::steady_clock::now();
  const auto peer = [&](bool online, bool serving, bool linkUp, std::chrono::seconds age) {
    PeerState p;
    p.online = online;
    p.serving = serving;
    p.linkUp = linkUp;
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
    EXPECT_EQ(shouldServe(c.ownLinkUp, c.peers, now, 60s), c.serves);
  }
  // a presence text as the members publish it
  const auto read =
      peerFromPresence(R"({"online":true,"serving":true,"plugins":[{"name":"S","link":{"up":false}},{"name":"T"}]})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->online && read->serving);
  EXPECT_FALSE(read->linkUp);
  EXPECT_FALSE(peerFromPresence("not json"));
  EXPECT_FALSE(peerFromPresence(R"({"no":"presence"})"));
  const auto old = peerFromPresence(R"({"online":true,"plugins":[]})");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->serving && old->linkUp) << "a presence without the field serves";
}

} // namespace
} // namespace kavix_host
