// Several nodes on one broker, as processes on 127.0.0.1: per-node topic
// prefixes, a share group in front of one media service (also while one of
// its hosts is killed), a bridged pair of brokers, presence with the last
// will, and TLS with a client certificate and a password.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "certificates.h"
#include "child_process.h"
#include "fleet_processes.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto readyLimit = 15s;

std::string brokerConfig(std::uint16_t port, const std::string& extra = "") {
  std::string config = "listener " + std::to_string(port) +
                       " 127.0.0.1\n"
                       "allow_anonymous true\npersistence false\nset_tcp_nodelay true\n";
  if (::geteuid() == 0) config += "user root\n"; // its folder is ours, not the mosquitto user's
  return config + extra;
}

class Broker {
public:
  // `config` is the whole file when given; otherwise one plain listener.
  Broker(const TempDir& dir, const std::string& name, std::string config = "", std::uint16_t port = 0)
      : port_(port ? port : sms_test::free_port()) {
    if (config.empty()) config = brokerConfig(port_);
    dir.write(name + ".conf", config);
    process_ = std::make_unique<ChildProcess>(
        name, std::vector<std::string>{Binaries::broker(), "-c", dir.file(name + ".conf")}, dir.path());
    if (!sms_test::wait_until([&] { return acceptsConnections(port_) || !process_->running(); }, readyLimit) ||
        !process_->running()) {
      throw std::runtime_error(name + " did not start: " + process_->errTail());
    }
  }
  std::uint16_t port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

Poco::JSON::Object mqttConfig(const std::string& uri, const std::string& prefix = "", const std::string& group = "",
                              const std::string& clientId = "") {
  Poco::JSON::Object mqtt;
  mqtt.set("uri", uri);
  if (!prefix.empty()) mqtt.set("topic_prefix", prefix);
  if (!group.empty()) mqtt.set("share_group", group);
  if (!clientId.empty()) mqtt.set("client_id", clientId);
  return mqtt;
}

struct Received {
  std::string topic;
  std::string payload;
  std::string correlation;
  bool retained = false;
  Clock::time_point at;
};

// A requester with its own reply topic: counts the answers by correlation data.
class Requester {
public:
  explicit Requester(std::uint16_t port, const std::string& name = "req")
      : client_("tcp://127.0.0.1:" + std::to_string(port),
                name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial()),
                mqtt::create_options(MQTTVERSION_5)),
        replyTopic_("replies/" + name + "/" + std::to_string(::getpid()) + "/" + std::to_string(serial())) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      Received r;
      r.topic = m->get_topic();
      r.payload = m->to_string();
      r.retained = m->is_retained();
      r.at = Clock::now();
      const auto& props = m->get_properties();
      if (props.contains(mqtt::property::CORRELATION_DATA)) {
        r.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!r.correlation.empty()) ++answers_[r.correlation];
      received_.push_back(std::move(r));
      changed_.notify_all();
    });
    auto options = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize();
    if (!client_.connect(options)->wait_for(10s) || !client_.is_connected()) {
      throw std::runtime_error("requester could not connect");
    }
    subscribe(replyTopic_);
  }
  ~Requester() {
    try {
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    client_.disable_callbacks();
  }
  const std::string& replyTopic() const { return replyTopic_; }
  void subscribe(const std::string& filter, int qos = 1) {
    if (!client_.subscribe(filter, qos)->wait_for(10s)) throw std::runtime_error("subscribe timed out: " + filter);
  }
  // responseTopic "-" leaves the property out.
  void send(const std::string& topic, const std::string& payload, const std::string& correlation,
            std::string responseTopic = "", int qos = 1, bool retained = false) {
    if (responseTopic.empty()) responseTopic = replyTopic_;
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), qos, retained);
    mqtt::properties props;
    if (responseTopic != "-") props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, responseTopic));
    if (!correlation.empty()) props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation));
    message->set_properties(std::move(props));
    client_.publish(message);
  }
  std::optional<Received> waitFor(const std::function<bool(const Received&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, limit, [&] {
      for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
        if (match(*it)) {
          found = *it;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Sends and waits for the reply with this correlation, sending again while
  // none comes (a subscription or a bridge still on its way).
  std::optional<Received> ask(const std::string& topic, const std::string& payload, const std::string& correlation,
                              std::chrono::milliseconds limit = 15s, const std::string& responseTopic = "") {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      send(topic, payload, correlation, responseTopic);
      if (auto r = waitFor([&](const Received& m) { return m.correlation == correlation; }, 500ms)) return r;
    }
    return std::nullopt;
  }
  // One publication, awaited: for a check that every request is answered
  // exactly once (ask() publishes again when an answer is slow).
  std::optional<Received> askOnce(const std::string& topic, const std::string& payload, const std::string& correlation,
                                  std::chrono::milliseconds limit = 15s) {
    send(topic, payload, correlation);
    return waitFor([&](const Received& m) { return m.correlation == correlation; }, limit);
  }
  int answers(const std::string& correlation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = answers_.find(correlation);
    return it == answers_.end() ? 0 : it->second;
  }
  std::map<std::string, int> allAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  std::map<std::string, Clock::time_point> firstAnswerTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, Clock::time_point> times;
    for (const auto& r : received_) {
      if (!r.correlation.empty()) times.emplace(r.correlation, r.at);
    }
    return times;
  }
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Blocks until an answer with one of `ids` comes or `limit` passes.
  void waitChange(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto before = received_.size();
    changed_.wait_for(lock, limit, [&] { return received_.size() != before; });
  }

private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  mqtt::async_client client_;
  std::string replyTopic_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::map<std::string, int> answers_;
};

// The retained presence on `topic` that a fresh subscriber gets, once it matches.
Poco::JSON::Object::Ptr presenceOn(std::uint16_t port, const std::string& topic,
                                   const std::function<bool(const Poco::JSON::Object&)>& match,
                                   std::chrono::milliseconds limit = 15s) {
  Poco::JSON::Object::Ptr found;
  sms_test::wait_until(
      [&] {
        Requester fresh(port, "presence");
        fresh.subscribe(topic);
        const auto m = fresh.waitFor(
            [&](const Received& r) {
              auto object = parseObject(r.payload);
              return r.retained && object && match(*object);
            },
            500ms);
        if (m) found = parseObject(m->payload);
        return found != nullptr;
      },
      limit);
  return found;
}

bool online(const Poco::JSON::Object& o) { return o.optValue("online", false); }

// Keeps `window` requests in flight until `total` are sent; a request not
// answered within `patience` gives its place up (it is counted as lost by
// the caller, from the answers). `beforeEach(i)` runs before request i.
struct RequestRun {
  std::vector<Clock::time_point> sentAt;
};
RequestRun runRequests(Requester& requester, const std::string& topic, int total, int window,
                       const std::function<void(int)>& beforeEach = {}, std::chrono::milliseconds patience = 3s) {
  RequestRun run;
  run.sentAt.resize(static_cast<std::size_t>(total));
  std::map<int, Clock::time_point> open;
  const std::string payload = R"({"app":"live","stream":"demo"})";
  for (int i = 0; i < total; ++i) {
    if (beforeEach) beforeEach(i);
    while (static_cast<int>(open.size()) >= window) {
      for (auto it = open.begin(); it != open.end();) {
        const bool answered = requester.answers("q" + std::to_string(it->first)) > 0;
        it = answered || Clock::now() - it->second > patience ? open.erase(it) : std::next(it);
      }
      if (static_cast<int>(open.size()) >= window) requester.waitChange(50ms);
    }
    run.sentAt[static_cast<std::size_t>(i)] = Clock::now();
    open.emplace(i, run.sentAt[static_cast<std::size_t>(i)]);
    requester.send(topic, payload, "q" + std::to_string(i));
  }
  return run;
}

// The ids of q0..q<total-1> without an answer, for a failure message.
std::string unanswered(Requester& requester, int total) {
  const auto answers = requester.allAnswers();
  std::string out;
  for (int i = 0; i < total; ++i) {
    const std::string id = "q" + std::to_string(i);
    if (!answers.count(id)) out += (out.empty() ? "" : " ") + id;
  }
  return out;
}

class MqttFleet : public ::testing::Test {
protected:
  // The hosts are gone by now: their logs are in the folder.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".log")
        std::cerr << "[" << entry.path().stem().string() << "]\n" << readFile(entry.path().string()) << "\n";
    }
  }
  TempDir dir;
};

