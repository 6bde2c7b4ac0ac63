// kavix-host's MQTT client in process against a real mosquitto.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "KavixCommon.h"
#include "Metrics.h"
#include "PluginBase.h"
#include "PluginStatus.h"
#include "config/host_settings.h"
#include "host_log.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_presence.h"
#include "mqtt/mqtt_settings.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace kavix_host {
namespace {

std::vector<BrokerUri> brokersAt(const std::vector<std::string>& uris) {
  std::vector<BrokerUri> brokers;
  for (const auto& uri : uris) brokers.push_back(parseBrokerUri(uri).value());
  return brokers;
}

using namespace std::chrono_literals;
using e2e::Gate;
using e2e::MqttMessage;
using e2e::MqttProbe;

class HostMqtt : public ::testing::Test {
protected:
  void SetUp() override { stack.startBroker(); }
  void TearDown() override {
    gate.release();
    // Handlers end here, on their workers, so that the served client goes on
    // this thread: a handler holding its last reference would destroy it on a
    // worker that then outlives the test process's exit.
    if (served) served->stopDispatch(10s);
    if (HasFailure()) std::cerr << stack.logs();
  }
  // A started client of the test's broker; `settings` may set anything but the brokers.
  std::shared_ptr<PahoMqttClient> connect(PahoMqttClient::Settings settings = {}) {
    settings.brokers = brokersAt({"tcp://127.0.0.1:" + std::to_string(stack.brokerPort())});
    auto client = std::make_shared<PahoMqttClient>(settings);
    client->start();
    EXPECT_TRUE(client->waitConnected(10s));
    return client;
  }
  // Subscribes and waits until the broker routes the topic to the client.
  // `brokerTopic`: where the topic is mounted, when that is not `topic`.
  void subscribeAndSettle(PahoMqttClient& client, MqttProbe& probe, const std::string& topic,
                          kvx::MqttMessageHandler handler, std::string brokerTopic = "") {
    if (brokerTopic.empty()) brokerTopic = topic;
    client.Subscribe(std::move(handler), topic, 2);
    const std::string ping = brokerTopic + "/settle";
    probe.subscribe(ping + "/reply");
    // the first message answered shows that the subscription is in place
    ASSERT_TRUE(sms_test::wait_until(
        [&] {
          probe.publish(brokerTopic, R"({"settle":true})", ping + "/reply");
          return probe.waitFor([&](const MqttMessage& m) { return m.topic == ping + "/reply"; }, 300ms).has_value();
        },
        10s));
  }
  // What most dispatch tests start from: a client connected with `settings`
  // (kept in `served`), "/t/op" mounted with succeedAfter(onRequest) and
  // settled, and the probe it returns subscribed to "/t/r".
  MqttProbe& serve(PahoMqttClient::Settings settings, std::function<void(const Poco::JSON::Object&)> onRequest);

  e2e::Stack stack;
  Gate gate;
  std::shared_ptr<PahoMqttClient> served;
  std::unique_ptr<MqttProbe> servedProbe;
};

// Answers {"n":…} with {"echo":…} through the client, as the plugin's handlers do.
kvx::MqttMessageHandler echoTo(const std::shared_ptr<PahoMqttClient>& client, std::chrono::milliseconds pause = 0ms) {
  std::weak_ptr<PahoMqttClient> weak = client;
  return [weak, pause](const Poco::JSON::Object& message, std::string replyTopic) {
    std::this_thread::sleep_for(pause);
    auto c = weak.lock();
    if (!c) return;
    Poco::JSON::Object reply;
    reply.set("echo", message.has("n") ? message.get("n") : Poco::Dynamic::Var("settle"));
    c->PublishMessage(e2e::compact(reply), replyTopic, 2, 1, 1);
  };
}

// Runs `onRequest` for each request (not for the settle pings), then answers
// success on the reply topic, as a plugin's handler does.
kvx::MqttMessageHandler succeedAfter(const std::shared_ptr<PahoMqttClient>& client,
                                     std::function<void(const Poco::JSON::Object&)> onRequest) {
  std::weak_ptr<PahoMqttClient> weak = client;
  return [weak, onRequest = std::move(onRequest)](const Poco::JSON::Object& message, std::string replyTopic) {
    if (!message.has("settle")) onRequest(message);
    if (auto c = weak.lock()) c->PublishMessage(R"({"code":0,"msg":"success"})", replyTopic, 1, 1, 1);
  };
}

MqttProbe& HostMqtt::serve(PahoMqttClient::Settings settings,
                           std::function<void(const Poco::JSON::Object&)> onRequest) {
  served = connect(std::move(settings));
  servedProbe = std::make_unique<MqttProbe>(stack.brokerPort());
  subscribeAndSettle(*served, *servedProbe, "/t/op", succeedAfter(served, std::move(onRequest)));
  servedProbe->subscribe("/t/r");
  return *servedProbe;
}

PahoMqttClient::Settings withWorkers(int workers) {
  PahoMqttClient::Settings settings;
  settings.workers = workers;
  return settings;
}

TEST_F(HostMqtt, EachReplyCarriesTheCorrelationDataOfItsOwnRequest) {
  auto client = connect(withWorkers(4));
  MqttProbe probe(stack.brokerPort());
  subscribeAndSettle(*client, probe, "/t/op", echoTo(client, 50ms));
  probe.subscribe("/t/replies");
  // handled at the same time on several workers, each reply takes its own request's data
  constexpr int requests = 12;
  for (int n = 0; n < requests; ++n) {
    probe.publish("/t/op", "{\"n\":" + std::to_string(n) + "}", "/t/replies", "corr-" + std::to_string(n));
  }
  for (int n = 0; n < requests; ++n) {
    SCOPED_TRACE(n);
    const auto reply = probe.waitFor(
        [&](const MqttMessage& m) {
          return m.topic == "/t/replies" && m.payload == "{\"echo\":" + std::to_string(n) + "}";
        },
        10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->hasCorrelation);
    EXPECT_EQ(reply->correlation, "corr-" + std::to_string(n));
  }
}

// Once waitSubscribed says every SUBSCRIBE is answered, the first request
// published on each topic reaches its handler: start-up says ready only then.
TEST_F(HostMqtt, ARequestPublishedOnceSubscriptionsAreAnsweredIsNeverLost) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  ASSERT_TRUE(sms_test::wait_until([&] { return probe.connected(); }));
  probe.subscribe("/t/replies");
  constexpr int topics = 12;
  for (int n = 0; n < topics; ++n) client->Subscribe(echoTo(client), "/t/op" + std::to_string(n), 2);
  ASSERT_TRUE(client->waitSubscribed(10s));
  for (int n = 0; n < topics; ++n) {
    probe.publish("/t/op" + std::to_string(n), "{\"n\":" + std::to_string(n) + "}", "/t/replies");
  }
  for (int n = 0; n < topics; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(probe.waitFor(
        [&](const MqttMessage& m) {
          return m.topic == "/t/replies" && m.payload == "{\"echo\":" + std::to_string(n) + "}";
        },
        10s));
  }
}

