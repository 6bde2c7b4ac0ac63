// What the host learns about its broker: the MQTT version to speak
// (mqtt.version, and auto's fallback), the 3.1.1 requester's suffix, and
// whether the broker shares ($share/... refused, or a probe never back).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Util/JSONConfiguration.h>
#include <gtest/gtest.h>

#include "config/startup_error.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/protocol_version.h"
#include "mqtt/requester_suffix.h"
#include "mqtt/share_support.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;

// Drives the pieces that decide how the host talks to its broker, feeding them return codes and
// topics directly instead of running an MQTT session. The version tests read the setting, then
// report failures to a VersionChoice, whose next() gives the version for the following attempt.
// The suffix test takes a request topic apart and builds the matching reply topic. The share tests
// play subscribe answers, lost sessions and probes into ShareSupport until it ends refused,
// confirmed or undecided.
constexpr int pahoFailure = -1;

TEST(MqttVersionSetting, ReadsFiveOrThreeOneOneOrAutoAndRefusesTheRest) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only when ok is true; the refused rows carry automatic just to fill the field.
    MqttVersionSetting setting;
  };
  const Case cases[] = {
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883"}})", true, MqttVersionSetting::automatic},
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883","version":"auto"}})", true, MqttVersionSetting::automatic},
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883","version":"5"}})", true, MqttVersionSetting::v5},
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883","version":"3.1.1"}})", true, MqttVersionSetting::v311},
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883","version":"3.1"}})", false, MqttVersionSetting::automatic},
      {R"({"mqtt":{"uri":"tcp://127.0.0.1:1883","version":"v5"}})", false, MqttVersionSetting::automatic},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.json);
    Poco::AutoPtr<Poco::Util::JSONConfiguration> config(new Poco::Util::JSONConfiguration(in));
    if (c.ok) {
      EXPECT_EQ(readMqttSettings(*config, nullptr).version, c.setting) << c.json;
    } else {
      // A refusal has to be a StartupError whose text names mqtt.version, so that the operator
      // sees which key is wrong.
      try {
        readMqttSettings(*config, nullptr);
        ADD_FAILURE() << "accepted " << c.json;
      } catch (const StartupError& e) {
        EXPECT_NE(std::string(e.what()).find("mqtt.version"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(MqttVersionChoice, AutoFallsBackOnlyWhenTheBrokerShowedItWillNotSpeakFive) {
  struct Case {
    const char* what;
    int returnCode;
    bool listening;
    int next;
  };
  const Case cases[] = {
      {"a 3.1.1 CONNACK 'unacceptable protocol version' (nats)", 1, false, mqttV311},
      {"MQTT 5 reason 0x84 Unsupported Protocol Version", 0x84, false, mqttV311},
      {"the connection dropped at the CONNECT by a listening broker (rabbitmq)", pahoFailure, true, mqttV311},
      {"nobody listening: a broker that is away is no reason", pahoFailure, false, mqttV5},
      {"not authorized stays with 5", 0x87, false, mqttV5},
      {"bad user name or password stays with 5", 0x86, false, mqttV5},
      {"paho refusing 5 on a client that has spoken 3.1.1", -16, false, mqttV311},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh choice, because a failure can move it to 3.1.1 for good. The code -1
    // goes both ways: with listening true the next attempt uses 3.1.1, with false it stays at 5.
    VersionChoice choice(MqttVersionSetting::automatic);
    EXPECT_EQ(choice.next(), mqttV5);
    choice.failed(c.returnCode, c.listening);
    EXPECT_EQ(choice.next(), c.next) << c.what;
  }
}

TEST(MqttVersionChoice, AutoStaysAtThreeOneOneOnceTriedAndKeepsTheVersionThatConnected) {
  VersionChoice choice(MqttVersionSetting::automatic);
  // The code -1 alone does not tell a dropped CONNECT from an absent broker, so the choice asks
  // for a TCP check. Once it has moved to 3.1.1 the answer would change nothing, and it stops
  // asking.
  EXPECT_TRUE(choice.wantsListeningCheck(pahoFailure));
  EXPECT_FALSE(choice.wantsListeningCheck(0x87)); // a CONNACK came: no probe needed
  choice.failed(pahoFailure, true);
  ASSERT_EQ(choice.next(), mqttV311);
  EXPECT_FALSE(choice.wantsListeningCheck(pahoFailure));
  // 3.1.1 fails too, however: paho would refuse 5 on this client from now on
  // (-16), so 3.1.1 stays; a refusal of the credentials as well
  for (const int code : {pahoFailure, 1, 5, 4, 0x87}) {
    choice.failed(code, false);
    EXPECT_EQ(choice.next(), mqttV311) << code;
  }
  // Choosing a version is not yet using it: after six failures, one above and five in the loop,
  // inUse() is still 0, and it becomes mqttV311 only with connected().
  EXPECT_EQ(choice.inUse(), 0);
  EXPECT_TRUE(choice.connected()); // logged once
  EXPECT_FALSE(choice.connected());
  EXPECT_EQ(choice.inUse(), mqttV311);
  // connected once: a later refusal no longer moves it
  choice.failed(1, false);
  choice.failed(pahoFailure, true);
  EXPECT_EQ(choice.next(), mqttV311);
  EXPECT_FALSE(choice.wantsListeningCheck(pahoFailure));
}

TEST(MqttVersionChoice, AFixedVersionNeverMoves) {
  for (const auto setting : {MqttVersionSetting::v5, MqttVersionSetting::v311}) {
    VersionChoice choice(setting);
    const int first = choice.next();
    EXPECT_EQ(first, setting == MqttVersionSetting::v5 ? mqttV5 : mqttV311);
    // These are the failures that move auto to 3.1.1: 1, 0x84, and -1 with a listening broker.
    for (int code : {1, 0x84, pahoFailure}) choice.failed(code, true);
    EXPECT_EQ(choice.next(), first);
    EXPECT_FALSE(choice.wantsListeningCheck(pahoFailure));
  }
  EXPECT_EQ(mqttVersionName(mqttV5), "5");
  EXPECT_EQ(mqttVersionName(mqttV311), "3.1.1");
  // 0 is what inUse() gives before a connection, and it has an empty name.
  EXPECT_EQ(mqttVersionName(0), "");
}

TEST(MqttVersionChoice, ABrokerIsListeningWhenOneOfTheListTakesATcpConnection) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept() is needed: the kernel completes the handshake for connections within the backlog,
  // so a plain connect succeeds.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The address was bound with port 0, which lets the kernel pick a free port; getsockname() has
  // to read it back before the URI can be built.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const BrokerUri up{"tcp://127.0.0.1", "tcp", "127.0.0.1", ntohs(address.sin_port)};
  const BrokerUri away{"tcp://127.0.0.1", "tcp", "127.0.0.1", sms_test::free_port()};
  // The dead entry stands first, so the check must go on past a refused connection to find the
  // live one.
  EXPECT_TRUE(brokerListening({away, up}, 1s));
  EXPECT_FALSE(brokerListening({away}, 1s));
  EXPECT_FALSE(brokerListening({}, 1s));
  ::close(fd);
}

TEST(MqttRequesterSuffix, IsOneLevelAfterReqAndIsEchoedAfterReply) {
  const std::string mounted = "site1/node1/kxsms/isOnline";
  EXPECT_EQ(suffixedRequestFilter(mounted), "site1/node1/kxsms/isOnline/req/+");
  EXPECT_EQ(requesterSuffix(mounted, mounted + "/req/alice").value_or("-"), "alice");
  EXPECT_EQ(suffixedReplyTopic(mounted, "alice"), "site1/node1/kxsms/isOnline/reply/alice");
  // None of these is a request with a one-level suffix: the bare topic, an empty suffix, two
  // levels, the reply side with and without a suffix, and a topic that merely begins with the same
  // text.
  for (const std::string& topic : {mounted, mounted + "/req/", mounted + "/req/a/b", mounted + "/reply/alice",
                                   mounted + "/reply", std::string("site1/node1/kxsms/isOnlineX/req/a")}) {
    EXPECT_FALSE(requesterSuffix(mounted, topic)) << topic;
  }
}

TEST(MqttShareSupport, RefusalsAreTakenOnceAndOnlyFromWhatSaysTheBrokerWillNotShare) {
  EXPECT_TRUE(ShareSupport::isShared("$share/g/site/a/kxsms/isOnline"));
  EXPECT_FALSE(ShareSupport::isShared("site/a/kxsms/isOnline"));
  for (int code : {0x80, 0x8F, 0x9E}) EXPECT_TRUE(ShareSupport::refusal(code)) << code;
  // 0 to 2 are granted QoS levels. 0x87 (not authorized) and 0x97 (quota exceeded) are refusals,
  // but they say nothing about whether the broker can share.
  for (int code : {0, 1, 2, 0x87, 0x97}) EXPECT_FALSE(ShareSupport::refusal(code)) << code;
  EXPECT_TRUE(ShareSupport::refusalReason(0x9E));

  ShareSupport share;
  EXPECT_TRUE(share.refuse("SUBACK 0x9E"));
  EXPECT_FALSE(share.refuse("again")); // said once
  EXPECT_TRUE(share.refused());
  // The first reason is kept; the second refuse() did not overwrite it.
  EXPECT_EQ(share.how(), "SUBACK 0x9E");
}

TEST(MqttShareSupport, ASessionClosedTwiceAtTheSharedSubscribeIsARefusal) {
  ShareSupport share;
  EXPECT_FALSE(share.lost()); // nothing pending: a plain loss
  // A loss counts only while a subscribe is pending. Here the first counted loss is wiped by the
  // answer, so the next one is again the first and the one after it is the second, which refuses.
  share.subscribeSent();
  EXPECT_FALSE(share.lost()); // once may be the broker going away
  share.subscribeSent();
  share.subscribeAnswered(); // answered: the count starts again
  share.subscribeSent();
  EXPECT_FALSE(share.lost());
  share.subscribeSent();
  EXPECT_TRUE(share.lost());
  EXPECT_TRUE(share.refused());
}

TEST(MqttShareSupport, AProbeThatComesBackConfirmsAndOneThatDoesNotRefuses) {
  ShareSupport back;
  // The waiter may get going before or after the probe is sent and has arrived; either order must
  // give false.
  std::thread waiter([&] { EXPECT_FALSE(back.awaitProbe()); });
  back.probeSent();
  back.probeArrived();
  waiter.join();
  EXPECT_TRUE(back.confirmed());
  EXPECT_FALSE(back.refuse("late")); // confirmed stays confirmed
  EXPECT_FALSE(back.refused());

  ShareSupport never;
  const auto start = std::chrono::steady_clock::now();
  never.probeSent();
  // Blocks for the whole of probeLimit, then returns true with the refusal already set.
  EXPECT_TRUE(never.awaitProbe());
  EXPECT_GE(std::chrono::steady_clock::now() - start, ShareSupport::probeLimit);
  EXPECT_TRUE(never.refused());

  ShareSupport stopped;
  std::thread idle([&] { EXPECT_FALSE(stopped.awaitProbe()); });
  // Ends the wait without a verdict, so that a host shutting down is not taken for a broker that
  // cannot share.
  stopped.stop();
  idle.join();
  EXPECT_FALSE(stopped.refused());
}

} // namespace
} // namespace kavix_host