const char* deviceRequest =
    R"({"uac_ip":"10.0.0.7","uac_port":5060,"uac_code":"34020000001110000007",)"
    R"("channel_id":"34020000001320000001","uac_rtp_src_port":40000,"uas_ip":"10.0.0.1",)"
    R"("uas_port":5060,"uas_code":"34020000002000000001","uas_pwd":"pw","regist_expires":3600,)";

TEST_F(MqttFleet, TwoNodesWithTheirOwnPrefixesServeOnlyTheirOwnRequests) {
  Broker broker(dir, "broker");
  Emulator emulatorA(dir, "emulator-a"), emulatorB(dir, "emulator-b");
  Host a(dir, "host-a", emulatorA.port(), mqttConfig(broker.uri(), "site/a"));
  Host b(dir, "host-b", emulatorB.port(), mqttConfig(broker.uri(), "site/b"));
  // a presence comes after the node's subscriptions: then they are in place
  ASSERT_TRUE(presenceOn(broker.port(), "site/a/kxsms/presence", online));
  ASSERT_TRUE(presenceOn(broker.port(), "site/b/kxsms/presence", online));

  Requester requester(broker.port());
  requester.subscribe("site/+/kxsms/messages");
  constexpr int devices = 20;
  for (int i = 0; i < devices; ++i) {
    const std::string id = std::to_string(i);
    requester.send("site/a/kxsms/createGBDevice",
                   std::string(deviceRequest) + R"("unique_id":"dev-a-)" + id + R"(","app":"rtp","stream":"a-)" + id +
                       "\"}",
                   "dev" + id);
  }
  ASSERT_TRUE(sms_test::wait_until([&] { return requester.allAnswers().size() >= devices; }, 20s));
  for (int i = 0; i < devices; ++i) {
    const std::string correlation = "dev" + std::to_string(i);
    auto reply = requester.waitFor([&](const Received& r) { return r.correlation == correlation; }, 1s);
    ASSERT_TRUE(reply) << correlation;
    EXPECT_EQ(parseObject(reply->payload)->getValue<int>("code"), 0) << reply->payload;
  }

  // node A's service holds every device, node B's none
  auto listA = requester.askOnce("site/a/kxsms/getMediaList", "{}", "list-a");
  auto listB = requester.askOnce("site/b/kxsms/getMediaList", "{}", "list-b");
  ASSERT_TRUE(listA && listB);
  EXPECT_EQ(parseObject(listA->payload)->getArray("streams")->size(), static_cast<std::size_t>(devices + 1));
  EXPECT_EQ(parseObject(listB->payload)->getArray("streams")->size(), 1u) << listB->payload;
  auto onlineB = requester.askOnce("site/b/kxsms/isOnline", R"({"app":"rtp","stream":"a-0"})", "on-b");
  ASSERT_TRUE(onlineB);
  EXPECT_EQ(onlineB->payload, R"({"code":0,"msg":"success","online":false})");

  // events stay under the node's own mount; each request was answered once
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        int created = 0;
        for (const auto& r : requester.received()) created += r.payload.find("device_created") != std::string::npos;
        return created >= devices;
      },
      10s));
  for (const auto& r : requester.received()) {
    if (r.payload.find("\"event\"") != std::string::npos) {
      EXPECT_EQ(r.topic, "site/a/kxsms/messages") << r.payload;
    }
  }
  for (const auto& [id, times] : requester.allAnswers()) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(a.loggedAtLeast(devices, "/kxsms/createGBDevice"), devices);
  EXPECT_EQ(b.logged("/kxsms/createGBDevice"), 0);
  EXPECT_NE(a.metrics().find("kavix_mqtt_requests_total{code=\"0\",topic=\"/kxsms/createGBDevice\"} " +
                             std::to_string(devices)),
            std::string::npos);
}

