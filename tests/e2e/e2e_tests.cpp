// The whole system as processes: mosquitto, sms-emulator and kavix-host with
// the plugin, driven over HTTP and MQTT like a user would.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

// How callHttp sends a request: query is a GET with the parameters in the URL, form is a POST with
// the same pairs URL-encoded in the body, and json is a POST with the JSON text as body and the
// secret in the URL.
enum class Via { query, form, json };

// One exchange with the emulator and the reply it gives in a fresh state.
// The rows run in this order: later rows see the state earlier rows made.
struct OperationCase {
  const char* operation;
  // Port numbers and the expiry are written as strings, since query and form flatten values to
  // text anyway; the MQTT test turns them into numbers before sending.
  const char* request; // JSON object
  Via via;             // how the HTTP run sends it
  // Compared byte for byte with the body received, so member order and the absence of spaces
  // count.
  const char* reply;
};

// Shared by the HTTP and the MQTT test, each running it against its own new stack. getSmsConfig
// must come before setSmsConfig, because it expects rtsp_port 554 and the next row makes it 8554.
// getMediaList expects recording false, so it precedes startRecord; isRecording and stopRecord
// rely on that recording. destroyGBDevice needs the dev-7 made one row earlier, and closeStream is
// last because it takes live/demo away from any row after it.
const OperationCase operationCases[] = {
    {"getSmsConfig", "{}", Via::query,
     R"({"code":0,"config":{"http_port":8080,"record_path":"/var/lib/sms/record","rtmp_port":1935,)"
     R"("rtp_port_range":"30000-30500","rtsp_port":554},"msg":"success"})"},
    {"setSmsConfig", R"({"key":"rtsp_port","value":8554})", Via::json,
     R"({"code":0,"key":"rtsp_port","msg":"success","value":8554})"},
    {"getConfig", R"({"key":"server_id"})", Via::query,
     R"({"code":0,"key":"server_id","msg":"success","value":"sms-emulator"})"},
    {"setConfig", R"({"key":"hls_enable","value":false})", Via::json,
     R"({"code":0,"key":"hls_enable","msg":"success","value":false})"},
    {"getMediaList", "{}", Via::query,
     R"({"code":0,"msg":"success","streams":[{"app":"live","origin":"preload","recording":false,"stream":"demo"}]})"},
    {"isOnline", R"({"app":"live","stream":"demo"})", Via::form, R"({"code":0,"msg":"success","online":true})"},
    {"startRecord", R"({"app":"live","stream":"demo"})", Via::query,
     R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})"},
    {"isRecording", R"({"app":"live","stream":"demo"})", Via::form, R"({"code":0,"msg":"success","recording":true})"},
    {"stopRecord", R"({"app":"live","stream":"demo"})", Via::json,
     R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})"},
    {"createGBDevice",
     R"({"uac_ip":"10.0.0.7","uac_port":"5060","uac_code":"34020000001110000007","channel_id":"34020000001320000001",)"
     R"("uac_rtp_src_port":"40000","uas_ip":"10.0.0.1","uas_port":"5060","uas_code":"34020000002000000001",)"
     R"("uas_pwd":"pw-7","regist_expires":"3600","unique_id":"dev-7","app":"rtp","stream":"cam7"})",
     Via::form,
     R"({"app":"rtp","channel_id":"34020000001320000001","code":0,"msg":"success","rtp_port":30000,"stream":"cam7",)"
     R"("unique_id":"dev-7"})"},
    {"destroyGBDevice", R"({"unique_id":"dev-7"})", Via::query, R"({"code":0,"msg":"success","unique_id":"dev-7"})"},
    {"closeStream", R"({"app":"live","stream":"demo"})", Via::json, R"({"code":0,"msg":"success"})"},
};

// Uses the steady clock, so a change of the system time during a test can't distort the limits
// checked against it. The result is cut to whole milliseconds.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string apiPath(const std::string& operation) { return "/index/api/sms/" + operation; }

// Flattens the top-level members to name and text pairs for query(). Strings lose their JSON
// quotes and numbers or booleans become their text, so types don't survive: 5060 and "5060" give
// the same pair.
std::vector<std::pair<std::string, std::string>> pairsOf(const Poco::JSON::Object& object) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& member : object) {
    pairs.emplace_back(member.first, member.second.toString());
  }
  return pairs;
}

