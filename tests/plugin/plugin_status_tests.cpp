// What a host may see of the plugin's link and calls: the link status and its
// callback, and the plugin's own RPC series as the text its extras render,
// against a real RPC peer over 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include <Poco/Exception.h>

#include "KavixPluginAbi.h"
#include "inbox.h"
#include "plugin_with_peer.h"
#include "service_names.h"
#include "test_support.h"

using namespace plugin_test;
using sms_test::wait_until;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The plugin's series as a host reads them, through its exported extras.
std::string metricsText() {
  const KvxPluginExtras* extras = KavixPluginExtras(KVX_PLUGIN_EXTRAS_VERSION);
  if (!extras) return std::string();
  std::string text(static_cast<std::size_t>(extras->metricsText(nullptr, 0)) + 1, '\0');
  text.resize(static_cast<std::size_t>(extras->metricsText(text.data(), text.size())));
  return text;
}

// The value of one series line ("name{labels} value"); -1 when absent.
std::int64_t seriesValue(const std::string& series) {
  const std::string text = metricsText();
  const std::string key = "\n" + series + " ";
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size()));
}

// Values of the series as the plugin renders them (same labels, same order).
struct Value {
  std::string series;
  std::int64_t value() const { return seriesValue(series); }
};
Value callsCounted(const std::string& operation, const std::string& outcome) {
  return {"kavix_rpc_calls_total{plugin=\"sms\",operation=\"" + operation + "\",outcome=\"" + outcome + "\"}"};
}
struct Duration {
  std::string operation;
  std::int64_t count() const {
    return seriesValue("kavix_rpc_call_duration_seconds_count{plugin=\"sms\",operation=\"" + operation + "\"}");
  }
};
Duration duration(const std::string& operation) { return {operation}; }
Value pendingGauge() { return {"kavix_rpc_pending_calls{plugin=\"sms\"}"}; }
Value linkUpGauge() { return {"kavix_media_link_up{plugin=\"sms\"}"}; }
Value reconnections() { return {"kavix_media_link_reconnections_total{plugin=\"sms\"}"}; }

// Every status the link callback hands over, from the I/O thread.
using StatusLog = Collector<kvx::SmsLinkStatus>;

using LinkStatus = PluginWithPeer;
using RpcMetrics = PluginWithPeer;

TEST_F(LinkStatus, BeforeStartNothingIsKnown) {
  const kvx::SmsLinkStatus s = plugin->mediaLinkStatus();
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.sinceUnixMs, 0);
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.reconnections, 0u);
  EXPECT_EQ(s.address, "");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.pendingCalls, 0u);
}

// Up, down with its reason, up again: once each, also while the client
// keeps failing to reconnect in between.
TEST_F(LinkStatus, EachChangeOfTheLinkIsReportedOnce) {
  StatusLog log;
  plugin->setLinkStatusCallback(log.callback());
  const std::int64_t reconnectionsBefore = reconnections().value();
  const std::int64_t t0 = nowUnixMs();
  startPlugin();
  ASSERT_TRUE(log.waitCount(1));
  kvx::SmsLinkStatus up = log.all().at(0);
  EXPECT_TRUE(up.up);
  EXPECT_TRUE(up.started);
  EXPECT_EQ(up.address, "127.0.0.1");
  EXPECT_EQ(up.port, peer->port());
  EXPECT_GE(up.sinceUnixMs, t0);
  EXPECT_LE(up.sinceUnixMs, nowUnixMs());
  EXPECT_EQ(up.reconnections, 0u);
  EXPECT_TRUE(plugin->mediaLinkStatus().up);
  EXPECT_EQ(linkUpGauge().value(), 1);

  peer->stop_listening(true); // drops the link and refuses the new attempts
  ASSERT_TRUE(log.waitCount(2));
  const kvx::SmsLinkStatus down = log.all().at(1);
  EXPECT_FALSE(down.up);
  EXPECT_FALSE(down.lastError.empty());
  EXPECT_EQ(linkUpGauge().value(), 0);
  // attempts fail about once a second meanwhile; none of them is reported
  EXPECT_FALSE(wait_until([&] { return log.all().size() > 2; }, milliseconds(2500)));
  const kvx::SmsLinkStatus polled = plugin->mediaLinkStatus();
  EXPECT_FALSE(polled.up);
  EXPECT_TRUE(polled.started);
  EXPECT_FALSE(polled.lastError.empty());

  peer->start_listening();
  ASSERT_TRUE(log.waitCount(3));
  const kvx::SmsLinkStatus again = log.all().at(2);
  EXPECT_TRUE(again.up);
  EXPECT_EQ(again.reconnections, 1u);
  EXPECT_EQ(plugin->mediaLinkStatus().reconnections, 1u);
  EXPECT_EQ(reconnections().value(), reconnectionsBefore + 1);
  EXPECT_EQ(linkUpGauge().value(), 1);
  EXPECT_EQ(log.all().size(), 3u);
}

TEST_F(LinkStatus, StopIsNoChangeToReportAndTheStatusSaysStopped) {
  StatusLog log;
  plugin->setLinkStatusCallback(log.callback());
  startPlugin();
  ASSERT_TRUE(log.waitCount(1));
  const std::int64_t beforeStop = nowUnixMs();
  plugin->stop();
  ASSERT_TRUE(
      peer->wait_for([](const sms_rpc::server_state& s) { return s.keys_by_connection.empty(); }, milliseconds(5000)));
  EXPECT_EQ(log.all().size(), 1u); // the client's end is the plugin's own doing
  const kvx::SmsLinkStatus s = plugin->mediaLinkStatus();
  EXPECT_FALSE(s.up);
  EXPECT_FALSE(s.started);
  EXPECT_GE(s.sinceUnixMs, beforeStop);
  EXPECT_EQ(s.address, "127.0.0.1"); // of the last start
  EXPECT_EQ(linkUpGauge().value(), 0);

  // a new start is reported like the first
  startPlugin();
  ASSERT_TRUE(log.waitCount(2));
  EXPECT_TRUE(log.all().at(1).up);
  EXPECT_TRUE(plugin->mediaLinkStatus().started);
}