TEST_F(MqttFleet, AResponseTopicNamingOneOfTheNodesTopicsIsAnsweredOnTheFallbackOnce) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  Host host(dir, "host", emulator.port(), mqttConfig(broker.uri()));
  ASSERT_TRUE(presenceOn(broker.port(), "/kxsms/presence", online));
  Requester requester(broker.port());
  requester.subscribe("/kxsms/+/reply");
  requester.subscribe("/kxsms/messages");
  auto reply = requester.ask("/kxsms/getSmsConfig", "{}", "bounce", 15s, "/kxsms/getSmsConfig");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "/kxsms/getSmsConfig/reply");
  auto injected = requester.ask("/kxsms/getConfig", R"({"key":"server_id"})", "inject", 15s, "/kxsms/messages");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->topic, "/kxsms/getConfig/reply");
  // one request each reached the service: the reply did not come back in as a request
  ASSERT_TRUE(sms_test::wait_until([&] { return host.logged("/kxsms/getConfig") >= 1; }, 5s));
  EXPECT_EQ(host.loggedAtLeast(1, "/kxsms/getSmsConfig"), 1);
  EXPECT_EQ(host.logged("/kxsms/getConfig"), 1);
  for (const auto& r : requester.received()) {
    EXPECT_NE(r.topic, "/kxsms/messages") << r.payload;
  }
}

struct ShareGroup {
  ShareGroup(const TempDir& dir, const Broker& broker, std::uint16_t smsPort) {
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "h" + std::to_string(i) + "-" + std::to_string(::getpid());
      ids.push_back(id);
      hosts.push_back(std::make_unique<Host>(dir, "host-" + std::to_string(i), smsPort,
                                             mqttConfig(broker.uri(), "fleet", "g", id)));
    }
  }
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<Host>> hosts;
};

TEST_F(MqttFleet, ThreeHostsInAShareGroupAnswerEachOf3000RequestsOnce) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  ShareGroup group(dir, broker, emulator.port());
  for (const auto& id : group.ids) ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + id, online)) << id;

  Requester requester(broker.port());
  constexpr int total = 3000;
  runRequests(requester, "fleet/kxsms/isOnline", total, 32);
  ASSERT_TRUE(sms_test::wait_until([&] { return requester.allAnswers().size() >= total; }, 30s))
      << requester.allAnswers().size() << " answered";
  const auto answers = requester.allAnswers();
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(total));
  for (const auto& [id, times] : answers) ASSERT_EQ(times, 1) << id;
  int served = 0;
  sms_test::wait_until(
      [&] {
        served = 0;
        for (auto& host : group.hosts) served += host->logged("/kxsms/isOnline");
        return served >= total;
      },
      5s);
  EXPECT_EQ(served, total);
  for (auto& host : group.hosts) EXPECT_GT(host->logged("/kxsms/isOnline"), 0) << "a member took no request";
}

