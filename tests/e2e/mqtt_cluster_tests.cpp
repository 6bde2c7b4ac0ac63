// A fleet on a real broker cluster: three nats-server nodes on 127.0.0.1
// (MQTT 3.1.1 only, QoS 1 at most, no shared subscriptions), three hosts on
// three nodes with their own prefixes and the whole URI list, requesters on
// other nodes; one node killed with -9; a share group the broker ignores.
// And one rabbitmq-server node, which drops an MQTT 5 CONNECT unanswered.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "child_process.h"
#include "fleet_processes.h"
#include "nats_cluster.h"
#include "probes.h"
#include "rabbitmq_node.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto readyLimit = 15s;
const std::string isOnline = R"({"app":"live","stream":"demo"})";

// The "mqtt" object of a host that knows every URI given and serves its own
// prefix; mqtt.version left at its default unless given.
Poco::JSON::Object clusterMqtt(const std::string& name, const std::vector<std::string>& uris, const std::string& prefix,
                               const std::string& group, const std::string& version) {
  Poco::JSON::Object mqtt;
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  for (const auto& uri : uris) list->add(uri);
  mqtt.set("uri", list);
  mqtt.set("topic_prefix", prefix);
  mqtt.set("client_id", name);
  if (!group.empty()) mqtt.set("share_group", group);
  if (!version.empty()) mqtt.set("version", version);
  return mqtt;
}

class ClusterHost : public Host {
public:
  ClusterHost(const TempDir& dir, const std::string& name, std::uint16_t smsPort, const std::vector<std::string>& uris,
              const std::string& prefix, const std::string& group = "", const std::string& version = "")
      : Host(dir, name, smsPort, clusterMqtt(name, uris, prefix, group, version)) {}
};

// An MQTT 3.1.1 requester: each request goes on <topic>/req/<id>, its
// answer comes on <topic>/reply/<id>; answers are counted by id.
class Requester {
public:
  Requester(const std::string& uri, const std::string& name, int qos = 1)
      : qos_(qos), client_(uri, name + "-" + std::to_string(::getpid()), mqtt::create_options(MQTTVERSION_3_1_1)) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      const std::string topic = m->get_topic();
      const auto slash = topic.rfind('/');
      std::lock_guard<std::mutex> lock(mutex_);
      ++answers_[topic.substr(slash + 1)];
      payloads_.push_back(m->to_string());
      changed_.notify_all();
    });
    client_.set_connection_lost_handler([this](const std::string&) { ++lost_; });
    auto options = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).clean_session(true).finalize();
    if (!client_.connect(options)->wait_for(10s) || !client_.is_connected()) {
      throw std::runtime_error(name + " could not connect to " + uri);
    }
    for (const char* filter : {"site1/+/kxsms/isOnline/reply/+", "site1/+/kxsms/isOnline/reply"}) {
      if (!client_.subscribe(filter, 1)->wait_for(10s)) throw std::runtime_error("subscribe timed out");
    }
  }
  ~Requester() {
    try {
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    client_.disable_callbacks();
  }
  // `id` empty: on the request topic itself, answered on <topic>/reply (counted as "reply").
  void send(const std::string& prefix, const std::string& id, bool retained = false) {
    const std::string topic = prefix + "/kxsms/isOnline" + (id.empty() ? "" : "/req/" + id);
    client_.publish(topic, isOnline.data(), isOnline.size(), qos_, retained)->wait_for(5s);
  }
  int answers(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answers_.find(id);
    return it == answers_.end() ? 0 : it->second;
  }
  std::map<std::string, int> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  // Until every id has an answer, or the time is up.
  bool await(const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& id : ids) {
        if (answers_.find(id) == answers_.end()) return false;
      }
      return true;
    });
  }
  int lost() const { return lost_.load(); }

private:
  const int qos_;
  mqtt::async_client client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> answers_;
  std::vector<std::string> payloads_;
  std::atomic<int> lost_{0};
};

bool skipWithoutNats() { return NatsCluster::binary().empty(); }