// The request as an HTTP client would send it, the secret included.
HttpReply callHttp(std::uint16_t port, const std::string& operation, const std::string& requestJson, Via via,
                   const std::string& secret) {
  // A typo in a test's JSON ends in an exception naming the text, not in a null pointer being
  // dereferenced below. Callers that run this on their own thread must catch it.
  auto request = parseObject(requestJson);
  if (!request) throw std::runtime_error("bad test request: " + requestJson);
  switch (via) {
  case Via::query: {
    // The secret joins the parsed copy, so it travels among the ordinary parameters: in the URL
    // here, in the body for a form.
    request->set("secret", secret);
    return httpGet(port, apiPath(operation) + "?" + query(pairsOf(*request)));
  }
  case Via::form:
    request->set("secret", secret);
    return httpRequest(port, "POST", apiPath(operation), query(pairsOf(*request)), "application/x-www-form-urlencoded");
  case Via::json:
    // The original text goes out unchanged, which keeps JSON types such as the false in the
    // setConfig row. The secret therefore has to go into the URL.
    return httpRequest(port, "POST", apiPath(operation) + "?" + query({{"secret", secret}}), requestJson,
                       "application/json");
  }
  // Reached only by a value outside the three enumerators; it gives the function a return on every
  // path.
  return {};
}

// GoogleTest builds a new fixture object for each test, so every test gets its own Stack and
// changes such as a closed stream don't carry over to the next one.
class SmsSystem : public ::testing::Test {
protected:
  void SetUp() override { stack.startAll(); }
  void TearDown() override {
    // Checked after every test of this fixture, whatever it was about, so any logging of the
    // secret along a tested path makes that test fail. The stack is a member and outlives
    // TearDown, so its log can still be read here.
    const std::string hostLog = stack.host().err();
    EXPECT_EQ(hostLog.find(stack.secret()), std::string::npos) << "the secret appears in the host's log";
    // Comes after the check above so that a leaked secret also counts as a failure and prints the
    // logs.
    if (HasFailure()) std::cerr << stack.logs();
  }

  // Adds the running stack's port and secret, so a test names just the operation and its
  // parameters. The port is read on each call and not cached.
  HttpReply call(const std::string& operation, const std::string& requestJson, Via via = Via::json) {
    return callHttp(stack.httpPort(), operation, requestJson, via, stack.secret());
  }

  Stack stack;
};

TEST_F(SmsSystem, EveryOperationOverHttpGetsTheServiceAnswer) {
  // The checks are EXPECT, so the loop goes on after a bad row. Because rows build on each other,
  // one failure can cause others further down; look at the first one.
  for (const auto& c : operationCases) {
    SCOPED_TRACE(c.operation);
    const HttpReply reply = call(c.operation, c.request, c.via);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, c.reply);
  }
  // closeStream took the last stream away
  EXPECT_EQ(call("isOnline", R"({"app":"live","stream":"demo"})").body, R"({"code":0,"msg":"success","online":false})");
}

TEST_F(SmsSystem, EveryOperationOverMqttIsAnsweredWithItsCorrelationData) {
  // A single probe serves the whole loop; replies are told apart by the correlation data of each
  // request.
  MqttProbe probe(stack.brokerPort());
  for (const auto& c : operationCases) {
    SCOPED_TRACE(c.operation);
    auto request = parseObject(c.request);
    ASSERT_TRUE(request);
    // MQTT carries typed JSON: send the ports as numbers
    for (const char* name : {"uac_port", "uac_rtp_src_port", "uas_port", "regist_expires"}) {
      // Rows without these members pass through untouched; in createGBDevice "5060" becomes 5060.
      // The expected reply stays the same as over HTTP, so both ways of sending must lead to the
      // same result.
      if (request->has(name)) request->set(name, std::stoi(request->getValue<std::string>(name)));
    }
    const auto reply = probe.request("/kxsms/" + std::string(c.operation), compact(*request));
    // Has to be ASSERT, as the next line dereferences the reply.
    ASSERT_TRUE(reply) << "no reply with the request's correlation data";
    EXPECT_EQ(reply->payload, c.reply);
  }
  // without a response topic the reply goes to the request topic + "/reply"
  probe.subscribe("/kxsms/isOnline/reply");
  // Published after the subscription, since a reply sent before it could be missed. This call
  // passes neither a response topic nor correlation data. The table's closeStream row has already
  // run, hence online is false below.
  probe.publish("/kxsms/isOnline", R"({"app":"live","stream":"demo"})");
  const auto fallback = probe.waitFor([](const MqttMessage& m) { return m.topic == "/kxsms/isOnline/reply"; }, 10s);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->payload, R"({"code":0,"msg":"success","online":false})");
  // The request carried no correlation data, so the reply must not carry any either.
  EXPECT_FALSE(fallback->hasCorrelation);
}