TEST_F(HostMqtt, CorrelationDataGoesOnlyWithRepliesOnTheReplyTopic) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  std::weak_ptr<PahoMqttClient> weak = client;
  subscribeAndSettle(*client, probe, "/t/op", [weak](const Poco::JSON::Object& message, std::string replyTopic) {
    auto c = weak.lock();
    if (!c || message.has("settle")) {
      if (c) c->PublishMessage("{}", replyTopic, 1, 1, 1);
      return;
    }
    c->PublishMessage("not-a-reply", replyTopic, 1, 0, 1);
    c->PublishMessage("other-topic", "/t/elsewhere", 1, 1, 1);
    c->PublishMessage("the-reply", replyTopic, 1, 1, 1);
  });
  probe.subscribe("/t/r");
  probe.subscribe("/t/elsewhere");
  probe.publish("/t/op", "{}", "/t/r", "id-1");
  for (const char* payload : {"not-a-reply", "other-topic", "the-reply"}) {
    SCOPED_TRACE(payload);
    const auto m = probe.waitFor([&](const MqttMessage& x) { return x.payload == payload; }, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->hasCorrelation, std::string(payload) == "the-reply");
    if (m->hasCorrelation) {
      EXPECT_EQ(m->correlation, "id-1");
    }
  }
}

TEST_F(HostMqtt, WithoutAResponseTopicTheReplyGoesToTheTopicAndReply) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  subscribeAndSettle(*client, probe, "/t/op", echoTo(client));
  probe.subscribe("/t/op/reply");
  probe.publish("/t/op", R"({"n":5})");
  const auto reply = probe.waitFor([](const MqttMessage& m) { return m.topic == "/t/op/reply"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"echo":5})");
  EXPECT_FALSE(reply->hasCorrelation);
}

// Any client may name a Response Topic; one the broker refuses to take a
// PUBLISH on (a wildcard) must not cost the host its connection.
TEST_F(HostMqtt, AnUnpublishableResponseTopicIsAnsweredOnTheFallback) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  subscribeAndSettle(*client, probe, "/t/op", echoTo(client));
  probe.subscribe("/t/op/reply");
  probe.publish("/t/op", R"({"n":6})", "x/#", "w");
  const auto reply = probe.waitFor([](const MqttMessage& m) { return m.topic == "/t/op/reply"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"echo":6})");
  // still connected: the next request is answered on its own topic
  const auto next = probe.request("/t/op", R"({"n":7})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, R"({"echo":7})");
  EXPECT_TRUE(client->PublishMessage("x", "bad/+/topic", 1, 0, 1) == false);
}

TEST_F(HostMqtt, PayloadsThatAreNoObjectNeverReachTheHandler) {
  std::atomic<int> handled{0};
  MqttProbe& probe = serve({}, [&](const Poco::JSON::Object&) { ++handled; });
  int n = 0;
  for (const char* payload : {"[1,2]", "42", "\"text\"", "null", "not json", "", "{\"a\":"}) {
    SCOPED_TRACE(payload);
    const std::string correlation = "c" + std::to_string(++n);
    probe.publish("/t/op", payload, "/t/r", correlation);
    const auto reply = probe.waitFor([&](const MqttMessage& m) { return m.correlation == correlation; }, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"code":-1,"msg":"message must be a JSON object"})");
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HostMqtt, SubscribingATopicAgainReplacesItsHandler) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  std::atomic<int> first{0};
  subscribeAndSettle(*client, probe, "/t/op", [&](const Poco::JSON::Object&, std::string replyTopic) {
    ++first;
    client->PublishMessage("first", replyTopic, 1, 1, 1);
  });
  client->Subscribe(
      [&](const Poco::JSON::Object&, std::string replyTopic) { client->PublishMessage("second", replyTopic, 1, 1, 1); },
      "/t/op", 2);
  const int before = first.load();
  probe.subscribe("/t/r");
  probe.publish("/t/op", "{}", "/t/r", "x");
  const auto reply = probe.waitFor([](const MqttMessage& m) { return m.correlation == "x"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "second");
  EXPECT_EQ(first.load(), before);
}

TEST_F(HostMqtt, HandlersRunSideBySideOffThePahoThread) {
  MqttProbe& probe = serve(withWorkers(4), [&](const Poco::JSON::Object&) { gate.pass(); });
  for (int i = 0; i < 4; ++i) probe.publish("/t/op", "{}");
  // four handlers wait at once: none of them holds up the others
  EXPECT_TRUE(gate.waitForWaiting(4));
  gate.release();
}

TEST_F(HostMqtt, TopicsAreSubscribedAgainAfterTheBrokerRestarts) {
  auto client = connect();
  {
    MqttProbe probe(stack.brokerPort());
    subscribeAndSettle(*client, probe, "/t/op", echoTo(client));
  }
  const auto port = stack.brokerPort();
  stack.stopBroker();
  ASSERT_TRUE(sms_test::wait_until([&] { return !client->connected(); }, 10s));
  stack.startBroker(port);
  ASSERT_TRUE(sms_test::wait_until([&] { return client->connected(); }, 20s));
  MqttProbe probe(port);
  probe.subscribe("/t/r");
  EXPECT_TRUE(sms_test::wait_until(
      [&] {
        probe.publish("/t/op", R"({"n":1})", "/t/r", "again");
        return probe.waitFor([](const MqttMessage& m) { return m.correlation == "again"; }, 500ms).has_value();
      },
      15s));
}