// A rude front for a broker, passing the rest on to `target` byte for byte:
// drops5 reads the CONNECT and drops an MQTT 5 one before any CONNACK (as
// rabbitmq-server does); closesAtShare closes the session at a SUBSCRIBE of
// a $share/ filter; disconnectsAtShare sends an MQTT 5 DISCONNECT with
// reason 0x9E there first (as ejabberd does).
class RudeProxy {
public:
  enum class Mode { drops5, closesAtShare, disconnectsAtShare };
  RudeProxy(std::uint16_t target, Mode mode) : target_(target), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("proxy: no listening socket");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RudeProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int dropped() const { return dropped_.load(); }

private:
  void run() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      timeval limit{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // fixed header, remaining length (1 to 4 bytes), "\0\4MQTT", protocol level
      std::string head;
      const auto read = [&](std::size_t n) {
        while (n > 0) {
          char c = 0;
          if (::recv(client, &c, 1, 0) != 1) return false;
          head += c;
          --n;
        }
        return true;
      };
      bool ok = read(1);
      for (int i = 0; ok && i < 4; ++i) {
        ok = read(1);
        if (!(static_cast<unsigned char>(head.back()) & 0x80)) break;
      }
      ok = ok && read(7);
      if (!ok || (mode_ == Mode::drops5 && head.back() == 5)) {
        ++dropped_;
        ::close(client);
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      timeval none{0, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      ::send(upstream, head.data(), head.size(), MSG_NOSIGNAL);
      const bool watchShare = mode_ == Mode::closesAtShare || mode_ == Mode::disconnectsAtShare;
      // what is left of the CONNECT after the protocol level: its remaining length less 7
      std::size_t remaining = 0;
      for (std::size_t i = 1, shift = 0; i < head.size() - 7; ++i, shift += 7) {
        remaining |= static_cast<std::size_t>(static_cast<unsigned char>(head[i]) & 0x7f) << shift;
      }
      const std::size_t skip = remaining > 7 ? remaining - 7 : 0;
      pumps_.emplace_back([this, client, upstream, watchShare, skip] { pump(client, upstream, watchShare, skip); });
      pumps_.emplace_back([this, client, upstream] { pump(upstream, client, false); });
    }
  }
  // watchShare: parses the client's packets (after the `skip` bytes left of
  // its CONNECT) and acts at a SUBSCRIBE of a $share/ filter, not at an
  // UNSUBSCRIBE of one.
  void pump(int from, int to, bool watchShare, std::size_t skip = 0) {
    char buffer[16384];
    std::string pending;
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (!watchShare) {
        if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t whole = 0; // bytes of whole packets to pass on
      bool refuse = false;
      while (!refuse) {
        if (skip > 0) {
          const std::size_t take = std::min(skip, pending.size() - whole);
          whole += take;
          skip -= take;
          if (skip > 0) break;
          continue;
        }
        std::size_t length = 0, at = whole + 1;
        bool complete = false;
        for (int shift = 0; at < pending.size() && shift <= 21; shift += 7) {
          const auto byte = static_cast<unsigned char>(pending[at++]);
          length |= static_cast<std::size_t>(byte & 0x7f) << shift;
          if (!(byte & 0x80)) {
            complete = true;
            break;
          }
        }
        if (!complete || pending.size() - at < length) break;
        const std::size_t end = at + length;
        refuse = static_cast<unsigned char>(pending[whole]) == 0x82 &&
                 pending.substr(whole, end - whole).find("$share/") != std::string::npos;
        if (!refuse) whole = end;
      }
      if (whole > 0 && ::send(to, pending.data(), whole, MSG_NOSIGNAL) != static_cast<ssize_t>(whole)) break;
      pending.erase(0, whole);
      if (refuse) {
        ++dropped_;
        if (mode_ == Mode::disconnectsAtShare) {
          const unsigned char disconnect[] = {0xE0, 0x02, 0x9E, 0x00}; // reason 0x9E, no properties
          ::send(from, disconnect, sizeof disconnect, MSG_NOSIGNAL);
        }
        break;
      }
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  const std::uint16_t target_;
  const Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
  std::vector<std::thread> pumps_; // the accepting thread's own
};

bool connectedOn311(const ClusterHost& host) {
  const auto h = host.health();
  return h && h->optValue<std::string>("mqtt", "") == "connected" &&
         h->optValue<std::string>("mqtt_version", "") == "3.1.1";
}

TEST(MqttCluster, ThreeHostsOnThreeNodesAnswerOnceAndOneFailsOverWhenItsNodeIsKilled) {
  if (skipWithoutNats()) GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh test packages)";
  TempDir dir;
  // the node that is killed runs no JetStream: the others keep MQTT's QoS 1 going
  NatsCluster cluster(dir, {true, true, false});
  Emulator emulator(dir);
  std::vector<std::unique_ptr<ClusterHost>> hosts;
  const std::vector<std::string> prefixes{"site1/node1", "site1/node2", "site1/node3"};
  for (std::size_t i = 0; i < 3; ++i) {
    hosts.push_back(std::make_unique<ClusterHost>(dir, "host" + std::to_string(i + 1), emulator.port(), cluster.uris(i),
                                                  prefixes[i]));
  }
  for (const auto& host : hosts) {
    ASSERT_TRUE(sms_test::wait_until([&] { return connectedOn311(*host); }, readyLimit)) << host->log();
    EXPECT_EQ(host->count("MQTT version 3.1.1 in use"), 1);
    EXPECT_NE(host->metrics().find("kavix_mqtt_protocol_version{version=\"3.1.1\"} 1"), std::string::npos);
  }
  // the broker in use is named once the connector has the attempt's result
  EXPECT_TRUE(sms_test::wait_until([&] { return hosts[2]->healthText("mqtt_broker") == cluster.uri(2); }, 5s))
      << hosts[2]->healthText("mqtt_broker");

  // Requesters on the first two nodes; each host is asked from a node other than its own.
  // At QoS 0: nats 2.9 stores each QoS 1 message in JetStream, and in the
  // first minute of a cluster a node without JetStream can time out such a
  // store and drop the publisher (the host of node 3, here). The hosts still
  // subscribe and publish their presence at QoS 1 (granted 1, capped at 1).
  Requester first(cluster.uri(0), "req-a", 0);
  Requester second(cluster.uri(1), "req-b", 0);
  // Until each host's subscriptions have reached every node (a request sent earlier is lost, not late).
  for (std::size_t i = 0; i < 3; ++i) {
    Requester& requester = i == 0 ? second : first;
    ASSERT_TRUE(sms_test::wait_until(
        [&, n = 0]() mutable {
          const std::string id = "warm" + std::to_string(i) + "-" + std::to_string(n++);
          requester.send(prefixes[i], id);
          return requester.await({id}, 300ms);
        },
        readyLimit))
        << "host " << i + 1 << " never answered";
  }

  // One request to each host at a time: nats passes every QoS 1 message through JetStream.
  std::vector<std::string> firstIds, secondIds;
  for (int k = 0; k < 30; ++k) {
    std::vector<std::string> round[2];
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string id = "h" + std::to_string(i) + "n" + std::to_string(k);
      (i == 0 ? second : first).send(prefixes[i], id);
      (i == 0 ? secondIds : firstIds).push_back(id);
      round[i == 0 ? 1 : 0].push_back(id);
    }
    EXPECT_TRUE(first.await(round[0], 5s)) << k << cluster.log(2);
    EXPECT_TRUE(second.await(round[1], 5s)) << k;
  }
  for (const auto& id : firstIds) EXPECT_EQ(first.answers(id), 1) << id;
  for (const auto& id : secondIds) EXPECT_EQ(second.answers(id), 1) << id;
  for (const auto& payload : first.payloads()) {
    EXPECT_NE(payload.find("\"online\":true"), std::string::npos) << payload; // the reply text as on MQTT 5
  }

  // Node 3 dies; a request every 50 ms to each host goes on meanwhile.
  std::atomic<bool> sending{true};
  std::mutex sentMutex;
  std::vector<std::pair<std::string, Clock::time_point>> sent; // host 3's, from the first node
  std::vector<std::string> others;                             // hosts 1 and 2's
  std::thread sender([&] {
    for (int k = 0; sending; ++k) {
      const std::string suffix = "k" + std::to_string(k);
      second.send(prefixes[0], "h0" + suffix);
      first.send(prefixes[1], "h1" + suffix);
      first.send(prefixes[2], "h2" + suffix);
      {
        std::lock_guard<std::mutex> lock(sentMutex);
        others.push_back("h0" + suffix);
        others.push_back("h1" + suffix);
        sent.emplace_back("h2" + suffix, Clock::now());
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto killedAt = Clock::now();
  cluster.kill(2);
  const bool failedOver = sms_test::wait_until(
      [&] { return connectedOn311(*hosts[2]) && hosts[2]->healthText("mqtt_broker") != cluster.uri(2); }, 10s);
  const auto failoverTime = Clock::now() - killedAt;
  std::this_thread::sleep_for(1500ms);
  sending = false;
  sender.join();
  ASSERT_TRUE(failedOver) << hosts[2]->log() << cluster.log(0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(failoverTime).count();
  std::cout << "host 3 failed over to " << hosts[2]->healthText("mqtt_broker") << " in " << ms << " ms" << std::endl;
  EXPECT_LT(ms, 3000) << "failover within about 2 s";

  std::vector<std::string> firstOthers, secondOthers;
  for (const auto& id : others) (id[1] == '0' ? secondOthers : firstOthers).push_back(id);
  EXPECT_TRUE(first.await(firstOthers, 10s));
  EXPECT_TRUE(second.await(secondOthers, 10s));
  for (const auto& id : firstOthers) EXPECT_EQ(first.answers(id), 1) << id;
  for (const auto& id : secondOthers) EXPECT_EQ(second.answers(id), 1) << id;
  // Host 3's: none twice; each one sent once its host was back (and its subscriptions had spread) answered.
  int lostInGap = 0;
  std::vector<std::string> afterFailover;
  for (const auto& [id, at] : sent) {
    if (at > killedAt + failoverTime + 500ms) afterFailover.push_back(id);
  }
  ASSERT_FALSE(afterFailover.empty());
  EXPECT_TRUE(first.await(afterFailover, 10s));
  for (const auto& [id, at] : sent) {
    EXPECT_LE(first.answers(id), 1) << id;
    if (first.answers(id) == 0) ++lostInGap;
  }
  std::cout << "host 3: " << sent.size() - static_cast<std::size_t>(lostInGap) << " of " << sent.size() << " answered, "
            << lostInGap << " lost while it failed over" << std::endl;
  // The clients on the surviving nodes noticed nothing.
  EXPECT_EQ(first.lost(), 0);
  EXPECT_EQ(second.lost(), 0);
  EXPECT_EQ(hosts[0]->count("; reconnecting"), 0);
  EXPECT_EQ(hosts[1]->count("; reconnecting"), 0);
}

TEST(MqttCluster, AShareGroupOnABrokerWithoutSharedSubscriptionsIsReportedAndRunsNothingTwice) {
  if (skipWithoutNats()) GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh test packages)";
  TempDir dir;
  NatsCluster cluster(dir, {true, true});
  Emulator emulator(dir);
  ClusterHost a(dir, "member-a", emulator.port(), cluster.uris(0), "site1/group", "g1");
  ClusterHost b(dir, "member-b", emulator.port(), cluster.uris(1), "site1/group", "g1");
  for (const ClusterHost* host : {&a, &b}) {
    ASSERT_TRUE(sms_test::wait_until(
        [&] { return host->healthText("mqtt") == "share groups not supported by the broker"; }, readyLimit))
        << host->log();
    const auto h = host->health();
    EXPECT_EQ(h->optValue<std::string>("mqtt_version", ""), "3.1.1");
    EXPECT_NE(host->metrics().find("kavix_mqtt_share_groups_unsupported 1"), std::string::npos);
    EXPECT_EQ(host->count("share groups not supported by the broker"), 1) << host->log();
  }
  Requester requester(cluster.uri(1), "req-group");
  std::vector<std::string> ids;
  for (int k = 0; k < 20; ++k) {
    ids.push_back("g" + std::to_string(k));
    requester.send("site1/group", ids.back());
  }
  std::this_thread::sleep_for(2s);
  // No member runs a request of the group's topics: nothing answered, nothing run twice.
  for (const auto& id : ids) EXPECT_EQ(requester.answers(id), 0) << id;
  EXPECT_EQ(a.count("MQTT /kxsms/isOnline code="), 0);
  EXPECT_EQ(b.count("MQTT /kxsms/isOnline code="), 0);
  // Connected all along: no reconnection loop.
  EXPECT_EQ(a.count("; reconnecting"), 0);
  EXPECT_EQ(b.count("; reconnecting"), 0);
}

// The same conventions on one mosquitto, with mqtt.version fixed at 3.1.1:
// several requesters apart by their suffixes, the plain fallback, a retained
// request never run; auto speaking 5 to a broker that does, and 3.1.1 to one
// that drops an MQTT 5 CONNECT.
TEST(MqttCluster, OnThreeOneOneRequestersTellTheirAnswersApartAndARetainedRequestIsNeverRun) {
  TempDir dir;
  const std::uint16_t port = sms_test::free_port();
  std::string config = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  if (::geteuid() == 0) config += "user root\n";
  dir.write("mosquitto.conf", config);
  ChildProcess broker("mosquitto", {Binaries::broker(), "-c", dir.file("mosquitto.conf")}, dir.path());
  ASSERT_TRUE(sms_test::wait_until([&] { return acceptsConnections(port); }, readyLimit));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Emulator emulator(dir);

  Requester early(uri, "req-early");
  early.send("site1/old", "stale", true); // retained before any host listens
  ClusterHost fixed(dir, "host-311", emulator.port(), {uri}, "site1/old", "", "3.1.1");
  ClusterHost automatic(dir, "host-auto", emulator.port(), {uri}, "site1/new");
  ASSERT_TRUE(sms_test::wait_until([&] { return connectedOn311(fixed); }, readyLimit)) << fixed.log();
  ASSERT_TRUE(sms_test::wait_until([&] { return automatic.healthText("mqtt_version") == "5"; }, readyLimit));
  EXPECT_EQ(automatic.count("MQTT version 5 in use"), 1);

  // A broker that drops an MQTT 5 CONNECT before any CONNACK gets 3.1.1 from auto.
  RudeProxy rude(port, RudeProxy::Mode::drops5);
  ClusterHost fallback(dir, "host-rude", emulator.port(), {"tcp://127.0.0.1:" + std::to_string(rude.port())},
                       "site1/rude");
  ASSERT_TRUE(sms_test::wait_until([&] { return connectedOn311(fallback); }, readyLimit)) << fallback.log();
  EXPECT_GE(rude.dropped(), 1);

  Requester alice(uri, "req-alice");
  Requester bob(uri, "req-bob");
  ASSERT_TRUE(sms_test::wait_until(
      [&, n = 0]() mutable {
        const std::string id = "a-warm" + std::to_string(n++);
        alice.send("site1/old", id);
        return alice.await({id}, 300ms);
      },
      readyLimit));
  std::vector<std::string> aliceIds, bobIds;
  for (int k = 0; k < 10; ++k) {
    aliceIds.push_back("alice" + std::to_string(k));
    bobIds.push_back("bob" + std::to_string(k));
    alice.send("site1/old", aliceIds.back());
    bob.send("site1/old", bobIds.back());
  }
  EXPECT_TRUE(alice.await(aliceIds, 5s));
  EXPECT_TRUE(bob.await(bobIds, 5s));
  // each hears its own on reply/<suffix> (and everyone subscribed hears all: the suffix tells them apart)
  for (const auto& id : aliceIds) EXPECT_EQ(alice.answers(id), 1) << id;
  for (const auto& id : bobIds) EXPECT_EQ(bob.answers(id), 1) << id;
  alice.send("site1/old", "");
  EXPECT_TRUE(alice.await({"reply"}, 5s)); // the plain fallback, as on MQTT 5
  // The retained request came with the retain flag on subscribing: not run, and not answered
  // (its requester is long gone).
  EXPECT_TRUE(sms_test::wait_until([&] { return fixed.count("arrived retained and was not run") == 1; }, 5s))
      << fixed.log();
  EXPECT_EQ(early.answers("stale") + alice.answers("stale"), 0);
  // Every request ran once: as many runs as answers, none of them twice.
  int answers = 0;
  for (const auto& [id, n] : alice.all()) {
    EXPECT_EQ(n, 1) << id;
    answers += n;
  }
  EXPECT_EQ(fixed.count("MQTT /kxsms/isOnline code=0"), answers);
  alice.send("site1/rude", "via-proxy");
  EXPECT_TRUE(alice.await({"via-proxy"}, 5s)) << fallback.log();

  // A broker that closes the session at a shared SUBSCRIBE: found out, said
  // once, the shared filters never sent again, and no reconnection loop.
  RudeProxy closing(port, RudeProxy::Mode::closesAtShare);
  ClusterHost member(dir, "host-group", emulator.port(), {"tcp://127.0.0.1:" + std::to_string(closing.port())},
                     "site1/grp", "g1");
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return member.healthText("mqtt") == "share groups not supported by the broker"; }, readyLimit))
      << member.log();
  const int losses = member.count("; reconnecting");
  EXPECT_EQ(member.count("the session closed at the SUBSCRIBE"), 1) << member.log();
  // No loop: a host that kept sending the shared filters would lose its
  // session at each connection, several times in 6 s even with its backoff.
  // One late loss is allowed, for a session closed just before the count.
  std::this_thread::sleep_for(6s);
  EXPECT_LE(member.count("; reconnecting"), losses + 1) << member.log();
  // read again, not once: a loaded machine may catch the link between two reads of its state
  EXPECT_TRUE(sms_test::wait_until(
      [&] { return member.healthText("mqtt") == "share groups not supported by the broker"; }, 10s))
      << member.healthText("mqtt") << "\n"
      << member.log();
}

// rabbitmq-server drops an MQTT 5 CONNECT without a CONNACK: hosts left at
// auto take 3.1.1 (all of them, started together: a 3.1.1 attempt that
// fails while the broker still closes the 5 one must not lock a host out),
// answer on their prefixes, and a share group is found out once.
TEST(MqttCluster, OnRabbitMqHostsLeftAtAutoSpeakThreeOneOneAndAShareGroupIsReported) {
  if (RabbitMqNode::binary().empty()) {
    GTEST_SKIP() << "rabbitmq-server is not installed (scripts/deps.sh cluster test packages)";
  }
  TempDir dir;
  RabbitMqNode broker(dir, 60s);
  std::cout << "rabbitmq took MQTT connections after " << broker.startTime().count() << " ms" << std::endl;
  Emulator emulator(dir);
  std::vector<std::unique_ptr<ClusterHost>> hosts;
  for (int i = 1; i <= 3; ++i) {
    hosts.push_back(std::make_unique<ClusterHost>(dir, "rabbit" + std::to_string(i), emulator.port(),
                                                  std::vector<std::string>{broker.uri()},
                                                  "site1/rabbit" + std::to_string(i)));
  }
  ClusterHost member(dir, "rabbit-group", emulator.port(), {broker.uri()}, "site1/rgroup", "g1");
  for (const auto& host : hosts) {
    ASSERT_TRUE(sms_test::wait_until([&] { return connectedOn311(*host); }, readyLimit)) << host->log() << broker.log();
    EXPECT_EQ(host->count("MQTT version 3.1.1 in use"), 1);
  }
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return member.healthText("mqtt") == "share groups not supported by the broker"; }, readyLimit))
      << member.log();
  EXPECT_EQ(member.healthText("mqtt_version"), "3.1.1");
  EXPECT_EQ(member.count("share groups not supported by the broker"), 1) << member.log();
  EXPECT_NE(member.metrics().find("kavix_mqtt_share_groups_unsupported 1"), std::string::npos);

  Requester requester(broker.uri(), "req-rabbit");
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string prefix = "site1/rabbit" + std::to_string(i + 1);
    ASSERT_TRUE(sms_test::wait_until(
        [&, n = 0]() mutable {
          const std::string id = "warm" + std::to_string(i) + "-" + std::to_string(n++);
          requester.send(prefix, id);
          return requester.await({id}, 300ms);
        },
        readyLimit))
        << hosts[i]->log();
  }
  std::vector<std::string> ids, groupIds;
  for (int k = 0; k < 20; ++k) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      ids.push_back("r" + std::to_string(i) + "n" + std::to_string(k));
      requester.send("site1/rabbit" + std::to_string(i + 1), ids.back());
    }
    groupIds.push_back("g" + std::to_string(k));
    requester.send("site1/rgroup", groupIds.back());
  }
  EXPECT_TRUE(requester.await(ids, 10s));
  for (const auto& id : ids) EXPECT_EQ(requester.answers(id), 1) << id;
  requester.send("site1/rabbit1", "");
  EXPECT_TRUE(requester.await({"reply"}, 5s)); // the plain fallback
  // the group's requests: run by nobody, so never twice; the member stays connected
  std::this_thread::sleep_for(1s);
  for (const auto& id : groupIds) EXPECT_EQ(requester.answers(id), 0) << id;
  EXPECT_EQ(member.count("MQTT /kxsms/isOnline code="), 0);
  EXPECT_EQ(member.count("; reconnecting"), 0) << member.log();
  for (const auto& host : hosts) EXPECT_EQ(host->count("; reconnecting"), 0) << host->log();
}