TEST_F(MqttFleet, AShareGroupGoesOnAnsweringWhenOneHostIsKilled) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  ShareGroup group(dir, broker, emulator.port());
  for (const auto& id : group.ids) ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + id, online)) << id;

  Requester requester(broker.port());
  requester.subscribe("fleet/kxsms/presence/#");
  const std::string victim = group.ids[1];
  Clock::time_point killedAt{}, willAt{};
  constexpr int total = 3000;
  const auto victimGone = [&](const Received& r) {
    return r.topic == "fleet/kxsms/presence/" + victim && r.payload.find("\"online\":false") != std::string::npos;
  };
  const RequestRun run = runRequests(requester, "fleet/kxsms/isOnline", total, 32, [&](int i) {
    if (i != 1000) return;
    group.hosts[1]->process().kill(); // SIGKILL, reaped
    killedAt = Clock::now();
    // Until the broker has seen the connection go (its will is out), it may
    // still deal requests to the dead member, and drops them: the rest of
    // the run is published after that, and all of it must be answered.
    requester.waitFor(victimGone, 10s);
  });
  // every request sent after the kill gets its answer (the ones the victim
  // held are gone with it: those are counted below)
  sms_test::wait_until(
      [&] {
        const auto answers = requester.allAnswers();
        for (int i = total - 1; i >= 1000; --i) {
          if (!answers.count("q" + std::to_string(i))) return false;
        }
        return true;
      },
      30s);
  const auto will = requester.waitFor(victimGone, 10s);
  ASSERT_TRUE(will) << "no last will";
  willAt = will->at;
  EXPECT_NE(will->payload.find("connection lost"), std::string::npos);

  const auto answers = requester.allAnswers();
  int lostBeforeKill = 0, lostBeforeWill = 0;
  for (int i = 0; i < total; ++i) {
    const std::string id = "q" + std::to_string(i);
    const auto it = answers.find(id);
    const int times = it == answers.end() ? 0 : it->second;
    ASSERT_LE(times, 1) << id << " answered twice";
    const auto sent = run.sentAt[static_cast<std::size_t>(i)];
    if (times == 0 && sent < killedAt) ++lostBeforeKill;
    if (times == 0 && sent >= killedAt && sent < willAt) ++lostBeforeWill;
    if (sent >= willAt) {
      EXPECT_EQ(times, 1) << id << " was published after the broker saw the kill and not answered";
    }
  }
  // the ones dealt to the victim before it died are gone with its session
  std::cerr << "lost: " << lostBeforeKill << " published before the kill, " << lostBeforeWill
            << " after it but before the broker noticed ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(willAt - killedAt).count() << " ms)\n";
  EXPECT_LE(lostBeforeKill, 32);
  EXPECT_GT(group.hosts[0]->logged("/kxsms/isOnline") + group.hosts[2]->logged("/kxsms/isOnline"), 2000);
}

// A member whose media link is down leaves its share group while another
// member serves, so that its share goes to the healthy ones; it comes back
// once its link is up.
// A member's presence is weighed by the others, not answered with theirs:
// members that echoed each other published thousands a second, which
// filled the client's queue and cost requests their replies.
TEST_F(MqttFleet, AShareGroupIsQuietOnItsPresenceTopicsWhileNothingChanges) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  ShareGroup group(dir, broker, emulator.port());
  for (const auto& id : group.ids) ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + id, online)) << id;
  Requester watcher(broker.port(), "watcher");
  watcher.subscribe("fleet/kxsms/presence/+");
  std::this_thread::sleep_for(3s); // a span to count in: nothing to wait for
  int fresh = 0;
  for (const auto& r : watcher.received()) fresh += r.retained ? 0 : 1;
  // a refresh each (every 20 s) and a late link report at most
  EXPECT_LE(fresh, 2 * static_cast<int>(group.ids.size())) << "presences published in 3 s";
  Requester requester(broker.port());
  constexpr int total = 200;
  runRequests(requester, "fleet/kxsms/isOnline", total, 16);
  ASSERT_TRUE(sms_test::wait_until([&] { return requester.allAnswers().size() >= total; }, 20s))
      << requester.allAnswers().size() << " answered; not: " << unanswered(requester, total);
  for (auto& host : group.hosts) EXPECT_EQ(host->count("publish=failed"), 0);
}

TEST_F(MqttFleet, AShareGroupMemberWhoseLinkIsDownLeavesWhileOthersServeAndComesBack) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  ShareGroup group(dir, broker, emulator.port());
  const auto deadPort = sms_test::free_port();
  const std::string downId = "h4-" + std::to_string(::getpid());
  Host down(dir, "host-4", deadPort, mqttConfig(broker.uri(), "fleet", "g", downId));
  for (const auto& id : group.ids) ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + id, online)) << id;
  ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + downId, [](const Poco::JSON::Object& o) {
    return online(o) && !o.optValue("serving", true);
  })) << "the member with its link down still serves";
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return down.health()->optValue<std::string>("mqtt_share_group", "").find("left share group g") == 0; },
      10s));

  Requester requester(broker.port());
  constexpr int total = 400;
  const RequestRun run = runRequests(requester, "fleet/kxsms/isOnline", total, 16);
  ASSERT_TRUE(sms_test::wait_until([&] { return requester.allAnswers().size() >= total; }, 20s))
      << requester.allAnswers().size() << " answered; not: " << unanswered(requester, total);
  const auto times = requester.firstAnswerTimes();
  for (int i = 0; i < total; ++i) {
    const std::string id = "q" + std::to_string(i);
    ASSERT_EQ(requester.answers(id), 1) << id;
    EXPECT_LT(times.at(id) - run.sentAt[static_cast<std::size_t>(i)], 2s) << id << " waited";
  }
  EXPECT_EQ(down.logged("/kxsms/isOnline", "-1"), 0) << "the member with its link down took requests";

  // its link comes up: it serves again
  Emulator late(dir, "emulator-late", deadPort);
  ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/" + downId,
                         [](const Poco::JSON::Object& o) { return online(o) && o.optValue("serving", false); }));
  // its presence says it serves once it has subscribed again: the next requests reach it too
  Requester again(broker.port(), "again");
  runRequests(again, "fleet/kxsms/isOnline", total, 16);
  ASSERT_TRUE(sms_test::wait_until([&] { return down.logged("/kxsms/isOnline") > 0; }, 20s))
      << "the member did not come back";
}

