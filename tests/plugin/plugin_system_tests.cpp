// The plugin against a real RPC peer over 127.0.0.1: every route to the
// peer and back, the failure rows, the access checks, events, and the
// life-cycle corners (service down, stop during a call, destruction).
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>

#include "fake_http.h"
#include "host_http.h"
#include "log_capture.h"
#include "media_server_access.h"
#include "plugin_with_peer.h"
#include "service_names.h"
#include "test_support.h"

using namespace plugin_test;
using kvx::MediaServer;
using kvx::MediaServerTestAccess;
using sms_rpc::answer;
using sms_rpc::incoming_call;
using sms_test::callRoute;
using sms_test::FakeRequest;
using sms_test::FakeResponse;
using sms_test::LogCapture;
using sms_test::wait_until;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// One isOnline request by each route: what the peer receives, byte for
// byte, and what comes back to the caller.
TEST_F(PluginWithPeer, RoadOfOneRequestByEachRoute) {
  startPlugin();
  HostHttp http(*api);

  // The query gives stream, secret, app in that order, yet the first expected argument below has
  // app, secret, stream: on this route the members arrive sorted by name.
  auto [status, body] = http.get("/index/api/sms/isOnline?stream=b&secret=" + secret + "&app=a");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, opReply("isOnline"));

  // The publication is read straight after deliver() with no wait, so the topic handler has to
  // finish its call to the peer and publish the reply before deliver() returns.
  ASSERT_TRUE(mqtt->deliver("/kxsms/isOnline", R"({"stream":"b","app":"a","extra":{"n":[1,2]}})", "reply/x"));
  auto pubs = mqtt->published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].payload, opReply("isOnline"));
  EXPECT_EQ(pubs[0].topic, "reply/x");
  EXPECT_EQ(std::make_tuple(pubs[0].qos, pubs[0].isReply, pubs[0].waitSeconds), std::make_tuple(2, 1, 1));

  // pushMessage() only hands the text over, so the reply has to be awaited in the inbox. The
  // "interface" member that selects the operation is not removed and shows up in the third
  // expected argument.
  plugin->pushMessage(R"({"interface":"isOnline","app":"a","stream":"b"})");
  ASSERT_TRUE(inbox.waitCount(1));
  EXPECT_EQ(inbox.all(), std::vector<std::string>{opReply("isOnline")});

  // Each request was answered before the next one began, so the position in this list is also the
  // order of sending, and the envelopes carry seq 1, 2 and 3.
  auto got = calls();
  ASSERT_EQ(got.size(), 3u);
  const std::string expected[] = {
      envelope(R"({"app":"a","secret":")" + secret + R"(","stream":"b"})", 1), // checked, and forwarded
      envelope(R"({"app":"a","extra":{"n":[1,2]},"stream":"b"})", 2),
      envelope(R"({"app":"a","interface":"isOnline","stream":"b"})", 3),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].method, "isOnline");
    EXPECT_EQ(got[i].argument, expected[i]);
  }
  // The frame list also holds traffic that is not a call, so only call frames are compared with
  // the function id derived from the name.
  for (const auto& f : peer->frames()) {
    if (f.is_call()) {
      EXPECT_EQ(f.header.function_id, sms_rpc::function_id("isOnline"));
    }
  }
}

// Each of the twelve paths, topics and pushed names reaches its own operation.
TEST_F(PluginWithPeer, EveryRouteTopicAndNameReachesItsOwnOperation) {
  startPlugin();
  HostHttp http(*api);
  for (const std::string& name : operationNames) {
    SCOPED_TRACE(name);
    // Calls accumulate over the whole loop. Each name adds three, one for each route, so the
    // entries from this index onward belong to the current name alone.
    const std::size_t before = callCount();
    EXPECT_EQ(http.get("/index/api/sms/" + name + "?secret=" + secret).second, opReply(name));
    ASSERT_TRUE(mqtt->deliver("/kxsms/" + name, completeMessage, "r/" + name));
    EXPECT_EQ(mqtt->published().back().payload, opReply(name));
    EXPECT_EQ(mqtt->published().back().topic, "r/" + name);
    // handlePushed() does the work of a pushed message on the calling thread, which is why the
    // inbox can be read on the next line without waiting, unlike after pushMessage().
    MediaServerTestAccess::handlePushed(*plugin, R"({"interface":")" + name + "\"}");
    EXPECT_EQ(inbox.all().back(), opReply(name));
    auto got = calls();
    ASSERT_EQ(got.size(), before + 3);
    for (std::size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i].method, name);
  }
  // The correct secret is sent so that the 404 can only come from the unknown name and not from
  // the access check.
  EXPECT_EQ(http.get("/index/api/sms/nosuch?secret=" + secret).first, 404);
}