TEST_F(HostMqtt, ABrokerThatComesLaterIsConnectedTo) {
  const auto port = stack.brokerPort();
  stack.stopBroker();
  PahoMqttClient::Settings settings;
  settings.brokers = brokersAt({"tcp://127.0.0.1:" + std::to_string(port)});
  auto client = std::make_shared<PahoMqttClient>(settings);
  client->start();
  client->Subscribe(echoTo(client), "/t/op", 2); // kept until there is a connection
  EXPECT_FALSE(client->waitConnected(1500ms));
  stack.startBroker(port);
  EXPECT_TRUE(client->waitConnected(20s));
  MqttProbe probe(port);
  probe.subscribe("/t/r");
  EXPECT_TRUE(sms_test::wait_until(
      [&] {
        probe.publish("/t/op", R"({"n":2})", "/t/r", "late");
        return probe.waitFor([](const MqttMessage& m) { return m.correlation == "late"; }, 500ms).has_value();
      },
      15s));
}

TEST_F(HostMqtt, TheNextBrokerOfTheListIsTriedWhenOneIsAway) {
  const auto away = sms_test::free_port();
  PahoMqttClient::Settings settings;
  settings.brokers =
      brokersAt({"tcp://127.0.0.1:" + std::to_string(away), "tcp://127.0.0.1:" + std::to_string(stack.brokerPort())});
  auto client = std::make_shared<PahoMqttClient>(settings);
  client->start();
  ASSERT_TRUE(client->waitConnected(10s));
  MqttProbe probe(stack.brokerPort());
  subscribeAndSettle(*client, probe, "/t/op", echoTo(client));
  const auto reply = probe.request("/t/op", R"({"n":9})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"echo":9})");
}

TEST_F(HostMqtt, StopDispatchWaitsForRunningHandlersAndReleasesThem) {
  auto sentinel = std::make_shared<int>(0);
  std::atomic<int> handled{0};
  MqttProbe& probe = serve({}, [&, sentinel](const Poco::JSON::Object&) {
    ++handled;
    gate.pass();
  });
  const auto& client = served;
  probe.publish("/t/op", "{}");
  ASSERT_TRUE(gate.waitForWaiting(1));
  auto stopped = std::async(std::launch::async, [&] { client->stopDispatch(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  gate.release();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sentinel.use_count(), 1) << "the handler outlived stopDispatch";
  // nothing is dispatched any more
  probe.publish("/t/op", "{}");
  std::this_thread::sleep_for(300ms); // an absence has no event to wait for
  EXPECT_EQ(handled.load(), 1);
  // publishing still works until the disconnect
  probe.subscribe("/t/out");
  EXPECT_TRUE(client->PublishMessage("after", "/t/out", 1, 0, 5));
  EXPECT_TRUE(probe.waitFor([](const MqttMessage& m) { return m.payload == "after"; }, 10s));
  client->disconnect(2s);
  EXPECT_FALSE(client->PublishMessage("gone", "/t/out", 1, 0, 1));
}

std::size_t threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST_F(HostMqtt, AHandlerMayDropTheLastReferenceToTheClient) {
  MqttProbe probe(stack.brokerPort());
  const std::size_t threadsBefore = threadsOfThisProcess();
  auto client = connect();
  auto holder = std::make_shared<std::shared_ptr<PahoMqttClient>>(client);
  auto sentinel = std::make_shared<int>(0); // lives as long as a copy of the handler
  const std::weak_ptr<int> handlerAlive = sentinel;
  std::atomic<bool> dropped{false};
  subscribeAndSettle(*client, probe, "/t/op",
                     [holder, sentinel, &dropped](const Poco::JSON::Object& m, std::string replyTopic) {
                       if (m.has("settle")) {
                         (*holder)->PublishMessage("{}", replyTopic, 1, 1, 1);
                         return;
                       }
                       holder->reset(); // the client ends here, on its own worker thread
                       dropped = true;
                     });
  sentinel.reset();
  client.reset();
  probe.publish("/t/op", "{}");
  // the destructor returned on the worker (no self-join, no wait for itself)
  ASSERT_TRUE(sms_test::wait_until([&] { return dropped.load(); }, 10s));
  // the worker let go of the handler and ended: nothing of the client is left
  // running, in any build (ASan also sees a touch of the freed client)
  EXPECT_TRUE(sms_test::wait_until([&] { return handlerAlive.expired(); }, 10s)) << "the handler outlived the client";
  EXPECT_TRUE(sms_test::wait_until([&] { return threadsOfThisProcess() <= threadsBefore; }, 10s))
      << threadsOfThisProcess() << " threads, " << threadsBefore << " before the client";
}

// Records what the handler was given and answers {"n":…} on its reply topic;
// each message also goes out as an event on "/t/events" (not a reply).
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> handedTopics;
  std::vector<std::string> payloads;
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads;
  }
};

kvx::MqttMessageHandler recordingEcho(const std::shared_ptr<PahoMqttClient>& client,
                                      const std::shared_ptr<Recorder>& recorder) {
  std::weak_ptr<PahoMqttClient> weak = client;
  return [weak, recorder](const Poco::JSON::Object& message, std::string replyTopic) {
    auto c = weak.lock();
    if (!c) return;
    const std::string text = e2e::compact(message);
    if (!message.has("settle")) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->handedTopics.push_back(replyTopic);
      recorder->payloads.push_back(text);
    }
    c->PublishMessage(text, replyTopic, 2, 1, 1);
    if (!message.has("settle")) c->PublishMessage(text, "/t/events", 1, 0, 1);
  };
}