// Every member's link down: none leaves, the group still answers (with the error envelope).
TEST_F(MqttFleet, AShareGroupWhoseMembersAllHaveTheirLinkDownStillAnswers) {
  Broker broker(dir, "broker");
  const auto deadPort = sms_test::free_port();
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 1; i <= 2; ++i) {
    hosts.push_back(std::make_unique<Host>(dir, "host-" + std::to_string(i), deadPort,
                                           mqttConfig(broker.uri(), "fleet", "g", "d" + std::to_string(i))));
  }
  for (int i = 1; i <= 2; ++i)
    ASSERT_TRUE(presenceOn(broker.port(), "fleet/kxsms/presence/d" + std::to_string(i), online));
  Requester requester(broker.port());
  // each waits for the link in vain: sent together, answered together
  constexpr int total = 6;
  for (int i = 0; i < total; ++i) {
    requester.send("fleet/kxsms/isOnline", R"({"app":"live","stream":"demo"})", "all-down-" + std::to_string(i));
  }
  ASSERT_TRUE(sms_test::wait_until([&] { return requester.allAnswers().size() >= total; }, 15s))
      << requester.allAnswers().size() << " answered";
  for (const auto& r : requester.received()) EXPECT_NE(r.payload.find("\"code\":-1"), std::string::npos) << r.payload;
  EXPECT_EQ(hosts[0]->health()->optValue<std::string>("mqtt_share_group", ""), "");
}

// Milliseconds of the day of the last log line that contains `text`; -1 when none.
long lastLineAt(const std::string& log, const std::string& text) {
  const auto pos = log.rfind(text);
  if (pos == std::string::npos) return -1;
  const auto start = log.rfind('\n', pos);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, pos);
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
  return ((h * 60L + m) * 60L + sec) * 1000L + ms;
}

// After a broker restart the hosts come back spread out (jittered backoff),
// resubscribed, and each request is answered once.
TEST_F(MqttFleet, TenHostsComeBackSpreadOutAfterABrokerRestart) {
  const auto port = sms_test::free_port();
  auto broker = std::make_unique<Broker>(dir, "broker", "", port);
  Emulator emulator(dir, "emulator");
  constexpr int count = 10;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < count; ++i) {
    hosts.push_back(std::make_unique<Host>(dir, "host-" + std::to_string(i), emulator.port(),
                                           mqttConfig(broker->uri(), "n" + std::to_string(i))));
  }
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(presenceOn(port, "n" + std::to_string(i) + "/kxsms/presence", online)) << i;
  }
  broker.reset();
  std::this_thread::sleep_for(300ms); // an outage the hosts notice
  broker = std::make_unique<Broker>(dir, "broker-again", "", port);
  const auto restarted = Clock::now();
  Requester requester(port);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(requester.ask("n" + std::to_string(i) + "/kxsms/isOnline", R"({"app":"live","stream":"demo"})",
                              "back-" + std::to_string(i), 15s))
        << "host " << i << " did not come back";
  }
  const auto fullService = Clock::now() - restarted;
  // once back, one request each is answered exactly once
  for (int i = 0; i < count; ++i) {
    requester.send("n" + std::to_string(i) + "/kxsms/isOnline", R"({"app":"live","stream":"demo"})",
                   "once-" + std::to_string(i));
  }
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        for (int i = 0; i < count; ++i) {
          if (requester.answers("once-" + std::to_string(i)) < 1) return false;
        }
        return true;
      },
      10s));
  std::this_thread::sleep_for(300ms); // a duplicate has no event to wait for
  for (int i = 0; i < count; ++i) EXPECT_EQ(requester.answers("once-" + std::to_string(i)), 1) << i;
  std::vector<long> connects;
  for (auto& host : hosts) connects.push_back(lastLineAt(host->process().err(), "MQTT connected to"));
  const auto [first, last] = std::minmax_element(connects.begin(), connects.end());
  ASSERT_GE(*first, 0);
  std::cerr << "full service " << std::chrono::duration_cast<std::chrono::milliseconds>(fullService).count()
            << " ms after the restart; CONNECTs spread over " << (*last - *first) << " ms\n";
  EXPECT_GT(*last - *first, 30) << "the hosts reconnected at once";
}