// The plain form is a pass-through in both directions: no envelope is put around the argument, no
// sequence number is added, and the answer is not parsed.
TEST_F(PluginWithPeer, PlainOperationSendsTheTextAndReturnsTheAnswerUnchanged) {
  startPlugin();
  // The odd spacing and the unsorted members are deliberate: parsing the answer and writing it out
  // again would change the text and fail the comparison.
  const std::string answerText = R"( { "data" : {"z":1, "a":2} , "seq": 9 } )";
  answerWith([&](const incoming_call&) { return answer::value(answerText); });
  EXPECT_EQ(plugin->isOnline(R"({"data":{},"msg_id":401,"seq":1})"), answerText);
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "isOnline");
  EXPECT_EQ(got[0].argument, R"({"data":{},"msg_id":401,"seq":1})");
  // the Response form keeps only "data", compact and sorted
  EXPECT_EQ(plugin->isOnlineResponse(Poco::JSON::Object()), R"({"a":2,"z":1})");
}

// Every way a call or its answer can fail, as the Response variant reports it.
TEST_F(PluginWithPeer, FailedCallsBecomeTheErrorEnvelope) {
  struct Case {
    std::string label;
    Script script;
    std::string reply;
  };
  // The expected texts are taken from default-constructed exceptions, so the rows follow the
  // wording of the installed Poco. Each is copied into a string because the temporary exception is
  // gone at the end of its line.
  const std::string json = Poco::JSON::JSONException().what();
  const std::string badCast = Poco::BadCastException().what();
  const std::string badArg = Poco::InvalidArgumentException().what();
  // The text is captured by value because the returned script outlives this call and runs later,
  // when the peer answers.
  auto text = [](std::string t) { return [t](const incoming_call&) { return answer::value(t); }; };
  // The envelope is built from the message alone, so the code 3 of the first row has no influence
  // on the reply. Bodies containing a zero byte are built with an explicit length, since a string
  // made from the bare literal would end at that byte. An object without "data" is not a failure:
  // it gives an empty reply. The row that drops the link stands last, because a row after it would
  // first need the link to come back.
  const std::vector<Case> cases = {
      {"error answer", [](const incoming_call&) { return answer::error(3, "stream \"x\" not found"); },
       errorEnvelope("stream \"x\" not found")},
      {"error answer without text", [](const incoming_call&) { return answer::body("\x91\x01"); }, errorEnvelope("")},
      {"undecodable: a string body", [](const incoming_call&) { return answer::body("\xa1x"); },
       errorEnvelope("unpack failed: Args not match!")},
      {"undecodable: code is a string", [](const incoming_call&) { return answer::body("\x92\xa1x\xa1y"); },
       errorEnvelope("unpack failed: Args not match!")},
      {"undecodable: value is a boolean",
       [](const incoming_call&) { return answer::body(std::string("\x92\x00\xc3", 3)); },
       errorEnvelope("unpack failed: Args not match!")},
      {"answer not JSON", text("not json"), errorEnvelope(json)},
      {"answer top-level null", text("null"), errorEnvelope(json)},
      {"answer an array", text("[1,2]"), errorEnvelope(badCast)},
      {"answer a number", text("7"), errorEnvelope(json)},
      {"data null", text(R"({"data":null})"), errorEnvelope(badArg)},
      {"data an array", text(R"({"data":[1]})"), errorEnvelope(badArg)},
      {"data a string", text(R"({"data":"x"})"), errorEnvelope(badArg)},
      {"no data", text(R"({"msg_id":401,"seq":1})"), ""},
      // an empty answer text is not JSON either
      {"code 0 without a value", [](const incoming_call&) { return answer::body(std::string("\x91\x00", 2)); },
       errorEnvelope(json)},
      {"timeout", [](const incoming_call&) { return answer::none(); }, errorEnvelope("timeout or deferred")},
      {"link dropped while waiting", [](const incoming_call&) { return answer::close(); },
       errorEnvelope("broken promise")},
  };
  startPlugin();
  std::size_t row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answerWith(c.script);
    // rows cycle through the operations; all share the same failure handling
    const std::string& name = operationNames[row++ % operationNames.size()];
    // The row counter has already been advanced here, so the first case uses operationNames[0] but
    // sends "row":1. The differing requests keep the calls apart in the peer's record.
    Poco::JSON::Object request;
    request.set("row", static_cast<int>(row));
    // responseVariant() gives a pointer to the member function for the name, which is then called
    // on the plugin. The failure must come back as text; an exception escaping here would fail the
    // test.
    const std::string reply = ((*plugin).*responseVariant(name))(request);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(calls().back().method, name);
  }
}