TEST_F(SmsSystem, HttpRefusalsReachNoOperation) {
  // One refused HTTP request. Here target is a std::string because the rows join it together at
  // run time.
  struct Refusal {
    const char* what;
    const char* method;
    std::string target;
    const char* body;
    const char* contentType;
    int status;
    const char* reply;
  };
  const std::string demo = "app=live&stream=demo";
  // Apart from the unknown path, the rows all aim at startRecord, so one isRecording call
  // afterwards shows whether any got through. A bad secret is answered with status 200 and code -1
  // in the body, while path and parse errors use 404 and 400. The unknown path and the malformed
  // bodies come without a usable secret and still expect their own error, which fixes the order:
  // path and body are judged before the secret.
  const Refusal refusals[] = {
      {"no secret", "GET", apiPath("startRecord") + "?" + demo, "", "", 200,
       R"({"code":-1,"msg":"secret parameter must provide"})"},
      {"wrong secret", "GET", apiPath("startRecord") + "?" + demo + "&secret=wrong", "", "", 200,
       R"({"code":-1,"msg":"secret parameter is invalid"})"},
      {"wrong secret in a JSON body", "POST", apiPath("startRecord") + "?" + demo, R"({"secret":"wrong"})",
       "application/json", 200, R"({"code":-1,"msg":"secret parameter is invalid"})"},
      {"unknown path", "GET", apiPath("startRecording") + "?" + demo, "", "", 404, R"({"code":-1,"msg":"not found"})"},
      {"malformed JSON", "POST", apiPath("startRecord") + "?" + demo, R"({"secret":)", "application/json", 400,
       R"({"code":-1,"msg":"malformed JSON body"})"},
      {"JSON that is no object", "POST", apiPath("startRecord") + "?" + demo, "[1,2]", "application/json", 400,
       R"({"code":-1,"msg":"JSON body must be an object"})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    const HttpReply reply = httpRequest(stack.httpPort(), r.method, r.target, r.body, r.contentType);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, r.reply);
    if (r.status == 404) {
      EXPECT_EQ(reply.reason, "Not Found");
    }
  }
  // none of the refused startRecord calls reached the service
  EXPECT_EQ(call("isRecording", R"({"app":"live","stream":"demo"})").body,
            R"({"code":0,"msg":"success","recording":false})");
}

// The secret and app come from the query in both requests, and stream is given in both places with
// different values. Running it both ways round matters: body demo against query nope must be
// online, body nope against query demo must not. A host that preferred the query would fail both.
TEST_F(SmsSystem, JsonBodyMembersWinOverTheQuery) {
  const std::string base = apiPath("isOnline") + "?" + query({{"secret", stack.secret()}, {"app", "live"}});
  EXPECT_EQ(
      httpRequest(stack.httpPort(), "POST", base + "&stream=nope", R"({"stream":"demo"})", "application/json").body,
      R"({"code":0,"msg":"success","online":true})");
  EXPECT_EQ(
      httpRequest(stack.httpPort(), "POST", base + "&stream=demo", R"({"stream":"nope"})", "application/json").body,
      R"({"code":0,"msg":"success","online":false})");
}

TEST_F(SmsSystem, MqttRefusalsReachNoOperation) {
  MqttProbe probe(stack.brokerPort());
  struct Refusal {
    const char* topic;
    const char* payload;
    const char* reply;
  };
  // No row sends a secret; these refusals are about the message itself. With several properties
  // absent the first one is named: "{}" lacks app and stream and the reply speaks of app. An
  // array, plain text and an empty payload share one answer, as none of them is a JSON object.
  const Refusal refusals[] = {
      {"/kxsms/startRecord", "{}", R"({"code":-1,"msg":"app property must provide"})"},
      {"/kxsms/startRecord", R"({"app":"live"})", R"({"code":-1,"msg":"stream property must provide"})"},
      {"/kxsms/setConfig", R"({"value":1})", R"({"code":-1,"msg":"key property must provide"})"},
      {"/kxsms/createGBDevice",
       R"({"uac_ip":"a","uac_port":1,"uac_code":"c","channel_id":"d","uac_rtp_src_port":2,"uas_ip":"e","uas_port":3,)"
       R"("uas_code":"f","uas_pwd":"g","regist_expires_number":60,"unique_id":"h","app":"i","stream":"j"})",
       R"({"code":-1,"msg":"regist_expires_number property must provide"})"},
      {"/kxsms/startRecord", "[1,2]", R"({"code":-1,"msg":"message must be a JSON object"})"},
      {"/kxsms/startRecord", "not json", R"({"code":-1,"msg":"message must be a JSON object"})"},
      {"/kxsms/startRecord", "", R"({"code":-1,"msg":"message must be a JSON object"})"},
  };
  for (const auto& r : refusals) {
    // Several rows use the same topic, so the payload is needed to tell which one failed.
    SCOPED_TRACE(std::string(r.topic) + " " + r.payload);
    const auto reply = probe.request(r.topic, r.payload);
    ASSERT_TRUE(reply) << "no reply with the request's correlation data";
    EXPECT_EQ(reply->payload, r.reply);
  }
  // live/demo exists and was not recording at the start, so a startRecord that slipped through
  // would show up here as true.
  const auto state = probe.request("/kxsms/isRecording", R"({"app":"live","stream":"demo"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, R"({"code":0,"msg":"success","recording":false})");
}

TEST_F(SmsSystem, PushedMessagesAreAnsweredOnTheEventStreamAndTopic) {
  MqttProbe probe(stack.brokerPort());
  // The topic subscription and the event reader are both set up before the first push, so that no
  // answer can go out unheard.
  probe.subscribe("/kxsms/messages");
  EventReader events(stack.httpPort(), stack.secret());
  // The "interface" member selects the operation to run; the remaining members are its parameters.
  const std::string body = R"({"interface":"isOnline","app":"live","stream":"demo"})";

  struct Refusal {
    std::string target;
    const char* reply;
  };
  // The last row is the right secret with one more character, which a comparison of just the
  // beginning would let through.
  const Refusal refusals[] = {
      {"/host/push", R"({"code":-1,"msg":"secret parameter must provide"})"},
      {"/host/push?secret=wrong", R"({"code":-1,"msg":"secret parameter is invalid"})"},
      {"/host/push?secret=" + stack.secret() + "x", R"({"code":-1,"msg":"secret parameter is invalid"})"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(httpRequest(stack.httpPort(), "POST", r.target, body, "application/json").body, r.reply);
  }

  const std::string push = "/host/push?" + query({{"secret", stack.secret()}});
  // The HTTP reply only confirms that the message was queued. The operation's answer comes later
  // and separately, on the event stream and on /kxsms/messages.
  EXPECT_EQ(httpRequest(stack.httpPort(), "POST", push, body, "application/json").body, R"({"code":0,"msg":"queued"})");
  const std::string answer = R"({"code":0,"msg":"success","online":true})";
  EXPECT_TRUE(events.waitForText(answer, 10s));
  EXPECT_TRUE(
      probe.waitFor([&](const MqttMessage& m) { return m.topic == "/kxsms/messages" && m.payload == answer; }, 10s));

  // A push without "interface" is accepted in the same way; its error also arrives as an event and
  // not in the HTTP reply.
  EXPECT_EQ(httpRequest(stack.httpPort(), "POST", push, R"({"app":"live"})", "application/json").body,
            R"({"code":0,"msg":"queued"})");
  // Waiting for this second answer also has to come before the count below, because answers arrive
  // some time after their push.
  EXPECT_TRUE(events.waitForText(R"({"code":-1,"msg":"interface must specified"})", 10s));
  // the refused pushes produced nothing: exactly the two answers arrived
  EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(SmsSystem, MediaEventsReachTheEventStreamAndTopic) {
  MqttProbe probe(stack.brokerPort());
  probe.subscribe("/kxsms/messages");
  EventReader events(stack.httpPort(), stack.secret());
  // Startup events are not wanted here: the recording is started after both listeners are in
  // place, and its event must reach the two of them with identical text.
  ASSERT_EQ(call("startRecord", R"({"app":"live","stream":"demo"})").body,
            R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})");
  const std::string event =
      R"({"event":"record_started","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})";
  EXPECT_TRUE(events.waitForText(event, 10s));
  EXPECT_TRUE(
      probe.waitFor([&](const MqttMessage& m) { return m.topic == "/kxsms/messages" && m.payload == event; }, 10s));

  // an event caused over MQTT arrives the same way
  ASSERT_TRUE(probe.request("/kxsms/closeStream", R"({"app":"live","stream":"demo"})"));
  // The recording started above is still running, so closing the stream has two effects to report:
  // the recording stops and the stream goes offline.
  EXPECT_TRUE(events.waitForText(
      R"({"event":"record_stopped","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})", 10s));
  EXPECT_TRUE(events.waitForText(R"({"event":"stream_offline","app":"live","stream":"demo"})", 10s));
}

TEST_F(SmsSystem, MediaServiceRestartIsSurvivedWithoutRestartingTheHost) {
  // Opened before the emulator is killed and used again at the end, so the client's event
  // connection must last through the outage too.
  EventReader events(stack.httpPort(), stack.secret());
  const std::string isOnline = R"({"app":"live","stream":"demo"})";
  ASSERT_EQ(call("isOnline", isOnline).body, R"({"code":0,"msg":"success","online":true})");

  // Read before the kill and reused for the restart: the host keeps running with the address it
  // was started with, so the emulator has to come back on the same port.
  const std::uint16_t port = stack.smsPort();
  stack.killEmulator();
  const HttpReply down = call("isOnline", isOnline);
  // An unreachable service is reported in the JSON envelope, not by the HTTP status. The text of
  // msg is left open; just the code and the member's presence are checked.
  EXPECT_EQ(down.status, 200);
  const auto envelope = parseObject(down.body);
  ASSERT_TRUE(envelope) << down.body;
  EXPECT_EQ(envelope->getValue<int>("code"), -1) << down.body;
  EXPECT_TRUE(envelope->has("msg")) << down.body;

  stack.startEmulator({}, port);
  // the plugin reconnects by itself (about one second between attempts)
  EXPECT_TRUE(sms_test::wait_until(
      [&] { return call("isOnline", isOnline).body == R"({"code":0,"msg":"success","online":true})"; }, 20s));
  // and its event subscription came back with the link
  ASSERT_EQ(call("startRecord", isOnline).body,
            R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})");
  EXPECT_TRUE(events.waitForText(
      R"({"event":"record_started","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})", 10s));
}