TEST_F(HostMqtt, APrefixMountsEveryTopicThePluginUses) {
  PahoMqttClient::Settings settings;
  settings.topicPrefix = "site/a";
  auto client = connect(settings);
  MqttProbe probe(stack.brokerPort());
  auto recorder = std::make_shared<Recorder>();
  subscribeAndSettle(*client, probe, "/t/op", recordingEcho(client, recorder), "site/a/t/op");
  for (const char* topic : {"site/a/t/op/reply", "site/a/t/events", "/t/events", "/t/op/reply", "/given/r"}) {
    probe.subscribe(topic);
  }

  // no Response Topic: the mounted fallback, while the plugin sees its own name
  probe.publish("site/a/t/op", R"({"n":1})");
  auto reply = probe.waitFor(
      [](const MqttMessage& m) { return m.payload == R"({"n":1})" && m.topic != "site/a/t/events"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "site/a/t/op/reply");
  // a Response Topic is used as given
  probe.publish("site/a/t/op", R"({"n":2})", "/given/r", "c2");
  reply = probe.waitFor([](const MqttMessage& m) { return m.payload == R"({"n":2})" && m.topic != "site/a/t/events"; },
                        10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "/given/r");
  EXPECT_EQ(reply->correlation, "c2");
  // the plugin's own name is not subscribed: sent first, it is gone by the time the next is answered
  probe.publish("/t/op", R"({"n":3})", "/given/r", "bare");
  probe.publish("site/a/t/op", R"({"n":4})", "/given/r", "c4");
  ASSERT_TRUE(probe.waitFor([](const MqttMessage& m) { return m.correlation == "c4"; }, 10s));
  ASSERT_TRUE(probe.waitFor(
      [](const MqttMessage& m) { return m.topic == "site/a/t/events" && m.payload == R"({"n":4})"; }, 10s));

  EXPECT_EQ(recorder->all(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":4})"}));
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->handedTopics, (std::vector<std::string>{"/t/op/reply", "/given/r", "/given/r"}));
  }
  for (const auto& m : probe.messages()) {
    EXPECT_NE(m.topic, "/t/events") << "an event left the node's mount";
    EXPECT_NE(m.topic, "/t/op/reply");
  }
  EXPECT_EQ(client->brokerTopic("/kxsms/isOnline"), "site/a/kxsms/isOnline");
  EXPECT_EQ(client->presenceTopic(), "site/a/kxsms/presence");
}

// A Response Topic naming a request topic (ours or another node's), the
// message topic or the presence topic would bounce the reply in as a request
// or inject into the host's own topics.
TEST_F(HostMqtt, ResponseTopicsNamingTheNodesOwnTopicsAreAnsweredOnTheFallback) {
  PahoMqttClient::Settings settings;
  settings.topicPrefix = "n1";
  auto client = connect(settings);
  MqttProbe probe(stack.brokerPort());
  auto requests = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  subscribeAndSettle(*client, probe, "/kxsms/isOnline", recordingEcho(client, requests), "n1/kxsms/isOnline");
  subscribeAndSettle(*client, probe, "/kxsms/getSmsConfig", recordingEcho(client, other), "n1/kxsms/getSmsConfig");
  probe.subscribe("n1/kxsms/isOnline/reply");
  probe.subscribe("ok/reply");
  const std::vector<std::string> refused{
      "n1/kxsms/getSmsConfig", "n1/kxsms/isOnline",   "n1/kxsms/messages", "n1/kxsms/presence", "n1/kxsms/presence/x",
      "n2/kxsms/isOnline",     "/kxsms/getSmsConfig", "/kxsms/messages",   "$SYS/broker/x",     "a/+/b"};
  int n = 0;
  for (const auto& topic : refused) {
    SCOPED_TRACE(topic);
    const std::string correlation = "r" + std::to_string(++n);
    probe.publish("n1/kxsms/isOnline", "{\"n\":" + std::to_string(n) + "}", topic, correlation);
    const auto reply = probe.waitFor([&](const MqttMessage& m) { return m.correlation == correlation; }, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->topic, "n1/kxsms/isOnline/reply");
  }
  probe.publish("n1/kxsms/isOnline", R"({"n":0})", "ok/reply", "fine");
  const auto reply = probe.waitFor([](const MqttMessage& m) { return m.correlation == "fine"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, "ok/reply");
  EXPECT_EQ(requests->all().size(), refused.size() + 1);
  EXPECT_TRUE(other->all().empty()) << "a reply came back in as a request";
}

TEST_F(HostMqtt, AShareGroupDealsEachRequestToOneMemberAndALeavingMemberHandsOver) {
  PahoMqttClient::Settings settings;
  settings.shareGroup = "g1";
  auto a = connect(settings);
  auto b = connect(settings);
  auto seenA = std::make_shared<Recorder>();
  auto seenB = std::make_shared<Recorder>();
  a->Subscribe(recordingEcho(a, seenA), "/t/op", 2);
  b->Subscribe(recordingEcho(b, seenB), "/t/op", 2);
  MqttProbe probe(stack.brokerPort());
  probe.subscribe("/t/r", 2);
  // both members are in once each has taken a request
  int warm = 0;
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        const std::string id = std::to_string(++warm);
        probe.publish("/t/op", "{\"warm\":" + id + "}", "/t/r", "w" + id);
        std::this_thread::sleep_for(20ms);
        return !seenA->all().empty() && !seenB->all().empty();
      },
      10s));
  const auto answeredOnce = [&](const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) {
      probe.publish("/t/op", "{\"" + stem + "\":" + std::to_string(i) + "}", "/t/r", stem + std::to_string(i));
    }
    EXPECT_TRUE(sms_test::wait_until(
        [&] {
          int answers = 0;
          for (const auto& m : probe.messages()) answers += m.correlation.rfind(stem, 0) == 0;
          return answers >= count;
        },
        15s));
    std::map<std::string, int> answers;
    for (const auto& m : probe.messages()) {
      if (m.correlation.rfind(stem, 0) == 0) ++answers[m.correlation];
    }
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(count));
    for (const auto& [id, times] : answers) EXPECT_EQ(times, 1) << id;
  };
  const auto handledA = seenA->all().size();
  const auto handledB = seenB->all().size();
  answeredOnce("s", 200);
  EXPECT_EQ(seenA->all().size() + seenB->all().size(), handledA + handledB + 200);
  EXPECT_GT(seenA->all().size(), handledA);
  EXPECT_GT(seenB->all().size(), handledB);

  // a member that stops withdraws first: the others take every request from then on
  a->stopDispatch(2s);
  const auto leftA = seenA->all().size();
  answeredOnce("t", 100);
  EXPECT_EQ(seenA->all().size(), leftA);
}