// The plain form does not turn failures into text, so its callers have to catch. An error answer,
// an undecodable answer and a dropped link each raise a different type.
TEST_F(PluginWithPeer, PlainOperationPassesTheCallsExceptions) {
  startPlugin();
  answerWith([](const incoming_call&) { return answer::error(2, "busy"); });
  // std::invalid_argument and std::future_error both derive from std::logic_error, so this check
  // would accept them too. The two checks below name the derived types and are the ones that tell
  // the failures apart.
  EXPECT_THROW(plugin->getConfig("{}"), std::logic_error);
  answerWith([](const incoming_call&) { return answer::body("\xa1x"); });
  EXPECT_THROW(plugin->getConfig("{}"), std::invalid_argument);
  answerWith([](const incoming_call&) { return answer::close(); });
  EXPECT_THROW(plugin->getConfig("{}"), std::future_error);
}

// Hello() returns normally when the peer answers and throws when it does not, so a caller can use
// it to test the link.
TEST_F(PluginWithPeer, HelloProbesTheLink) {
  startPlugin();
  EXPECT_NO_THROW(plugin->Hello());
  auto got = calls();
  ASSERT_EQ(got.size(), 0u); // "hello" carries no argument string
  auto frames = peer->frames();
  // Since calls() leaves out a call without an argument, the raw frames are searched for the first
  // call. The iterator points into the local copy, which therefore has to stay alive until the
  // method name is compared.
  auto hello = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.is_call(); });
  ASSERT_NE(hello, frames.end());
  EXPECT_EQ(hello->method, "hello");
  answerWith([](const incoming_call&) { return answer::none(); });
  auto t0 = Clock::now();
  EXPECT_THROW_WHAT(plugin->Hello(), std::out_of_range, "timeout or deferred");
  // The lower bound shows that the exception comes from waiting out the time limit and not from a
  // refusal at the start.
  EXPECT_GE(Clock::now() - t0, milliseconds(4500));
}

// n requests from many threads and every route carry the seq values 1..n, each once.
TEST_F(PluginWithPeer, SequenceNumbersAreUniqueUnderConcurrency) {
  startPlugin();
  // The workers make 8 * 25 = 200 requests and the loop after them pushes 40 more, so n is 240.
  constexpr int threads = 8, perThread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The loop variable t is captured by value because it changes while earlier threads are
    // already running. Everything else is shared by reference and lives until the joins below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const std::string& name = operationNames[(t + i) % operationNames.size()];
        // With i from 0 to 24 each thread makes 9 direct calls, 8 by MQTT and 8 by HTTP, so the
        // routes overlap in time and compete for the same counter.
        switch (i % 3) {
        case 0:
          (void)((*plugin).*responseVariant(name))(Poco::JSON::Object());
          break;
        case 1:
          (void)mqtt->deliver("/kxsms/" + name, completeMessage, "r");
          break;
        default:
          (void)callRoute(*api, "/index/api/sms/" + name, *parseObject(R"({"secret":")" + secret + "\"}"));
        }
      }
    });
  }
  // These are pushed while the workers are still running, which adds the pool threads to the
  // competition for sequence numbers.
  for (int i = 0; i < 40; ++i) plugin->pushMessage(R"({"interface":"getMediaList"})");
  for (auto& w : workers) w.join();
  // The joins cover the 200 requests that return their reply to the caller. The pushed ones finish
  // on their own, so their 40 replies must be awaited before the calls are counted.
  ASSERT_TRUE(inbox.waitCount(40));
  const int n = threads * perThread + 40;
  auto got = calls();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  std::set<long long> seqs;
  for (const auto& c : got) seqs.insert(parseObject(c.argument)->getValue<long long>("seq"));
  // Three checks together prove the range: 240 distinct whole numbers with smallest 1 and largest
  // 240 leave no room for a gap or a repeat.
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), n);
}