TEST_F(SmsSystem, BrokerRestartIsSurvivedWithoutRestartingTheHost) {
  {
    // Lives in its own block so that this client is gone before the broker stops. The request
    // proves the link worked before the restart.
    MqttProbe probe(stack.brokerPort());
    const auto reply = probe.request("/kxsms/isOnline", R"({"app":"live","stream":"demo"})");
    ASSERT_TRUE(reply);
  }
  const std::uint16_t port = stack.brokerPort();
  stack.stopBroker();
  // The same port again, since the running host knows no other.
  stack.startBroker(port);
  // the host reconnects and subscribes its topics again
  bool answered = sms_test::wait_until(
      [&] {
        // Two things can go wrong while the system recovers: the probe may fail to connect, which
        // throws, or the host may not have subscribed yet, so no reply comes. Both count as "not
        // yet". The short 1500 ms wait leaves room for many attempts, each with a new request,
        // within the 30 s.
        try {
          MqttProbe probe(port);
          auto reply = probe.request("/kxsms/isOnline", R"({"app":"live","stream":"demo"})", 1500ms);
          return reply && reply->payload == R"({"code":0,"msg":"success","online":true})";
        } catch (const std::exception&) {
          return false;
        }
      },
      30s);
  EXPECT_TRUE(answered);
  // and it publishes the plugin's messages there again
  MqttProbe probe(port);
  probe.subscribe("/kxsms/messages");
  ASSERT_EQ(call("startRecord", R"({"app":"live","stream":"demo"})").body,
            R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})");
  EXPECT_TRUE(probe.waitFor(
      [](const MqttMessage& m) {
        return m.topic == "/kxsms/messages" && m.payload.find("record_started") != std::string::npos;
      },
      10s));
}