// Two hosts without a prefix on one broker take the same requests and
// overwrite each other's presence: the second one to come says so.
TEST_F(MqttFleet, ASecondHostOnTheSamePresenceTopicIsWarnedAbout) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  Host first(dir, "host-1", emulator.port(), mqttConfig(broker.uri(), "", "", "first-node"));
  ASSERT_TRUE(presenceOn(broker.port(), "/kxsms/presence", online));
  Host second(dir, "host-2", emulator.port(), mqttConfig(broker.uri(), "", "", "second-node"));
  EXPECT_TRUE(sms_test::wait_until(
      [&] { return second.process().err().find("also shows first-node") != std::string::npos; }, 10s))
      << second.process().errTail();
}

TEST_F(MqttFleet, ARequesterOnOneBrokerReachesAHostOnABridgedBroker) {
  Broker near(dir, "broker-1");
  const auto farPort = sms_test::free_port();
  // the stand-in for a broker cluster: broker 2 bridges the node's mount both
  // ways and the requesters' reply topics back, in MQTT 5 so that Response
  // Topic and Correlation Data cross
  const std::string bridge = "connection to-broker-1\n"
                             "address 127.0.0.1:" +
                             std::to_string(near.port()) +
                             "\n"
                             "bridge_protocol_version mqttv50\n"
                             "cleansession true\n"
                             "remote_clientid bridge-" +
                             std::to_string(::getpid()) +
                             "\n"
                             "topic far/# both 1\n"
                             "topic replies/# out 1\n";
  Broker far(dir, "broker-2", brokerConfig(farPort, bridge), farPort);
  Emulator emulator(dir, "emulator");
  Host host(dir, "host", emulator.port(), mqttConfig(far.uri(), "far"));

  Requester requester(near.port());
  requester.subscribe("far/kxsms/+/reply");
  auto reply = requester.ask("far/kxsms/isOnline", R"({"app":"live","stream":"demo"})", "across", 20s);
  ASSERT_TRUE(reply) << "no answer across the bridge";
  EXPECT_EQ(reply->topic, requester.replyTopic());
  EXPECT_EQ(reply->payload, R"({"code":0,"msg":"success","online":true})");
  // the fallback lives under the mount, which the bridge carries too
  requester.send("far/kxsms/getConfig", R"({"key":"server_id"})", "", "-");
  const auto fallback =
      requester.waitFor([](const Received& r) { return r.topic == "far/kxsms/getConfig/reply"; }, 10s);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->payload, R"({"code":0,"key":"server_id","msg":"success","value":"sms-emulator"})");
  // and so does the node's presence, retained on the far side
  EXPECT_TRUE(presenceOn(near.port(), "far/kxsms/presence", online));
}

TEST_F(MqttFleet, PresenceIsOnlineAfterStartAndOfflineFromTheLastWillAfterKill9) {
  Broker broker(dir, "broker");
  auto emulator = std::make_unique<Emulator>(dir, "emulator");
  const auto smsPort = emulator->port();
  auto host = std::make_unique<Host>(dir, "host-1", smsPort, mqttConfig(broker.uri(), "p", "", "node-p"));
  auto up = presenceOn(broker.port(), "p/kxsms/presence", online);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->getValue<std::string>("client_id"), "node-p");
  EXPECT_EQ(up->getValue<std::string>("prefix"), "p");
  // the broker in use, as configured: in presence, health and a metric label
  EXPECT_EQ(up->getValue<std::string>("broker"), broker.uri());
  EXPECT_EQ(host->health()->getValue<std::string>("mqtt_broker"), broker.uri());
  EXPECT_NE(host->metrics().find("kavix_mqtt_broker{broker=\"" + broker.uri() + "\"} 1"), std::string::npos);
  auto plugins = up->getArray("plugins");
  ASSERT_TRUE(plugins && plugins->size() == 1);
  EXPECT_EQ(plugins->getObject(0)->getValue<std::string>("name"), "KavixPluginSms");
  if (plugins->getObject(0)->getObject("link")) {
    // a plugin that tells its link state: the presence follows the link
    const auto linkIs = [](bool linkUp) {
      return [linkUp](const Poco::JSON::Object& o) {
        auto l = o.getArray("plugins")->getObject(0)->getObject("link");
        return online(o) && l && l->optValue("up", !linkUp) == linkUp;
      };
    };
    EXPECT_TRUE(presenceOn(broker.port(), "p/kxsms/presence", linkIs(true)));
    emulator.reset();
    auto down = presenceOn(broker.port(), "p/kxsms/presence", linkIs(false));
    ASSERT_TRUE(down) << "the presence did not follow the link down";
    EXPECT_FALSE(
        down->getArray("plugins")->getObject(0)->getObject("link")->getValue<std::string>("last_error").empty());
    emulator = std::make_unique<Emulator>(dir, "emulator-again", smsPort);
    EXPECT_TRUE(presenceOn(broker.port(), "p/kxsms/presence", linkIs(true)));
  }

  host->process().kill();
  auto gone = presenceOn(broker.port(), "p/kxsms/presence", [](const Poco::JSON::Object& o) { return !online(o); });
  ASSERT_TRUE(gone) << "the last will did not arrive";
  EXPECT_EQ(gone->getValue<std::string>("reason"), "connection lost");
  EXPECT_EQ(gone->getValue<std::string>("client_id"), "node-p");

  // back, then a clean stop: offline by the host itself
  host = std::make_unique<Host>(dir, "host-2", smsPort, mqttConfig(broker.uri(), "p", "", "node-p"));
  ASSERT_TRUE(presenceOn(broker.port(), "p/kxsms/presence", online));
  EXPECT_EQ(host->process().stop(SIGTERM, 20s), 0);
  auto stopped = presenceOn(broker.port(), "p/kxsms/presence", [](const Poco::JSON::Object& o) { return !online(o); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->getValue<std::string>("reason"), "shutdown");
}