// The "secret" parameter against the configured secret; refusals send nothing.
TEST_F(PluginWithPeer, HttpSecretChecks) {
  struct Case {
    std::string label;
    std::optional<std::string> configured; // nothing: the key is absent
    std::string params;
    bool forwarded;
    std::string reply;
  };
  const std::string missing = R"({"code":-1,"msg":"secret parameter must provide"})";
  const std::string invalid = R"({"code":-1,"msg":"secret parameter is invalid"})";
  // The comparison is exact and sensitive to letter case. A missing parameter has its own message,
  // while a null, empty or object value counts as sent but invalid. An absent or empty configured
  // secret refuses everyone, even a caller who sends an empty one. The last row shows that a JSON
  // number is compared by its text, so 12345 matches "12345".
  const std::vector<Case> cases = {
      {"right secret", secret, R"({"secret":")" + secret + R"(","app":"a"})", true, opReply("startRecord")},
      {"no secret parameter", secret, R"({"app":"a"})", false, missing},
      {"wrong secret", secret, R"({"secret":"guess"})", false, invalid},
      {"a prefix of the secret", secret, R"({"secret":"s3cret"})", false, invalid},
      {"the secret and more", secret, R"({"secret":")" + secret + R"(x"})", false, invalid},
      {"other letter case", secret, R"({"secret":"S3CRET-TOKEN"})", false, invalid},
      {"empty secret parameter", secret, R"({"secret":""})", false, invalid},
      {"null secret parameter", secret, R"({"secret":null})", false, invalid},
      {"object secret parameter", secret, R"({"secret":{"a":1}})", false, invalid},
      {"none configured", std::nullopt, R"({"secret":")" + secret + R"("})", false, invalid},
      {"none configured, empty sent", std::nullopt, R"({"secret":""})", false, invalid},
      {"configured empty", std::string(), R"({"secret":""})", false, invalid},
      {"a number in its text form", std::string("12345"), R"({"secret":12345})", true, opReply("startRecord")},
  };
  startPlugin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The key is set or removed with configuration events on, so the request dispatched a few
    // lines later is already judged by this row's value.
    if (c.configured) {
      kvx::configInstance().setString("sms_rpc.secret", *c.configured);
    } else {
      kvx::configInstance().remove("sms_rpc.secret");
    }
    const std::size_t before = callCount();
    FakeResponse response;
    FakeRequest request(response);
    std::unordered_map<std::string, std::string> headers;
    Poco::JSON::Object extra;
    Poco::JSON::Object::Ptr params = parseObject(c.params);
    ASSERT_TRUE(api->dispatch("/index/api/sms/startRecord", request, response, headers, extra, *params));
    EXPECT_EQ(response.body.str(), c.reply);
    EXPECT_EQ(response.sendCalls, 1);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK); // the handler sets no status
    auto got = calls();
    // Refused requests use up no sequence number. The last row comes after one forwarded and
    // eleven refused requests, so before is 1 and its envelope must carry seq 2.
    ASSERT_EQ(got.size(), before + (c.forwarded ? 1 : 0));
    if (c.forwarded) {
      // the whole parameter object, "secret" included
      EXPECT_EQ(got.back().argument, envelope(compact(*params), static_cast<long long>(before + 1)));
      EXPECT_NE(got.back().argument.find("\"secret\""), std::string::npos);
    }
    // An empty configured secret has to be left out: searching for an empty string finds it at
    // position 0, so the check would fail on every reply.
    if (c.configured && !c.configured->empty()) {
      EXPECT_EQ(response.body.str().find(*c.configured), std::string::npos); // never echoed
    }
  }
}

// A secret changed without a configuration event (events off, as a load()
// would do it) is seen within a second or so, not only after the next event.
TEST_F(PluginWithPeer, ASecretChangedWithoutAnEventIsSeenSoon) {
  startPlugin();
  // Acceptance is judged by the operation's own reply, so a refusal, which also comes back as a
  // JSON text, does not count as success.
  auto accepted = [&](const std::string& given) {
    Poco::JSON::Object params;
    params.set("secret", given);
    return callRoute(*api, "/index/api/sms/getConfig", params).second == opReply("getConfig");
  };
  ASSERT_TRUE(accepted(secret));
  Poco::Util::AbstractConfiguration& config = kvx::configInstance();
  // Events are off only around this one change, so setString() cannot announce it and the plugin
  // has to notice the new value by itself.
  config.enableEvents(false);
  config.setString("sms_rpc.secret", "changed-quietly");
  config.enableEvents(true);
  EXPECT_TRUE(sms_test::wait_until([&] { return accepted("changed-quietly"); }, std::chrono::seconds(5)));
  // Once the new secret has been accepted, the old one must be refused: the new value replaces the
  // old and is not added beside it.
  EXPECT_FALSE(accepted(secret));
  config.setString("sms_rpc.secret", secret); // with its event: at once
  EXPECT_TRUE(accepted(secret));
}

// The whole parameter object reaches the service, "secret" included, its
// members in the order of an insertion-ordered object, as on the MQTT and
// pushed routes; the reply does not repeat the secret.
TEST_F(PluginWithPeer, TheWholeParameterObjectIsForwardedSecretIncluded) {
  startPlugin();
  // With key order preserved, the members must arrive as stream, secret, app, nested. An object
  // that sorts its keys would put app first and hide a reordering on the way.
  Poco::JSON::Object params(Poco::JSON_PRESERVE_KEY_ORDER);
  params.set("stream", "s");
  params.set("secret", secret);
  params.set("app", "a");
  // A member called "secret" deeper in the object is ordinary data: the access check looks at the
  // top level only, and the nested member is forwarded as it is.
  params.set("nested", parseObject(R"({"secret":"kept: not the parameter"})"));
  const std::string reply = callRoute(*api, "/index/api/sms/startRecord", params).second;
  EXPECT_EQ(reply, opReply("startRecord"));
  EXPECT_EQ(reply.find(secret), std::string::npos);
  auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].argument, envelope(R"({"stream":"s","secret":")" + secret +
                                          R"(","app":"a","nested":{"secret":"kept: not the parameter"}})",
                                      1));
}