// A host stopped (SIGTERM) just as its broker dies: paho is then still going
// through the URI list, and dropping its callbacks used to throw out of the
// shutdown (the host aborted about every other time). Four rounds of two hosts.
TEST(MqttCluster, AHostStoppedAsItsBrokerDiesExitsCleanly) {
  TempDir dir;
  Emulator emulator(dir);
  for (int round = 0; round < 4; ++round) {
    const std::uint16_t port = sms_test::free_port();
    std::string config = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    if (::geteuid() == 0) config += "user root\n";
    dir.write("mosquitto.conf", config);
    ChildProcess broker("mosquitto", {Binaries::broker(), "-c", dir.file("mosquitto.conf")}, dir.path());
    ASSERT_TRUE(sms_test::wait_until([&] { return acceptsConnections(port); }, readyLimit));
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> list{uri, uri, uri};
    ClusterHost a(dir, "stop-a" + std::to_string(round), emulator.port(), list, "site1/stopa", "", "3.1.1");
    ClusterHost b(dir, "stop-b" + std::to_string(round), emulator.port(), list, "site1/stopb");
    for (const ClusterHost* host : {&a, &b}) {
      ASSERT_TRUE(sms_test::wait_until([&] { return host->healthText("mqtt") == "connected"; }, readyLimit))
          << host->log();
    }
    ::kill(broker.pid(), SIGKILL);
    ::kill(a.process().pid(), SIGTERM);
    ::kill(b.process().pid(), SIGTERM);
    EXPECT_EQ(a.process().stop(SIGTERM, 10s), 0) << a.log();
    EXPECT_EQ(b.process().stop(SIGTERM, 10s), 0) << b.log();
  }
}