TEST_F(SmsSystem, ManyKeepAliveConnectionsAreServedAtOnce) {
  constexpr int connections = 256;
  // All connections are opened before the first request and stay in this vector to the end, so the
  // raw pointers handed to the threads remain valid.
  std::vector<std::unique_ptr<RawHttpConnection>> open;
  for (int i = 0; i < connections; ++i) open.push_back(std::make_unique<RawHttpConnection>(stack.httpPort()));
  const std::string target =
      apiPath("isOnline") + "?" + query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}});
  const std::string online = R"({"code":0,"msg":"success","online":true})";

  // Every connection makes a request and stays open and idle, each holding a
  // server thread; then each makes two more on the same connection.
  std::atomic<int> good{0};
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (auto& connection : open) {
      // The pointer is copied into the lambda, giving each thread its own connection. An exception
      // leaving a thread would end the whole test process, so it is swallowed and shows up as a
      // missing count in good: 3 rounds of 256 must give 768.
      clients.emplace_back([&, c = connection.get()] {
        try {
          const HttpReply reply = c->request("GET", target);
          if (reply.status == 200 && reply.body == online) ++good;
        } catch (const std::exception&) {
        }
      });
    }
    // A round ends before the next begins, so no connection is used by two threads at a time and
    // all are idle in between.
    for (auto& t : clients) t.join();
  }
  const auto took = msSince(started);
  EXPECT_EQ(good.load(), 3 * connections);
  // A pool smaller than the connections would make rounds wait for the
  // keep-alive timeout (5 s) of idle connections.
  EXPECT_LT(took, 15000);
  // with all of them idle, one more connection is served at once
  RawHttpConnection extra(stack.httpPort(), 4s);
  // The 4 s limit lies below the 5 s keep-alive timeout, so being served only after an idle
  // connection has expired would not pass.
  EXPECT_EQ(extra.request("GET", "/host/health").status, 200);
}