// A Poco channel that keeps what the host's logger writes.
class CaptureChannel : public Poco::Channel {
public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<Poco::Message> matching(const std::string& start) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Poco::Message> found;
    for (const auto& m : messages_) {
      if (m.getText().rfind(start, 0) == 0) found.push_back(m);
    }
    return found;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Poco::Message> messages_;
};

struct CapturedLog {
  CapturedLog() : logger(Poco::Logger::get(hostLoggerName())), previous(logger.getChannel()), level(logger.getLevel()) {
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
  }
  ~CapturedLog() {
    logger.setChannel(previous);
    logger.setLevel(level);
  }
  Poco::Logger& logger;
  Poco::AutoPtr<Poco::Channel> previous;
  int level;
  Poco::AutoPtr<CaptureChannel> channel{new CaptureChannel};
};

TEST_F(HostMqtt, EachRequestIsCountedByItsReplyCodeAndLoggedOnce) {
  CapturedLog captured;
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  std::weak_ptr<PahoMqttClient> weak = client;
  subscribeAndSettle(*client, probe, "/t/metered", [weak](const Poco::JSON::Object& m, std::string replyTopic) {
    auto c = weak.lock();
    const std::string kind = m.optValue<std::string>("r", "settle");
    if (!c || kind == "silent") return;
    const char* reply = kind == "ok"     ? R"({"code":0,"msg":"success"})"
                        : kind == "fail" ? R"({"app":"x","code":-1,"msg":"no"})"
                        : kind == "odd"  ? R"({"code":7,"msg":"odd"})"
                                         : R"({"msg":"no code"})";
    c->PublishMessage(reply, replyTopic, 1, 1, 1);
  });
  auto& registry = kvx::metrics::registry();
  auto count = [&](const char* code) {
    return registry.counter("kavix_mqtt_requests_total", "", {{"topic", "/t/metered"}, {"code", code}}).value();
  };
  auto& duration = registry.histogram("kavix_mqtt_request_duration_seconds", "", {{"topic", "/t/metered"}});
  // Settle pings still on their way when the subscription answered are
  // counted too: start counting once none has arrived for a while.
  {
    auto seen = duration.count();
    auto quietSince = std::chrono::steady_clock::now();
    const auto giveUp = quietSince + 10s;
    while (std::chrono::steady_clock::now() < giveUp && std::chrono::steady_clock::now() - quietSince < 1s) {
      std::this_thread::sleep_for(50ms);
      if (duration.count() != seen) {
        seen = duration.count();
        quietSince = std::chrono::steady_clock::now();
      }
    }
  }
  const auto before = std::map<std::string, std::uint64_t>{
      {"0", count("0")}, {"-1", count("-1")}, {"other", count("other")}, {"none", count("none")}};
  const auto observedBefore = duration.count();
  const auto linesBefore = captured.channel->matching("MQTT /t/metered ").size();

  probe.subscribe("/t/m");
  const std::vector<std::pair<std::string, std::string>> requests{
      {R"({"r":"ok"})", "0"},      {R"({"r":"ok"})", "0"},         {R"({"r":"fail"})", "-1"},    {"not json", "-1"},
      {R"({"r":"odd"})", "other"}, {R"({"r":"nocode"})", "other"}, {R"({"r":"silent"})", "none"}};
  int n = 0;
  for (const auto& [payload, code] : requests) {
    probe.publish("/t/metered", payload, "/t/m", "m" + std::to_string(++n));
  }
  // the silent one is counted once the handler has returned: wait for the count
  EXPECT_TRUE(sms_test::wait_until([&] { return duration.count() >= observedBefore + requests.size(); }, 10s));
  EXPECT_EQ(count("0") - before.at("0"), 2u);
  EXPECT_EQ(count("-1") - before.at("-1"), 2u);
  EXPECT_EQ(count("other") - before.at("other"), 2u);
  EXPECT_EQ(count("none") - before.at("none"), 1u);
  EXPECT_EQ(duration.count() - observedBefore, requests.size());

  // a line is written once the broker has taken the reply: it may trail the counts
  EXPECT_TRUE(sms_test::wait_until(
      [&] { return captured.channel->matching("MQTT /t/metered ").size() >= linesBefore + requests.size(); }, 10s));
  const auto lines = captured.channel->matching("MQTT /t/metered ");
  ASSERT_EQ(lines.size() - linesBefore, requests.size());
  const auto& ok = lines[linesBefore];
  EXPECT_EQ(ok.getPriority(), Poco::Message::PRIO_INFORMATION);
  EXPECT_EQ(ok.get("topic"), "/t/metered");
  EXPECT_EQ(ok.get("code"), "0");
  EXPECT_NO_THROW(std::stod(ok.get("duration_ms")));
  EXPECT_TRUE(ok.getText().rfind("MQTT /t/metered code=0 ", 0) == 0) << ok.getText();
  EXPECT_TRUE(ok.getText().size() > 3 && ok.getText().compare(ok.getText().size() - 3, 3, " ms") == 0);
  std::multiset<std::string> codes;
  for (std::size_t i = linesBefore; i < lines.size(); ++i) codes.insert(lines[i].get("code"));
  EXPECT_EQ(codes, (std::multiset<std::string>{"0", "0", "-1", "-1", "7", "other", "none"}));
}