// The required properties of each topic; a refusal is published and sends nothing.
TEST_F(PluginWithPeer, MqttRequiredProperties) {
  struct Case {
    std::string op, message, refusal; // empty refusal: forwarded
  };
  // Builds the complete message minus the given names. Extra text is spliced in before the closing
  // brace: {"a":1} with "b":2 becomes {"a":1,"b":2}. At least one member must remain, or the
  // result would begin with a stray comma.
  auto without = [](std::initializer_list<const char*> names, std::string extra = {}) {
    Poco::JSON::Object::Ptr o = parseObject(completeMessage);
    for (const char* n : names) o->remove(n);
    std::string text = compact(*o);
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
  };
  // Only the presence of a name is checked, not its type or value: null, false, an empty string, a
  // number or an object will all do. Names are case-sensitive. When several are missing, the
  // refusal names the first one in the operation's fixed order, as with startRecord and "{}",
  // where app is reported and stream is not.
  const std::vector<Case> cases = {
      {"getSmsConfig", "{}", ""},
      {"getMediaList", "{}", ""},
      {"getMediaList", R"({"anything":[1]})", ""},
      {"setSmsConfig", "{}", "key property must provide"},
      {"setSmsConfig", R"({"key":"k"})", ""},
      {"getConfig", R"({"Key":"k"})", "key property must provide"},
      {"getConfig", R"({"key":null})", ""}, // present with a null value counts as present
      {"setConfig", R"({"value":"v"})", "key property must provide"},
      {"setConfig", "{}", "key property must provide"},
      {"setConfig", R"({"key":"k"})", "value property must provide"},
      {"setConfig", R"({"key":"k","value":"v"})", ""},
      {"startRecord", R"({"stream":"s"})", "app property must provide"},
      {"startRecord", R"({"app":"a"})", "stream property must provide"},
      {"startRecord", "{}", "app property must provide"},
      {"startRecord", R"({"APP":"a","stream":"s"})", "app property must provide"},
      {"startRecord", R"({"app":7,"stream":""})", ""},
      {"startRecord", R"({"app":"","stream":"s","secret":"x"})", ""},
      {"closeStream", R"({"stream":"s"})", "app property must provide"},
      {"isOnline", R"({"app":"a"})", "stream property must provide"},
      {"stopRecord", R"({"app":{},"stream":[]})", ""},
      {"isRecording", R"({"stream":"s"})", "app property must provide"},
      {"destroyGBDevice", "{}", "unique_id property must provide"},
      {"destroyGBDevice", R"({"unique_id":false})", ""},
      {"createGBDevice", "{}", "uac_ip property must provide"},
      {"createGBDevice", without({"uac_ip"}), "uac_ip property must provide"},
      {"createGBDevice", without({"uac_port", "uas_ip"}), "uac_port property must provide"},
      {"createGBDevice", without({"uac_code"}), "uac_code property must provide"},
      {"createGBDevice", without({"channel_id"}), "channel_id property must provide"},
      {"createGBDevice", without({"uac_rtp_src_port"}), "uac_rtp_src_port property must provide"},
      {"createGBDevice", without({"uas_ip"}), "uas_ip property must provide"},
      {"createGBDevice", without({"uas_port"}), "uas_port property must provide"},
      {"createGBDevice", without({"uas_code"}), "uas_code property must provide"},
      {"createGBDevice", without({"uas_pwd"}), "uas_pwd property must provide"},
      {"createGBDevice", without({"regist_expires"}), "regist_expires_number property must provide"},
      {"createGBDevice", without({"regist_expires"}, R"("regist_expires_number":60)"),
       "regist_expires_number property must provide"},
      {"createGBDevice", without({"unique_id"}), "unique_id property must provide"},
      {"createGBDevice", without({"app"}), "app property must provide"},
      {"createGBDevice", without({"stream"}), "stream property must provide"},
      {"createGBDevice", completeMessage, ""},
  };
  startPlugin();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.message);
    const std::size_t before = callCount();
    // Every row gets a reply topic of its own, so a publication left over from an earlier row
    // cannot pass for this row's reply.
    const std::string replyTopic = "reply/" + std::to_string(++row);
    ASSERT_TRUE(mqtt->deliver("/kxsms/" + c.op, c.message, replyTopic));
    auto pub = mqtt->published().back();
    EXPECT_EQ(pub.topic, replyTopic);
    EXPECT_EQ(std::make_tuple(pub.qos, pub.isReply, pub.waitSeconds), std::make_tuple(2, 1, 1));
    auto got = calls();
    if (c.refusal.empty()) {
      EXPECT_EQ(pub.payload, opReply(c.op));
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back().method, c.op);
      // the whole message, untouched, under "data"
      EXPECT_EQ(got.back().argument, envelope(compact(*parseObject(c.message)), static_cast<long long>(before + 1)));
    } else {
      EXPECT_EQ(pub.payload, makeJsonDefault(-1, c.refusal));
      EXPECT_EQ(got.size(), before);
    }
  }
  // One publication for each row, refusals included: a sender on this route gets exactly one reply
  // whatever the outcome.
  EXPECT_EQ(mqtt->published().size(), cases.size());
}