TEST(SmsSlowService, CallsWaitingOnTheServiceDoNotHoldUpOthers) {
  Stack stack;
  stack.startBroker();
  // Holds answers back for 2.5 s. The stack is started piece by piece here because the emulator
  // needs this option.
  stack.startEmulator({"--delay-ms", "2500"});
  stack.startHost();
  MqttProbe probe(stack.brokerPort());
  const std::string online = R"({"code":0,"msg":"success","online":true})";

  // 38 calls at 2.5 s each make the 95 s mentioned below; the 25 s limit can be met only if many
  // of them wait side by side.
  constexpr int httpCalls = 32, mqttCalls = 6;
  std::atomic<int> good{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < httpCalls; ++i) {
    clients.emplace_back([&] {
      try {
        if (callHttp(stack.httpPort(), "isOnline", R"({"app":"live","stream":"demo"})", Via::query, stack.secret())
                .body == online)
          ++good;
      } catch (const std::exception&) {
      }
    });
  }
  for (int i = 0; i < mqttCalls; ++i) {
    clients.emplace_back([&] {
      try {
        // The six threads share one probe, so this also checks that overlapping replies find their
        // own request. The 20 s wait covers the delay with room for queueing.
        auto reply = probe.request("/kxsms/isOnline", R"({"app":"live","stream":"demo"})", 20s);
        if (reply && reply->payload == online) ++good;
      } catch (const std::exception&) {
      }
    });
  }
  // the host's own routes stay quick meanwhile
  EXPECT_EQ(httpGet(stack.httpPort(), "/host/health").status, 200);
  // The time runs from before the clients were started and stays under the 2.5 s delay, so
  // /host/health must have answered while the slow calls were still pending.
  EXPECT_LT(msSince(started), 2000);
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), httpCalls + mqttCalls);
  // one after the other they would take 95 s
  EXPECT_LT(msSince(started), 25000);
  // A plain TEST has no fixture TearDown to print the logs, so it does so itself.
  if (::testing::Test::HasFailure()) std::cerr << stack.logs();
}