// A broker of this test alone, so that it can be paused (SIGSTOP): the
// acknowledgements then stop while the connection stays up.
struct PausableBroker {
  PausableBroker() : port(sms_test::free_port()) {
    std::string config = "listener " + std::to_string(port) +
                         " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                         "set_tcp_nodelay true\n";
    if (::geteuid() == 0) config += "user root\n";
    dir.write("mosquitto.conf", config);
    process = std::make_unique<e2e::ChildProcess>(
        "mosquitto", std::vector<std::string>{e2e::Binaries::broker(), "-c", dir.file("mosquitto.conf")}, dir.path());
    if (!sms_test::wait_until([&] { return e2e::acceptsConnections(port); }, 15s)) {
      throw std::runtime_error("mosquitto did not start");
    }
  }
  ~PausableBroker() { resume(); }
  void pause() { ::kill(process->pid(), SIGSTOP); }
  void resume() { ::kill(process->pid(), SIGCONT); }
  e2e::TempDir dir;
  std::uint16_t port;
  std::unique_ptr<e2e::ChildProcess> process;
};

TEST(HostMqttPublish, APublishDoesNotWaitForTheBrokerAndTheWindowIsBounded) {
  CapturedLog captured;
  PausableBroker broker;
  PahoMqttClient::Settings settings;
  settings.brokers = brokersAt({"tcp://127.0.0.1:" + std::to_string(broker.port)});
  settings.maxInflight = 4;
  auto client = std::make_shared<PahoMqttClient>(settings);
  client->start();
  ASSERT_TRUE(client->waitConnected(10s));
  MqttProbe probe(broker.port);
  probe.subscribe("/t/out", 2);
  ASSERT_TRUE(client->PublishMessage("warm", "/t/out", 2, 0, 5));
  ASSERT_TRUE(client->flush(5s));

  broker.pause();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(client->PublishMessage("p" + std::to_string(i), "/t/out", 2, 0, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a publish waited for the broker's acknowledgement";
  // the window is full: no room at once, and one line for the whole episode
  EXPECT_FALSE(client->PublishMessage("dropped", "/t/out", 2, 0, 0));
  EXPECT_FALSE(client->PublishMessage("dropped", "/t/out", 2, 0, 0));
  EXPECT_FALSE(client->flush(200ms));
  EXPECT_EQ(captured.channel->matching("MQTT publishing held back").size(), 1u);

  // a publisher that may wait gets its room once the broker answers again
  auto waiting = std::async(std::launch::async, [&] { return client->PublishMessage("waited", "/t/out", 2, 0, 10); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  broker.resume();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(client->flush(10s));
  EXPECT_EQ(captured.channel->matching("MQTT publishing flows again").size(), 1u);
  for (const char* payload : {"p0", "p1", "p2", "p3", "waited"}) {
    EXPECT_TRUE(probe.waitFor([&](const MqttMessage& m) { return m.payload == payload; }, 10s)) << payload;
  }
  for (const auto& m : probe.messages()) EXPECT_NE(m.payload, "dropped");
  // QoS 0 completes too: the window does not fill with them
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(client->PublishMessage("q0", "/t/out", 0, 0, 5));
  EXPECT_TRUE(client->flush(10s));
}

// A plugin that tells its link state, driven by the test.
class StatusPlugin : public kvx::PluginBase, public kvx::PluginStatusProvider {
public:
  void stop() override {}
  void pushMessage(std::string) override {}
  kvx::MediaLinkStatus mediaLinkStatus() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void change(bool up, const std::string& error) {
    std::function<void(const kvx::MediaLinkStatus&)> callback;
    kvx::MediaLinkStatus copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_.up = up;
      status_.lastError = error;
      status_.sinceUnixMs = 1767225600000; // 2026-01-01
      if (up) ++status_.reconnections;
      callback = callback_;
      copy = status_;
    }
    if (callback) callback(copy);
  }
  StatusPlugin() {
    status_.address = "127.0.0.1";
    status_.port = 9527;
    status_.lastError = "Connection refused";
  }

private:
  mutable std::mutex mutex_;
  kvx::MediaLinkStatus status_;
  std::function<void(const kvx::MediaLinkStatus&)> callback_;
};

// The retained presence a fresh subscriber gets.
Poco::JSON::Object::Ptr retainedPresence(std::uint16_t port, const std::string& topic,
                                         const std::function<bool(const Poco::JSON::Object&)>& match) {
  Poco::JSON::Object::Ptr found;
  sms_test::wait_until(
      [&] {
        MqttProbe probe(port);
        probe.subscribe(topic, 1);
        const auto m = probe.waitFor(
            [&](const MqttMessage& x) {
              auto object = e2e::parseObject(x.payload);
              return object && match(*object);
            },
            300ms);
        if (m) found = e2e::parseObject(m->payload);
        return found != nullptr;
      },
      10s);
  return found;
}

TEST_F(HostMqtt, PresenceIsRetainedFollowsTheLinkAndEndsOfflineOnStop) {
  StatusPlugin plugin;
  PahoMqttClient::Settings settings;
  settings.topicPrefix = "p1";
  settings.clientId = "presence-test-" + std::to_string(::getpid());
  const MqttPresence::Identity identity{settings.clientId, "p1", ""};
  settings.brokers = brokersAt({"tcp://127.0.0.1:" + std::to_string(stack.brokerPort())});
  auto client = std::make_shared<PahoMqttClient>(settings, MqttPresence::willText(identity));
  MqttPresence presence(client, identity);
  const auto index = presence.watch("fake", "guid-1", &plugin);
  plugin.setLinkStatusCallback([&presence, index](const kvx::MediaLinkStatus& s) { presence.linkChanged(index, s); });
  client->setConnectedListener([&] { presence.changed(); });
  client->start();
  ASSERT_TRUE(client->waitConnected(10s));
  presence.snapshot();
  presence.start();

  auto linkUp = [](const Poco::JSON::Object& o, bool up) {
    auto plugins = o.getArray("plugins");
    if (!o.optValue("online", false) || !plugins || plugins->size() != 1) return false;
    auto link = plugins->getObject(0)->getObject("link");
    return link && link->optValue("up", !up) == up;
  };
  auto first = retainedPresence(stack.brokerPort(), "p1/kxsms/presence",
                                [&](const Poco::JSON::Object& o) { return linkUp(o, false); });
  ASSERT_TRUE(first) << presence.onlineText();
  EXPECT_EQ(first->getValue<std::string>("client_id"), settings.clientId);
  EXPECT_EQ(first->getValue<std::string>("prefix"), "p1");
  EXPECT_FALSE(first->getValue<std::string>("version").empty());
  EXPECT_FALSE(first->getValue<std::string>("time").empty());
  auto entry = first->getArray("plugins")->getObject(0);
  EXPECT_EQ(entry->getValue<std::string>("name"), "fake");
  EXPECT_EQ(entry->getValue<std::string>("guid"), "guid-1");
  EXPECT_EQ(entry->getObject("link")->getValue<std::string>("last_error"), "Connection refused");

  plugin.change(true, "");
  auto up = retainedPresence(stack.brokerPort(), "p1/kxsms/presence",
                             [&](const Poco::JSON::Object& o) { return linkUp(o, true); });
  ASSERT_TRUE(up);
  auto link = up->getArray("plugins")->getObject(0)->getObject("link");
  EXPECT_EQ(link->getValue<std::string>("since"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(link->getValue<int>("reconnections"), 1);
  EXPECT_EQ(link->getValue<int>("port"), 9527);

  // a broker that lost its retained messages gets the presence again on the next connection
  const auto port = stack.brokerPort();
  stack.stopBroker();
  ASSERT_TRUE(sms_test::wait_until([&] { return !client->connected(); }, 10s));
  stack.startBroker(port);
  ASSERT_TRUE(sms_test::wait_until([&] { return client->connected(); }, 20s));
  EXPECT_TRUE(
      retainedPresence(port, "p1/kxsms/presence", [&](const Poco::JSON::Object& o) { return linkUp(o, true); }));

  presence.stop(5s);
  plugin.change(false, "late"); // after stop: no longer published
  auto offline = retainedPresence(port, "p1/kxsms/presence",
                                  [](const Poco::JSON::Object& o) { return !o.optValue("online", true); });
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->getValue<std::string>("reason"), "shutdown");
  EXPECT_EQ(offline->getValue<std::string>("client_id"), settings.clientId);
  EXPECT_NE(e2e::compact(*offline).find("\"up\":true"), std::string::npos) << "the last state before stop stays";
}

TEST(HostMqttPresence, AShareGroupMemberHasAPresenceTopicOfItsOwn) {
  PahoMqttClient::Settings settings;
  settings.brokers = brokersAt({"tcp://127.0.0.1:1"});
  settings.topicPrefix = "/site/a";
  settings.shareGroup = "g";
  settings.clientId = "node-7";
  PahoMqttClient client(settings);
  EXPECT_EQ(client.presenceTopic(), "/site/a/kxsms/presence/node-7");
  EXPECT_EQ(client.brokerTopic("/kxsms/isOnline"), "/site/a/kxsms/isOnline");
  const auto will = e2e::parseObject(MqttPresence::willText({"node-7", "/site/a", "g"}));
  ASSERT_TRUE(will);
  EXPECT_FALSE(will->getValue<bool>("online"));
  EXPECT_EQ(will->getValue<std::string>("reason"), "connection lost");
  EXPECT_EQ(will->getValue<std::string>("share_group"), "g");
}

// One publication with what MqttProbe leaves out: the retain flag and a
// Message Expiry. Connects, publishes at QoS 1, waits for the broker, leaves.
void publishWith(std::uint16_t port, const std::string& topic, const std::string& payload, bool retained,
                 int expirySeconds = 0, const std::string& responseTopic = "", const std::string& correlation = "") {
  mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(port), makeClientId(),
                            mqtt::create_options(MQTTVERSION_5));
  client.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize())
      ->wait_for(10s);
  auto message = mqtt::message::create(topic, payload.data(), payload.size(), 1, retained);
  mqtt::properties props;
  if (expirySeconds > 0) props.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL, expirySeconds));
  if (!responseTopic.empty()) props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, responseTopic));
  if (!correlation.empty()) props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation));
  message->set_properties(std::move(props));
  client.publish(message)->wait_for(10s);
  client.disconnect()->wait_for(5s);
}