// Pushed messages that reach the peer; replies only through the callback.
TEST_F(PluginWithPeer, PushedMessagesReachThePeer) {
  startPlugin();
  struct Case {
    std::string message;
    Script script;
    std::string delivered; // empty: nothing
  };
  auto value = [](std::string t) { return [t](const incoming_call&) { return answer::value(t); }; };
  // A null script stands for the peer's usual answer. getConfig goes out here without a "key", so
  // the property checks of the MQTT topics do not apply to pushed messages. An answer without
  // "data" gives an empty result, and then the callback is not called at all.
  const std::vector<Case> cases = {
      {R"({"interface":"isOnline","app":"a","stream":"b"})", nullptr, opReply("isOnline")},
      {R"({"interface":"getSmsConfig"})", nullptr, opReply("getSmsConfig")},
      {R"({"interface":"setSmsConfig","key":"k"})", nullptr, opReply("setSmsConfig")},
      {R"({"interface":"getConfig"})", value(R"({"seq":1})"), ""},
      {R"({"interface":"getConfig"})", value("[]"), errorEnvelope(Poco::BadCastException().what())},
      {R"({"interface":"stopRecord"})", [](const incoming_call&) { return answer::error(1, "no"); },
       errorEnvelope("no")},
  };
  std::vector<std::string> delivered;
  // This replaces the callback that fills the inbox. The replies go into a local vector instead,
  // which is read right after handlePushed() returns.
  plugin->setMessageCallback([&](std::string s) { delivered.push_back(std::move(s)); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    answerWith(c.script);
    delivered.clear();
    const std::size_t before = callCount();
    MediaServerTestAccess::handlePushed(*plugin, c.message);
    // The whole list is compared, so a second delivery or an unexpected empty one fails as well as
    // a wrong text.
    EXPECT_EQ(delivered, c.delivered.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.delivered});
    auto got = calls();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().argument, envelope(compact(*parseObject(c.message)), static_cast<long long>(before + 1)));
  }
  // without a callback the message is still forwarded; only the reply is dropped
  answerWith(nullptr);
  plugin->setMessageCallback(nullptr);
  const std::size_t before = callCount();
  plugin->pushMessage(R"({"interface":"isRecording"})");
  // With the callback gone there is no reply to wait for, so the arrival of the call at the peer
  // is the only sign that the pushed message was handled.
  EXPECT_TRUE(wait_until([&] { return callCount() == before + 1; }));
}

// Pushed messages must not wait for one another: one slow answer may not hold up the rest, up to
// the 32 calls tried here.
TEST_F(PluginWithPeer, PushedMessagesRunConcurrentlyOnThePool) {
  startPlugin();
  // Nothing is answered until all 32 calls are at the peer: they can only
  // get there together, each on a pool thread of its own.
  holdAnswers();
  for (int i = 0; i < 32; ++i) plugin->pushMessage(R"({"interface":"getMediaList"})");
  ASSERT_TRUE(peer->wait_for_calls(32, milliseconds(4000)));
  // No reply may exist yet, which confirms that all the calls are really being held and were not
  // answered one after another.
  EXPECT_EQ(inbox.size(), 0u);
  releaseHeld();
  ASSERT_TRUE(inbox.waitCount(32));
  for (const auto& m : inbox.all()) EXPECT_EQ(m, opReply("getMediaList"));
}

// Event payloads are opaque bytes to the plugin: they are handed to the callback unparsed, in the
// order of publishing, and only for the subscribed key.
TEST_F(PluginWithPeer, MediaEventsAreRelayedByteForByteInOrder) {
  startPlugin();
  // The first three payloads are the awkward ones: an empty text, bytes with a zero in front,
  // which need the explicit length, and ordinary JSON. The numbered ones after them end in 0 to 6
  // line breaks, so any trimming would show.
  std::vector<std::string> payloads = {std::string(), std::string("\0\x01\xff", 3), R"({"event":"on_play"})"};
  for (int i = 0; i < 200; ++i) payloads.push_back("event " + std::to_string(i) + std::string(i % 7, '\n'));
  // publish() returns the number of subscribers reached. Exactly one means that the plugin's link
  // holds a single subscription and no event is delivered twice.
  for (const auto& p : payloads) ASSERT_EQ(peer->publish("media_event", p), 1u);
  peer->publish("other_key", "not for the host");
  ASSERT_TRUE(inbox.waitCount(payloads.size()));
  EXPECT_EQ(inbox.all(), payloads);

  // after stop, with no call under way, nothing more arrives
  plugin->stop();
  // The peer learns of the closed link a little later than stop() returns. Without this wait the
  // late event could still find a subscriber.
  ASSERT_TRUE(
      peer->wait_for([](const sms_rpc::server_state& s) { return s.keys_by_connection.empty(); }, milliseconds(5000)));
  EXPECT_EQ(peer->publish("media_event", "late"), 0u);
  EXPECT_EQ(inbox.size(), payloads.size());
}