// The parameter is the number of the signal sent to the host.
class SmsShutdown : public ::testing::TestWithParam<int> {};

TEST_P(SmsShutdown, SignalWhileCallsAreRunningEndsCleanly) {
  Stack stack;
  stack.startBroker();
  stack.startEmulator({"--delay-ms", "3000"});
  stack.startHost();
  MqttProbe probe(stack.brokerPort());
  auto events = std::make_unique<EventReader>(stack.httpPort(), stack.secret());

  // Each call creates a device of its own: the service publishes its
  // "device_created" at once and holds the answer back, so the events tell
  // when every call has reached it.
  const auto device = [](int i) {
    // Used for both unique_id and stream, so the five calls, shutdown-0 to shutdown-4, don't
    // collide with one another.
    const std::string id = "shutdown-" + std::to_string(i);
    auto request = parseObject(
        R"({"uac_ip":"10.0.0.7","uac_port":"5060","uac_code":"34020000001110000007","channel_id":"34020000001320000001",)"
        R"("uac_rtp_src_port":"40000","uas_ip":"10.0.0.1","uas_port":"5060","uas_code":"34020000002000000001",)"
        R"("uas_pwd":"pw","regist_expires":"3600","app":"rtp"})");
    request->set("unique_id", id);
    request->set("stream", id);
    return request;
  };
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      try {
        RawHttpConnection c(stack.httpPort());
        auto request = device(i);
        request->set("secret", stack.secret());
        c.request("GET", apiPath("createGBDevice") + "?" + query(pairsOf(*request)));
      } catch (const std::exception&) {
        // the host may close the connection before answering
      }
      // Outside the try block, so a thread counts as finished whether it got an answer or lost its
      // connection. What matters is that none hangs.
      ++finished;
    });
  }
  probe.subscribe("/e2e/shutdown/reply");
  // Publishes without waiting for the reply, as the signal has to arrive while this call is still
  // open.
  probe.publish("/kxsms/createGBDevice", compact(*device(4)), "/e2e/shutdown/reply", "x");
  const auto created = [&] {
    const auto all = events->events();
    return std::count_if(all.begin(), all.end(), [](const std::string& e) {
      return e.find(R"("event":"device_created")") != std::string::npos;
    });
  };
  // Four HTTP calls and one over MQTT make five. Sending the signal earlier could stop the host
  // before some calls had begun, and the test would prove less.
  ASSERT_TRUE(sms_test::wait_until([&] { return created() == 5; }, 10s)) << created() << " calls reached the service";

  const auto started = std::chrono::steady_clock::now();
  // Exit status 0 means the host handled the signal and ended by itself. The 20 s is merely how
  // long to wait; the stricter limit of 15 s follows.
  EXPECT_EQ(stack.stopHost(GetParam(), 20s), 0);
  // the calls end by the operations' own limit at the latest
  EXPECT_LT(msSince(started), 15000);
  // The open event stream must end with the host, and must not keep it from stopping.
  EXPECT_TRUE(events->waitForEnd(5s));
  for (auto& t : clients) t.join();
  EXPECT_EQ(finished.load(), 4);
  const std::string log = stack.host().err();
  EXPECT_NE(log.find("shutting down"), std::string::npos);
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  if (HasFailure()) std::cerr << stack.logs();
}