std::uint64_t refused(const char* reason) {
  return kvx::metrics::registry()
      .counter("kavix_mqtt_requests_refused_total", "", {{"topic", "/t/op"}, {"reason", reason}})
      .value();
}

// A request is an action: one that a broker kept (retained) is never run
// again, neither on the first subscription nor on one made after a restart.
TEST_F(HostMqtt, ARetainedRequestIsNeverRun) {
  publishWith(stack.brokerPort(), "/t/op", R"({"n":"kept"})", true);
  std::atomic<int> kept{0};
  const auto countKept = [&](const Poco::JSON::Object& m) {
    if (m.has("n") && m.getValue<std::string>("n") == "kept") ++kept;
  };
  MqttProbe& probe = serve({}, countKept);
  // subscribed again, as after a reconnection: still not sent to us
  served->Subscribe(succeedAfter(served, countKept), "/t/op", 2);
  const auto live = probe.request("/t/op", R"({"n":"live"})");
  ASSERT_TRUE(live);
  EXPECT_EQ(kept.load(), 0) << "a retained request was run";
}

// A request larger than mqtt.max_payload is refused at once on its reply
// topic, and the queue holds at most queueBytes of requests that wait.
TEST_F(HostMqtt, RequestsAreBoundedByBytesAndRefusedOnTheirReplyTopic) {
  PahoMqttClient::Settings settings;
  settings.workers = 1;
  settings.maxPayload = 2048;
  settings.queueBytes = 8192;
  settings.startLimit = 20s; // not the bound under test
  std::atomic<int> ran{0};
  MqttProbe& probe = serve(settings, [&](const Poco::JSON::Object&) {
    ++ran;
    gate.pass();
  });
  const std::string big = "{\"pad\":\"" + std::string(4000, 'x') + "\"}";
  const auto sent = std::chrono::steady_clock::now();
  probe.publish("/t/op", big, "/t/r", "big");
  const auto tooLarge = probe.waitFor([](const MqttMessage& m) { return m.correlation == "big"; }, 10s);
  ASSERT_TRUE(tooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  auto envelope = e2e::parseObject(tooLarge->payload);
  ASSERT_TRUE(envelope) << tooLarge->payload;
  EXPECT_EQ(envelope->getValue<int>("code"), -1);
  EXPECT_NE(tooLarge->payload.find("mqtt.max_payload"), std::string::npos) << tooLarge->payload;
  EXPECT_EQ(refused("too_large"), 1u);

  // one runs (held by the gate), then about 8 KiB of 1.5 KiB requests wait
  const std::string medium = "{\"pad\":\"" + std::string(1500, 'y') + "\"}";
  probe.publish("/t/op", medium, "/t/r", "m0");
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = 1; i <= 8; ++i) probe.publish("/t/op", medium, "/t/r", "m" + std::to_string(i));
  // the ones beyond the bytes are refused at once, while the gate still holds
  std::set<std::string> busy;
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        for (const auto& m : probe.messages()) {
          if (m.correlation.size() > 1 && m.correlation[0] == 'm' && m.payload.find("\"code\":-1") != std::string::npos)
            busy.insert(m.correlation);
        }
        return busy.size() >= 3;
      },
      10s));
  EXPECT_EQ(busy.count("m1"), 0u) << "the first waiting ones fit";
  gate.release();
  for (int i = 0; i <= 8; ++i) {
    const std::string id = "m" + std::to_string(i);
    EXPECT_TRUE(probe.waitFor([&](const MqttMessage& m) { return m.correlation == id; }, 10s)) << id;
  }
  EXPECT_EQ(static_cast<std::size_t>(ran.load()) + busy.size(), 9u);
  EXPECT_GE(refused("queue_full"), 3u);
}