// A request is an action, not a state: one that a broker keeps (retained)
// is not run again when a host comes back.
TEST_F(MqttFleet, ARetainedStartRecordIsNotRunAgainWhenTheHostRestarts) {
  Broker broker(dir, "broker");
  Emulator emulator(dir, "emulator");
  const std::string stream = R"({"app":"live","stream":"demo"})";
  auto host = std::make_unique<Host>(dir, "host-1", emulator.port(), mqttConfig(broker.uri()));
  ASSERT_TRUE(presenceOn(broker.port(), "/kxsms/presence", online));
  Requester requester(broker.port());
  // live, it is one request like any other: it runs once
  requester.send("/kxsms/startRecord", stream, "start", "", 1, true);
  ASSERT_TRUE(requester.waitFor([](const Received& r) { return r.correlation == "start"; }, 10s));
  ASSERT_TRUE(requester.ask("/kxsms/stopRecord", stream, "stop"));
  host.reset();
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    host = std::make_unique<Host>(dir, "host-" + std::to_string(round), emulator.port(), mqttConfig(broker.uri()));
    ASSERT_TRUE(presenceOn(broker.port(), "/kxsms/presence", online));
    const auto recording = requester.ask("/kxsms/isRecording", stream, "rec" + std::to_string(round));
    ASSERT_TRUE(recording);
    EXPECT_NE(recording->payload.find("false"), std::string::npos) << recording->payload;
    EXPECT_EQ(host->logged("/kxsms/startRecord"), 0) << "the retained request ran again";
    host.reset();
  }
}

// An ACL that forbids the reply topic: the refusal is logged once with its
// topic and reason, counted, and shown in that request's access log line.
TEST_F(MqttFleet, AReplyTheBrokerRefusesIsLoggedCountedAndShownInTheAccessLog) {
  dir.write("acl", "topic deny denied/#\ntopic readwrite #\n");
  const auto port = sms_test::free_port();
  Broker broker(dir, "broker", brokerConfig(port, "acl_file " + dir.file("acl") + "\n"), port);
  Emulator emulator(dir, "emulator");
  Host host(dir, "host", emulator.port(), mqttConfig(broker.uri()));
  ASSERT_TRUE(presenceOn(broker.port(), "/kxsms/presence", online));
  Requester requester(broker.port());
  ASSERT_TRUE(requester.ask("/kxsms/isOnline", R"({"app":"live","stream":"demo"})", "allowed"));
  for (int i = 0; i < 3; ++i) {
    requester.send("/kxsms/isOnline", R"({"app":"live","stream":"demo"})", "denied" + std::to_string(i),
                   "denied/reply");
  }
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return host.process().err().find("publish=not authorized") != std::string::npos; }, 10s))
      << host.process().errTail();
  const std::string err = host.process().err();
  const std::string refusal = "MQTT publish on denied/reply refused: not authorized";
  const auto first = err.find(refusal);
  EXPECT_NE(first, std::string::npos) << host.process().errTail();
  EXPECT_EQ(err.find(refusal, first + 1), std::string::npos) << "logged more than once in one episode";
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        return host.metrics().find("kavix_mqtt_publish_failures_total{kind=\"reply\",reason=\"not authorized\"} 3") !=
               std::string::npos;
      },
      10s))
      << host.metrics();
  EXPECT_GE(host.logged("/kxsms/isOnline"), 1); // the allowed one: plain code=0
}