// The service relies on the plugin's pace: one heartbeat every 5 seconds,
// counted from the start.
TEST_F(PluginWithPeer, FirstHeartbeatComesFiveSecondsAfterTheStart) {
  const auto t0 = Clock::now();
  startPlugin();
  // The wait is longer than the upper bound below, so a heartbeat that comes too late is reported
  // with its measured time and not just as missing.
  ASSERT_TRUE(peer->wait_for(
      [](const sms_rpc::server_state& s) { return s.count([](auto& f) { return f.is_heartbeat(); }) >= 1; },
      milliseconds(9000)));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(4500));
  EXPECT_LT(waited, milliseconds(6500));
}

// A failed first connection is not final: start() gives up waiting, logs one error and still
// registers its routes and topics, while the link goes on trying in the background.
TEST_F(PluginWithPeer, StartWithTheServiceDownConnectsLaterByItself) {
  LogCapture log;
  const std::uint16_t port = sms_test::free_port();
  auto t0 = Clock::now();
  plugin->start(api, mqtt, "127.0.0.1", port);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(2500));
  EXPECT_LT(waited, milliseconds(4500)); // the 3-second wait, not more
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "connect to sms micro service failed, address: 127.0.0.1, port: " + std::to_string(port));
  EXPECT_EQ(entries[0].line, 69);
  EXPECT_EQ(entries[0].file, "src/plugin/MediaServer");
  EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
  EXPECT_EQ(api->paths().size(), 12u);
  EXPECT_EQ(mqtt->subscriptions().size(), 12u);

  // The service now appears on the very port that was refused before. No second start() is made,
  // so a subscription at this server can only come from the link's own attempts.
  sms_rpc::rpc_server late("127.0.0.1", port);
  late.register_names(sms_test::service_names());
  late.set_handler([](const incoming_call& c) { return answer::value(R"({"data":)" + opReply(c.method) + "}"); });
  ASSERT_TRUE(late.wait_for_subscribers("media_event", 1, milliseconds(10000)));
  EXPECT_EQ(plugin->getConfigResponse(Poco::JSON::Object()), opReply("getConfig"));
  // The count is still 1: neither the repeated attempts nor the late success added an entry to the
  // captured log.
  EXPECT_EQ(log->entries().size(), 1u);
  api->clear();
  plugin.reset(); // before `late` goes
}

// stop() gives up the plugin's own hold on the client but does not cancel a call under way. The
// link therefore closes only after the last such call has returned.
TEST_F(PluginWithPeer, StopDuringACallLetsItFinish) {
  startPlugin();
  holdAnswers(); // answered only after stop() has returned
  auto pending = std::async(std::launch::async, [&] { return plugin->isOnlineResponse(Poco::JSON::Object()); });
  ASSERT_TRUE(peer->wait_for_calls(1, milliseconds(4000)));
  auto t0 = Clock::now();
  plugin->stop();
  EXPECT_LT(Clock::now() - t0, milliseconds(500)); // the call holds its own reference
  // A wait of zero only asks for the state: the call must still be open here, or the test would
  // not show that it outlived stop().
  EXPECT_EQ(pending.wait_for(milliseconds(0)), std::future_status::timeout);
  releaseHeld();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), opReply("isOnline"));
  // the last holder let go: the link closes
  EXPECT_TRUE(
      peer->wait_for([](const sms_rpc::server_state& s) { return s.keys_by_connection.empty(); }, milliseconds(5000)));
  EXPECT_THROW(plugin->Hello(), Poco::NullPointerException);
  EXPECT_EQ(plugin->getConfigResponse(Poco::JSON::Object()), errorEnvelope(Poco::NullPointerException().what()));
  // routes stay registered and answer with the missing client
  EXPECT_EQ(callRoute(*api, "/index/api/sms/getConfig", *parseObject(R"({"secret":")" + secret + "\"}")).second,
            errorEnvelope(Poco::NullPointerException().what()));

  // a new start makes a new client that works like the first; seq goes on
  answerWith(nullptr);
  plugin->start(api, mqtt, "127.0.0.1", peer->port());
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, milliseconds(5000)));
  EXPECT_EQ(plugin->getConfigResponse(Poco::JSON::Object()), opReply("getConfig"));
  // The number 4 counts attempts, not arrivals: isOnline took 1, and the two requests made without
  // a client took 2 and 3 although neither reached the peer. Hello() takes none.
  EXPECT_EQ(calls().back().argument, envelope("{}", 4));
  // One connection for each start: the link was neither reused after stop() nor opened more often
  // than needed.
  EXPECT_EQ(peer->accepted_count(), 2u);
}

