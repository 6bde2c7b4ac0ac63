// kavix-host's MQTT client in process against a real mosquitto.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "KavixCommon.h"
#include "host_config.h"
#include "paho_mqtt_client.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;
using e2e::MqttMessage;
using e2e::MqttProbe;
using e2e::Gate;


class HostMqtt : public ::testing::Test {
protected:
  void SetUp() override { stack.startBroker(); }
  void TearDown() override {
    gate.release();
    if (HasFailure()) std::cerr << stack.logs();
  }
  std::shared_ptr<PahoMqttClient> connect(int workers = 4) {
    PahoMqttClient::Settings settings;
    settings.uris = {"tcp://127.0.0.1:" + std::to_string(stack.brokerPort())};
    settings.workers = workers;
    auto client = std::make_shared<PahoMqttClient>(settings);
    client->start();
    EXPECT_TRUE(client->waitConnected(10s));
    return client;
  }
  // Subscribes and waits until the broker routes the topic to the client.
  void subscribeAndSettle(PahoMqttClient& client, MqttProbe& probe, const std::string& topic,
                          kvx::MqttMessageHandler handler) {
    client.Subscribe(std::move(handler), topic, 2);
    const std::string ping = topic + "/settle";
    probe.subscribe(ping + "/reply");
    // the first message answered shows that the subscription is in place
    ASSERT_TRUE(sms_test::wait_until(
        [&] {
          probe.publish(topic, R"({"settle":true})", ping + "/reply");
          return probe.waitFor([&](const MqttMessage& m) { return m.topic == ping + "/reply"; }, 300ms).has_value();
        },
        10s));
  }

  e2e::Stack stack;
  Gate gate;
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

TEST_F(HostMqtt, EachReplyCarriesTheCorrelationDataOfItsOwnRequest) {
  auto client = connect(4);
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
        [&](const MqttMessage& m) { return m.topic == "/t/replies" && m.payload == "{\"echo\":" + std::to_string(n) + "}"; },
        10s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->hasCorrelation);
    EXPECT_EQ(reply->correlation, "corr-" + std::to_string(n));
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
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  std::atomic<int> handled{0};
  subscribeAndSettle(*client, probe, "/t/op", [&](const Poco::JSON::Object& m, std::string replyTopic) {
    if (!m.has("settle")) ++handled;
    client->PublishMessage("{}", replyTopic, 1, 1, 1);
  });
  probe.subscribe("/t/r");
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
  client->Subscribe([&](const Poco::JSON::Object&, std::string replyTopic) { client->PublishMessage("second", replyTopic, 1, 1, 1); },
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
  auto client = connect(4);
  MqttProbe probe(stack.brokerPort());
  subscribeAndSettle(*client, probe, "/t/op", [&](const Poco::JSON::Object& m, std::string replyTopic) {
    if (!m.has("settle")) gate.pass();
    client->PublishMessage("{}", replyTopic, 1, 1, 1);
  });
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
  settings.uris = {"tcp://127.0.0.1:" + std::to_string(port)};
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

TEST_F(HostMqtt, StopDispatchWaitsForRunningHandlersAndReleasesThem) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  auto sentinel = std::make_shared<int>(0);
  std::atomic<int> handled{0};
  subscribeAndSettle(*client, probe, "/t/op", [&, sentinel](const Poco::JSON::Object& m, std::string replyTopic) {
    if (!m.has("settle")) {
      ++handled;
      gate.pass();
    }
    client->PublishMessage("{}", replyTopic, 1, 1, 1);
  });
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

TEST_F(HostMqtt, AHandlerMayDropTheLastReferenceToTheClient) {
  auto client = connect();
  MqttProbe probe(stack.brokerPort());
  auto holder = std::make_shared<std::shared_ptr<PahoMqttClient>>(client);
  std::atomic<bool> dropped{false};
  subscribeAndSettle(*client, probe, "/t/op", [holder, &dropped](const Poco::JSON::Object& m, std::string replyTopic) {
    if (m.has("settle")) {
      (*holder)->PublishMessage("{}", replyTopic, 1, 1, 1);
      return;
    }
    holder->reset(); // the client ends here, on its own worker thread
    dropped = true;
  });
  client.reset();
  probe.publish("/t/op", "{}");
  EXPECT_TRUE(sms_test::wait_until([&] { return dropped.load(); }, 10s));
  // the worker left without touching the freed client (ASan would report it)
  std::this_thread::sleep_for(200ms);
}

TEST(HostMqttSettings, ABadBrokerUriIsAStartupError) {
  PahoMqttClient::Settings settings;
  settings.uris = {"http://127.0.0.1:1"};
  EXPECT_THROW(PahoMqttClient client(settings), StartupError);
}

} // namespace
} // namespace kavix_host