TEST_F(MqttFleet, AHostReachesABrokerOverTlsWithAClientCertificateAndAPassword) {
  ASSERT_TRUE(makeCa(dir, "ca"));
  ASSERT_TRUE(makeCa(dir, "other-ca"));
  ASSERT_TRUE(makeCertificate(dir, "ca", "server", "subjectAltName=IP:127.0.0.1"));
  ASSERT_TRUE(makeCertificate(dir, "ca", "elsewhere", "subjectAltName=DNS:elsewhere.example"));
  ASSERT_TRUE(makeCertificate(dir, "ca", "client", "extendedKeyUsage=clientAuth"));
  const std::string password = "tls-pw-" + std::to_string(::getpid());
  {
    ChildProcess passwd("mosquitto_passwd",
                        {"/usr/bin/mosquitto_passwd", "-b", "-c", dir.file("passwords"), "kavix", password},
                        dir.path());
    ASSERT_TRUE(passwd.waitForExit(10s) && passwd.status() == 0) << passwd.errTail();
  }
  const auto plainPort = sms_test::free_port();
  const auto tlsPort = sms_test::free_port();
  const auto otherNamePort = sms_test::free_port();
  std::string config = "per_listener_settings true\npersistence false\nset_tcp_nodelay true\n";
  if (::geteuid() == 0) config += "user root\n";
  config += "listener " + std::to_string(plainPort) + " 127.0.0.1\nallow_anonymous true\n";
  // a TLS listener asking for a client certificate and a password; another
  // whose certificate is for some other host name
  for (const auto& [port, cert] : {std::pair{tlsPort, "server"}, std::pair{otherNamePort, "elsewhere"}}) {
    config += "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous false\npassword_file " +
              dir.file("passwords") + "\ncafile " + dir.file("ca.crt") + "\ncertfile " +
              dir.file(std::string(cert) + ".crt") + "\nkeyfile " + dir.file(std::string(cert) + ".key") +
              "\nrequire_certificate true\n";
  }
  Broker broker(dir, "broker", config, plainPort);
  Emulator emulator(dir, "emulator");

  struct Case {
    const char* prefix;
    const char* ca; // "" : none configured
    std::uint16_t port;
    std::vector<std::string> env;
    bool admitted;
    const char* reason; // why not, as health and the warning name it
  };
  const std::string goodPassword = "KAVIX_MQTT_PASSWORD=" + password;
  const std::vector<Case> cases{
      {"tls", "ca", tlsPort, {goodPassword}, true, ""},
      // no ca_file: the system's trust store, which OpenSSL takes from SSL_CERT_FILE
      {"system", "", tlsPort, {goodPassword, "SSL_CERT_FILE=" + dir.file("ca.crt")}, true, ""},
      {"other-ca", "other-ca", tlsPort, {goodPassword}, false, "unknown CA"},
      {"bad-password", "ca", tlsPort, {"KAVIX_MQTT_PASSWORD=nope"}, false, "not authorized"},
      {"other-name", "ca", otherNamePort, {goodPassword}, false, "host name mismatch"},
  };
  std::vector<std::unique_ptr<Host>> hosts;
  for (const auto& c : cases) {
    Poco::JSON::Object mqtt = mqttConfig("ssl://127.0.0.1:" + std::to_string(c.port), c.prefix);
    if (*c.ca) mqtt.set("ca_file", dir.file(std::string(c.ca) + ".crt"));
    mqtt.set("cert_file", dir.file("client.crt"));
    mqtt.set("key_file", dir.file("client.key"));
    mqtt.set("username", "kavix");
    hosts.push_back(std::make_unique<Host>(dir, std::string("host-") + c.prefix, emulator.port(), mqtt, c.env));
  }

  Requester requester(plainPort);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.prefix);
    const std::string topic = std::string(c.prefix) + "/kxsms/isOnline";
    const auto reply = requester.ask(topic, R"({"app":"live","stream":"demo"})", c.prefix, c.admitted ? 20s : 1s);
    EXPECT_EQ(reply.has_value(), c.admitted);
    if (reply) {
      EXPECT_EQ(reply->payload, R"({"code":0,"msg":"success","online":true})");
    }
    if (c.admitted) {
      EXPECT_EQ(hosts[i]->health()->getValue<std::string>("mqtt"), "connected");
    } else {
      // the reason, not "not reachable": in health at once, and one warning for the whole episode
      EXPECT_TRUE(sms_test::wait_until(
          [&] { return hosts[i]->health()->getValue<std::string>("mqtt") == std::string("down: ") + c.reason; }, 10s))
          << hosts[i]->health()->getValue<std::string>("mqtt") << "\n"
          << hosts[i]->process().err().substr(0, 2500);
      const std::string err = hosts[i]->process().err();
      const std::string warning = std::string("refused: ") + c.reason;
      const auto first = err.find(warning);
      EXPECT_NE(first, std::string::npos) << err.substr(0, 2500);
      EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "warned more than once in one episode";
      EXPECT_EQ(err.find("not reachable"), std::string::npos) << hosts[i]->process().errTail();
    }
    const std::string logs = hosts[i]->process().out() + hosts[i]->process().err();
    EXPECT_EQ(logs.find(password), std::string::npos) << "the password was logged";
  }
}

TEST_F(MqttFleet, ABrokerUriWithoutASchemeIsRefusedAtStart) {
  const auto run = runHostToEnd({"--plugin", Binaries::plugin(), "--http-port", "0", "--mqtt", "127.0.0.1:1883"}, dir,
                                {"SMS_RPC_SECRET=x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--mqtt"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:1883"), std::string::npos) << run.err;
  // in a list, and from the configuration file
  dir.write("uri.json", R"({"mqtt":{"uri":["tcp://127.0.0.1:1883","127.0.0.1:1884"]}})");
  const auto listed =
      runHostToEnd({"--plugin", Binaries::plugin(), "--http-port", "0", "--config", dir.file("uri.json")}, dir,
                   {"SMS_RPC_SECRET=x"});
  EXPECT_EQ(listed.status, 2);
  EXPECT_NE(listed.err.find("mqtt.uri"), std::string::npos) << listed.err;
  EXPECT_NE(listed.err.find("127.0.0.1:1884"), std::string::npos) << listed.err;
}

} // namespace
} // namespace e2e