// The time a request waits for a worker counts: one that cannot start
// within startLimit is answered with the host's refusal then, not when a
// worker is free.
TEST_F(HostMqtt, ARequestThatCannotStartInTimeIsRefusedOnTime) {
  PahoMqttClient::Settings settings;
  settings.workers = 1;
  settings.startLimit = 400ms;
  MqttProbe& probe = serve(settings, [&](const Poco::JSON::Object&) { gate.pass(); });
  probe.publish("/t/op", "{}", "/t/r", "held");
  ASSERT_TRUE(gate.waitForWaiting(1));
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) probe.publish("/t/op", "{}", "/t/r", "w" + std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    const std::string id = "w" + std::to_string(i);
    const auto m = probe.waitFor([&](const MqttMessage& x) { return x.correlation == id; }, 5s);
    ASSERT_TRUE(m) << id;
    EXPECT_NE(m->payload.find("\"code\":-1"), std::string::npos) << m->payload;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the waiting requests were answered late";
  EXPECT_GE(refused("not_started"), 5u);
  gate.release();
  EXPECT_TRUE(probe.waitFor([](const MqttMessage& x) { return x.correlation == "held"; }, 10s));
}

// A requester that set a Message Expiry has said when the answer stops
// mattering: a request whose expiry passed while it waited is not run.
TEST_F(HostMqtt, ARequestWhoseExpiryPassedWhileItWaitedIsNotRun) {
  PahoMqttClient::Settings settings;
  settings.workers = 1;
  settings.startLimit = 20s;
  std::atomic<int> ran{0};
  MqttProbe& probe = serve(settings, [&](const Poco::JSON::Object& m) {
    if (m.has("hold")) gate.pass();
    if (m.has("n")) ++ran;
  });
  probe.publish("/t/op", R"({"hold":1})", "/t/r", "held");
  ASSERT_TRUE(gate.waitForWaiting(1));
  const auto before = refused("expired");
  publishWith(stack.brokerPort(), "/t/op", R"({"n":1})", false, 1, "/t/r", "short");
  publishWith(stack.brokerPort(), "/t/op", R"({"n":2})", false, 60, "/t/r", "long");
  ASSERT_TRUE(sms_test::wait_until([&] { return refused("expired") > before; }, 10s));
  gate.release();
  EXPECT_TRUE(probe.waitFor([](const MqttMessage& x) { return x.correlation == "long"; }, 10s));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(refused("expired") - before, 1u);
}

// Stopping: no request is taken any more, and each one already taken gets
// its result or an error envelope before stopDispatch returns.
TEST_F(HostMqtt, StoppingAnswersEveryRequestAlreadyTaken) {
  PahoMqttClient::Settings settings;
  settings.workers = 2;
  settings.startLimit = 20s;
  MqttProbe& probe = serve(settings, [&](const Poco::JSON::Object&) { gate.pass(); });
  for (int i = 0; i < 6; ++i) probe.publish("/t/op", "{}", "/t/r", "s" + std::to_string(i));
  ASSERT_TRUE(gate.waitForWaiting(2));
  auto stopped = std::async(std::launch::async, [&] { served->stopDispatch(10s); });
  // the four that wait are answered now, the two running ones when they end
  std::this_thread::sleep_for(300ms); // lets stopDispatch reach its wait for the running handlers
  gate.release();
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  int results = 0, refusals = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "s" + std::to_string(i);
    const auto m = probe.waitFor([&](const MqttMessage& x) { return x.correlation == id; }, 10s);
    ASSERT_TRUE(m) << id << " got no answer";
    (m->payload.find("\"code\":0") != std::string::npos ? results : refusals)++;
  }
  EXPECT_EQ(results, 2);
  EXPECT_EQ(refusals, 4);
}

TEST(HostMqttSettings, ABadBrokerUriIsAStartupError) {
  EXPECT_THROW(parseBrokerUris("http://127.0.0.1:1"), StartupError);
  EXPECT_THROW(PahoMqttClient client(PahoMqttClient::Settings{}), StartupError) << "no broker";
}

} // namespace
} // namespace kavix_host