// A broker that answers a shared SUBSCRIBE with DISCONNECT 0x9E (ejabberd):
// found out, and the host connects again without the shared filters (paho
// calls no connection-lost handler after a DISCONNECT from the broker).
TEST(MqttCluster, ABrokerThatDisconnectsAtAShareGroupIsReportedAndConnectedToAgain) {
  TempDir dir;
  const std::uint16_t port = sms_test::free_port();
  std::string config = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  if (::geteuid() == 0) config += "user root\n";
  dir.write("mosquitto.conf", config);
  ChildProcess broker("mosquitto", {Binaries::broker(), "-c", dir.file("mosquitto.conf")}, dir.path());
  ASSERT_TRUE(sms_test::wait_until([&] { return acceptsConnections(port); }, readyLimit));
  Emulator emulator(dir);
  RudeProxy disconnecting(port, RudeProxy::Mode::disconnectsAtShare);
  ClusterHost member(dir, "host-disconnected", emulator.port(),
                     {"tcp://127.0.0.1:" + std::to_string(disconnecting.port())}, "site1/dgrp", "g1");
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return member.healthText("mqtt") == "share groups not supported by the broker"; }, readyLimit))
      << member.healthText("mqtt") << "\n"
      << member.log();
  EXPECT_EQ(member.count("the broker closed the session: shared subscriptions not supported"), 1) << member.log();
  // connected again, and the shared filters not sent again: no loop. A
  // shared SUBSCRIBE already on its way as the first drop is seen may cost
  // one more; after that the count stands still.
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        return member.healthText("mqtt") == "share groups not supported by the broker" &&
               member.count("; reconnecting") >= 1;
      },
      readyLimit));
  std::this_thread::sleep_for(3s);
  const int settled = disconnecting.dropped();
  EXPECT_LE(settled, 2);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(disconnecting.dropped(), settled) << "the host keeps sending the shared filters";
  EXPECT_LE(member.count("; reconnecting"), 2) << member.log();
  EXPECT_EQ(member.healthText("mqtt"), "share groups not supported by the broker") << member.log();
}

} // namespace
} // namespace e2e