// Destruction without a prior stop() must also let go of the client, seen from the peer as the end
// of its only subscribed connection.
TEST_F(PluginWithPeer, DestroyingAStartedPluginReleasesItsClient) {
  startPlugin();
  EXPECT_EQ(plugin->getConfigResponse(Poco::JSON::Object()), opReply("getConfig"));
  // The registered routes lead into the plugin, so they are cleared while it still exists.
  api->clear();
  plugin.reset();
  EXPECT_TRUE(
      peer->wait_for([](const sms_rpc::server_state& s) { return s.keys_by_connection.empty(); }, milliseconds(5000)));
}

// Destruction ends the pool first: running tasks finish, queued ones are
// dropped, and no task runs on the destroyed object. Nothing is answered, so
// the 32 running tasks are still in their calls when destruction begins and
// end by the calls' time limit.
TEST_F(PluginWithPeer, DestroyingWithPushedTasksInFlight) {
  startPlugin();
  answerWith([](const incoming_call&) { return answer::none(); });
  for (int i = 0; i < 40; ++i) plugin->pushMessage(R"({"interface":"getMediaList"})");
  ASSERT_TRUE(peer->wait_for_calls(32, milliseconds(4000)));
  api->clear();
  plugin.reset();
  // The inbox is read with no wait, since reset() returns only after the running tasks have ended
  // and delivered their replies.
  EXPECT_EQ(inbox.size(), 32u); // the 32 running tasks answered; 8 queued ones were dropped
  EXPECT_EQ(callCount(), 32u);
  for (const auto& m : inbox.all()) EXPECT_EQ(m, errorEnvelope("timeout or deferred"));
}

// A restart without an MQTT client: the old subscriptions still run, their
// replies are dropped.
TEST_F(PluginWithPeer, TopicReplyWithoutAnMqttClientIsDropped) {
  startPlugin();
  LogCapture log;
  // No stop() comes before this start(). The new client takes the place of the old one, while the
  // subscriptions made on the fixture's MQTT client remain and still lead to the plugin.
  plugin->start(api, nullptr, "127.0.0.1", peer->port());
  EXPECT_EQ(log->countText("Sms plugin: mqtt client is null"), 1u);
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, milliseconds(5000)));
  const std::size_t before = callCount();
  ASSERT_TRUE(mqtt->deliver("/kxsms/getConfig", R"({"key":"k"})", "r"));
  // The call does reach the peer, through the new client. Only the publication is left out,
  // because the plugin no longer has an MQTT client to publish with.
  EXPECT_EQ(callCount(), before + 1);
  EXPECT_TRUE(mqtt->published().empty());
}

} // namespace

namespace {

// A request whose frame the service would refuse fails alone, before it is
// queued: the link stays up, and calls in flight beside it are answered.
TEST_F(PluginWithPeer, ARequestTooLargeForAFrameFailsAloneAndTheLinkStays) {
  startPlugin();
  ASSERT_TRUE(sms_test::wait_until([&] { return plugin->mediaLinkStatus().up; }));
  // calls held by the peer while the large one is refused
  answerWith([](const incoming_call&) {
    // The delay keeps the four calls open while the large request is tried, so a link dropped by
    // it would show up as four failed replies.
    return answer::value(R"({"data":{"held":1}})").after(std::chrono::milliseconds(300));
  });
  std::vector<std::future<std::string>> beside;
  for (int i = 0; i < 4; ++i) {
    beside.push_back(std::async(std::launch::async, [&] { return plugin->isOnlineResponse(Poco::JSON::Object()); }));
  }
  // All four calls must have arrived first; otherwise some might be sent only after the refusal
  // and prove nothing about calls in flight.
  ASSERT_TRUE(sms_test::wait_until([&] { return callCount() == 4; }));
  Poco::JSON::Object large;
  large.set("key", "k");
  // The value alone is 11 * 1024 * 1024 = 11534336 bytes, before the envelope is added.
  large.set("value", std::string(11 * 1024 * 1024, 'v'));
  const std::string reply = plugin->setConfigResponse(large);
  // rfind() with position 0 can match only at the very start, so this is a prefix test that leaves
  // the reported size open. The failure output is cut to 200 characters because an unexpected
  // reply could be very long.
  EXPECT_EQ(reply.rfind(R"({"code":-1,"msg":"request too large: a body of )", 0), 0u) << reply.substr(0, 200);
  for (auto& f : beside) EXPECT_EQ(f.get(), R"({"held":1})");
  EXPECT_EQ(callCount(), 4u); // nothing of the large one reached the service
  const kvx::SmsLinkStatus status = plugin->mediaLinkStatus();
  EXPECT_TRUE(status.up);
  // The link could have dropped and come back before this point and would then be up again; the
  // zero count rules that out.
  EXPECT_EQ(status.reconnections, 0u);
  answerWith(nullptr);
  EXPECT_EQ(plugin->isOnlineResponse(Poco::JSON::Object()), opReply("isOnline"));
}

} // namespace