// The status comes from the client's own record: calls held by a hanging
// service neither delay it nor go unseen.
TEST_F(LinkStatus, AnswersAtOnceWhileTheServiceHangs) {
  startPlugin();
  holdAnswers();
  const std::int64_t gaugeBefore = pendingGauge().value();
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return plugin->isOnlineResponse(Poco::JSON::Object()); }));
  }
  ASSERT_TRUE(peer->wait_for_calls(3, milliseconds(4000)));
  auto t0 = Clock::now();
  const kvx::SmsLinkStatus s = plugin->mediaLinkStatus();
  EXPECT_LT(Clock::now() - t0, milliseconds(100));
  EXPECT_TRUE(s.up);
  EXPECT_EQ(s.pendingCalls, 3u);
  EXPECT_EQ(pendingGauge().value(), gaugeBefore + 3);
  releaseHeld();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.get(), opReply("isOnline"));
  }
  EXPECT_EQ(plugin->mediaLinkStatus().pendingCalls, 0u);
  EXPECT_EQ(pendingGauge().value(), gaugeBefore);
}

TEST_F(LinkStatus, AServiceDownAtStartIsDownWithTheReasonUntilItComes) {
  StatusLog log;
  plugin->setLinkStatusCallback(log.callback());
  const std::uint16_t port = sms_test::free_port();
  plugin->start(api, mqtt, "127.0.0.1", port); // waits its 3 s for the link
  kvx::SmsLinkStatus s = plugin->mediaLinkStatus();
  EXPECT_FALSE(s.up);
  EXPECT_TRUE(s.started);
  EXPECT_FALSE(s.lastError.empty());
  EXPECT_EQ(s.port, port);
  // the first failed attempt is reported, the retries during those 3 s are not
  ASSERT_TRUE(log.waitCount(1));
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_FALSE(log.all().at(0).up);
  EXPECT_FALSE(log.all().at(0).lastError.empty());

  sms_rpc::rpc_server late("127.0.0.1", port);
  late.register_names(sms_test::service_names());
  ASSERT_TRUE(log.waitCount(2));
  EXPECT_TRUE(log.all().at(1).up);
  EXPECT_EQ(log.all().at(1).reconnections, 0u); // the first link of this client
  EXPECT_EQ(log.all().size(), 2u);
  api->clear();
  plugin.reset(); // before `late` goes
}

// Every call counts once under its operation and outcome, and its time is
// observed; a call that never reached a client only counts as broken.
TEST_F(RpcMetrics, EachCallIsCountedByOperationAndOutcome) {
  struct Case {
    std::string label;
    Script script;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"answered", nullptr, "ok"},
      {"answered with text that is no JSON", [](const incoming_call&) { return answer::value("not json"); }, "ok"},
      {"the service's error", [](const incoming_call&) { return answer::error(3, "no such stream"); }, "error"},
      {"undecodable answer", [](const incoming_call&) { return answer::body("\xa1x"); }, "error"},
      {"link closed under the call", [](const incoming_call&) { return answer::close(); }, "broken"},
      {"no answer in time", [](const incoming_call&) { return answer::none(); }, "timeout"},
  };
  const std::vector<std::string> outcomes = {"ok", "error", "timeout", "broken"};
  startPlugin();
  std::size_t row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string& name = operationNames[row++ % operationNames.size()];
    // a closed link is made again before the next row
    ASSERT_TRUE(wait_until([&] { return plugin->mediaLinkStatus().up; }));
    answerWith(c.script);
    std::map<std::string, std::int64_t> before;
    for (const auto& o : outcomes) before[o] = callsCounted(name, o).value();
    const std::int64_t timedBefore = duration(name).count();
    (void)((*plugin).*responseVariant(name))(Poco::JSON::Object());
    for (const auto& o : outcomes) EXPECT_EQ(callsCounted(name, o).value(), before[o] + (o == c.outcome ? 1 : 0)) << o;
    EXPECT_EQ(duration(name).count(), timedBefore + 1);
  }
  answerWith(nullptr);

  const std::int64_t helloOk = callsCounted("hello", "ok").value();
  plugin->Hello();
  EXPECT_EQ(callsCounted("hello", "ok").value(), helloOk + 1);

  plugin->stop();
  const std::int64_t broken = callsCounted("getConfig", "broken").value();
  const std::int64_t helloBroken = callsCounted("hello", "broken").value();
  const std::int64_t timed = duration("getConfig").count();
  EXPECT_EQ(plugin->getConfigResponse(Poco::JSON::Object()), errorEnvelope(Poco::NullPointerException().what()));
  EXPECT_THROW(plugin->Hello(), Poco::NullPointerException);
  EXPECT_EQ(callsCounted("getConfig", "broken").value(), broken + 1);
  EXPECT_EQ(callsCounted("hello", "broken").value(), helloBroken + 1);
  EXPECT_EQ(duration("getConfig").count(), timed); // no call was made to time

  const std::string text = metricsText();
  EXPECT_NE(text.find("\nkavix_rpc_calls_total{plugin=\"sms\",operation=\"getConfig\",outcome=\"broken\"} "),
            std::string::npos);
  EXPECT_NE(text.find("\n# TYPE kavix_rpc_call_duration_seconds histogram\n"), std::string::npos);
}

} // namespace