INSTANTIATE_TEST_SUITE_P(Signals, SmsShutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param) {
                           // Gives the tests readable names. Anything but SIGTERM is called
                           // SIGINT, so another signal in the list needs a name here as well;
                           // GoogleTest requires the names to be unique.
                           return param.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

TEST(SmsHostStartup, FailuresEndWithOneClearLineAndAnErrorStatus) {
  TempDir dir;
  // Three bad files, each failing at a later stage: text cut off in mid-object, valid JSON that is
  // no object, and an object whose port exceeds 65535.
  dir.write("broken.json", R"({"http": {"port": )");
  dir.write("array.json", "[1,2]");
  dir.write("badport.json", R"({"sms_rpc": {"port": 70000}})");
  // Port 0 lets the system pick a free one. The socket stays bound until the end of the test, so
  // the "port in use" row finds it taken.
  Poco::Net::ServerSocket busy(Poco::Net::SocketAddress("127.0.0.1", 0));
  const std::string busyPort = std::to_string(busy.address().port());
  const std::string plugin = Binaries::plugin();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"no plugin", {"--http-port", "0"}, "no plugin given"},
      {"unknown option", {"--plugin", plugin, "--secret", "x"}, "unknown option --secret"},
      {"flag without value", {"--plugin", plugin, "--config"}, "option --config needs a value"},
      {"missing plugin", {"--plugin", dir.file("nothing.so")}, "cannot load plugin"},
      {"library that is no plugin", {"--plugin", "/usr/lib/x86_64-linux-gnu/libz.so.1"}, "does not export PluginGuid"},
      {"missing config", {"--plugin", plugin, "--config", dir.file("none.json")}, "cannot open configuration file"},
      {"malformed config", {"--plugin", plugin, "--config", dir.file("broken.json")}, "is not valid JSON"},
      {"config that is no object", {"--plugin", plugin, "--config", dir.file("array.json")}, "must hold a JSON object"},
      {"port out of range", {"--plugin", plugin, "--config", dir.file("badport.json")}, "sms_rpc.port must be between"},
      {"bad log level", {"--plugin", plugin, "--log-level", "loud"}, "unknown log level loud"},
      {"port in use", {"--plugin", plugin, "--http-port", busyPort}, "cannot listen on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run = runHostToEnd(c.args, dir);
    // A positive status is the host's own exit with an error; other values stand for success, a
    // signal or a hang.
    EXPECT_GT(run.status, 0) << "ended by signal or hung: " << run.status;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Exactly one line break: the message must be a single line, with no further log output around
    // it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos);
  }
  const HostRun help = runHostToEnd({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: kavix-host"), std::string::npos);
}

TEST(SmsHostConfig, FileBeatsPluginDefaultsAndEnvironmentAndFlagsBeatTheFile) {
  Stack stack;
  // No broker is started, which is why both hosts below run with mqtt off.
  stack.startEmulator();
  const std::string online = R"({"code":0,"msg":"success","online":true})";
  const std::string request = R"({"app":"live","stream":"demo"})";

  // The file's port replaces the plugin's default 9527, its secret is the
  // API secret and its body limit applies.
  Stack::HostOptions fromFile;
  fromFile.mqtt = false;
  // The port flag and the environment secret are switched off so that the file is the sole source
  // for both; otherwise they would hide what it says.
  fromFile.smsPortFlag = false;
  fromFile.secretInEnvironment = false;
  fromFile.configJson = R"({"sms_rpc":{"port":)" + std::to_string(stack.smsPort()) +
                        R"(,"secret":"file-secret"},"http":{"max_body":64}})";
  stack.startHost(fromFile);
  EXPECT_EQ(callHttp(stack.httpPort(), "isOnline", request, Via::json, "file-secret").body, online);
  // The padding alone is 80 characters, above the file's limit of 64 bytes, while the ordinary
  // request before it has 30 and passes.
  const HttpReply large =
      httpRequest(stack.httpPort(), "POST", apiPath("isOnline") + "?secret=file-secret",
                  R"({"app":"live","stream":"demo","padding":")" + std::string(80, 'x') + "\"}", "application/json");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, R"({"code":-1,"msg":"request body too large"})");
  EXPECT_EQ(stack.stopHost(), 0);

  // A flag beats the file's (wrong) port; the environment's secret beats the file's.
  Stack::HostOptions overridden;
  overridden.mqtt = false;
  // The port flag and the environment secret keep their defaults this time and compete with the
  // file. If the file won, port 1 would leave the host without its service and the first call
  // would fail.
  overridden.configJson = R"({"sms_rpc":{"port":1,"secret":"file-secret"}})";
  stack.startHost(overridden);
  EXPECT_EQ(callHttp(stack.httpPort(), "isOnline", request, Via::json, stack.secret()).body, online);
  // Checks that the environment's secret replaces the file's; accepting both would pass the call
  // above but not this one.
  EXPECT_EQ(callHttp(stack.httpPort(), "isOnline", request, Via::json, "file-secret").body,
            R"({"code":-1,"msg":"secret parameter is invalid"})");
  EXPECT_EQ(stack.stopHost(), 0);
  if (::testing::Test::HasFailure()) std::cerr << stack.logs();
}

} // namespace
} // namespace e2e
