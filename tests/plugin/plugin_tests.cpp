// The plugin object without a media service: base contract, envelopes,
// failures before start, the pushed-message table, the relay, installation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>

#include "inbox.h"
#include "json_text.h"
#include "log_capture.h"
#include "media_server_access.h"
#include "memory_mqtt.h"
#include "plugin/PushHandOff.h"
#include "test_support.h"

using namespace plugin_test;
using kvx::MediaServer;
using kvx::MediaServerTestAccess;
using sms_test::LogCapture;
using sms_test::wait_until;
using Clock = std::chrono::steady_clock;

namespace {

// The order counts: the installation test expects routes and topics in exactly this sequence.
const char* const operationNames[] = {"getSmsConfig", "setSmsConfig", "getConfig",      "setConfig",
                                      "getMediaList", "closeStream",  "isOnline",       "startRecord",
                                      "stopRecord",   "isRecording",  "createGBDevice", "destroyGBDevice"};

TEST(PluginBaseContract, ConstructionValuesAndAccessors) {
  auto plugin = MediaServer::createInstance();
  kvx::PluginBase& base = *plugin;
  EXPECT_EQ(base.getTag(), 0);
  EXPECT_EQ(base.getLabel(), "");
  EXPECT_EQ(base.getAddress(), "");
  EXPECT_EQ(base.getPort(), 0);
  // Both ends of the 16-bit range are tried, so storage in a narrower or signed 16-bit type would
  // show.
  for (unsigned short p : std::initializer_list<unsigned short>{0, 1, 65535}) {
    base.setPort(p);
    EXPECT_EQ(base.getPort(), p);
  }
  base.setAddress("10.1.2.3");
  EXPECT_EQ(base.getAddress(), "10.1.2.3");
  EXPECT_NE(MediaServer::createInstance().get(), plugin.get()); // every call a new object
}

TEST(PluginBaseContract, CallbackMayUseTheAccessorsAndMayBeSwitchedOff) {
  auto plugin = MediaServer::createInstance();
  plugin->setAddress("1.2.3.4");
  std::vector<std::string> seen;
  // The callback calls back into the plugin. If relay held a lock that getAddress also takes, this
  // would hang.
  plugin->setMessageCallback([&](std::string s) { seen.push_back(s + "@" + plugin->getAddress()); });
  MediaServerTestAccess::relay(*plugin, "evt");
  // A null callback switches delivery off; the relay after it must neither throw nor deliver.
  plugin->setMessageCallback(nullptr);
  MediaServerTestAccess::relay(*plugin, "dropped");
  EXPECT_EQ(seen, std::vector<std::string>{"evt@1.2.3.4"});
}

TEST(MediaEventRelay, PayloadBytesPassUnchanged) {
  auto plugin = MediaServer::createInstance();
  Inbox inbox;
  plugin->setMessageCallback(inbox.callback());
  // The length 5 is given because the text holds a NUL, at which construction from a plain literal
  // would stop. The 0xff byte is not valid UTF-8, so a relay that re-encoded text would be caught.
  // The empty payload has to arrive too, as an empty message.
  const std::string payloads[] = {std::string(), std::string("a\0b\xff\n", 5), R"({"event":"on_publish"})"};
  for (const auto& p : payloads) MediaServerTestAccess::relay(*plugin, p);
  EXPECT_EQ(inbox.all(), std::vector<std::string>(std::begin(payloads), std::end(payloads)));
}

TEST(Envelope, RequestEnvelopeCountsFromOneAndCopiesTheRequest) {
  auto plugin = MediaServer::createInstance();
  Poco::JSON::Object empty;
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, empty), R"({"data":{},"msg_id":401,"seq":1})");
  // Already compact and with sorted keys, so parsing and writing it again gives the same text and
  // it can be pasted into the expected envelope.
  const std::string nested = R"({"a":{"x":[1,{"y":null}],"z":"q\"uote"},"b":true})";
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, *parseObject(nested)),
            std::string(R"({"data":)") + nested + R"(,"msg_id":401,"seq":2})");
  // an insertion-ordered request keeps its order under "data"
  Poco::JSON::Object ordered(Poco::JSON_PRESERVE_KEY_ORDER);
  ordered.set("z", 1);
  ordered.set("a", 2);
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, ordered), R"({"data":{"z":1,"a":2},"msg_id":401,"seq":3})");
}

TEST(Envelope, SequenceWrapsAtTheInt32Limit) {
  auto plugin = MediaServer::createInstance();
  // The number is raised before it is used: 2147483646 here makes the next envelope carry
  // 2147483647.
  MediaServerTestAccess::setSeq(*plugin, 2147483646);
  Poco::JSON::Object empty;
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, empty), R"({"data":{},"msg_id":401,"seq":2147483647})");
  // One past the maximum continues at the minimum, and the count goes on upward from there.
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, empty), R"({"data":{},"msg_id":401,"seq":-2147483648})");
  EXPECT_EQ(MediaServerTestAccess::wrap(*plugin, empty), R"({"data":{},"msg_id":401,"seq":-2147483647})");
}

TEST(Envelope, AnswerUnpacking) {
  // A row gives either the text expected back or, when reply is empty, the what() of the
  // exception.
  struct Case {
    std::string answer;
    std::optional<std::string> reply; // nothing: an exception is expected
    std::string what;
  };
  // Taken from default-constructed exceptions, so the expected texts follow the installed Poco.
  const std::string badCast = Poco::BadCastException().what();
  const std::string badArg = Poco::InvalidArgumentException().what();
  const std::string jsonFailure = Poco::JSON::JSONException().what();
  // The failures fall into three kinds. A "data" that is present but not an object, null included,
  // is an invalid argument; a top-level array parses but cannot be cast to an object; text the
  // parser refuses is a JSON exception. An absent "data" is no failure at all. In the first row
  // the keys come back sorted, b and a becoming a and b.
  const Case cases[] = {
      {R"({"data":{"b":2,"a":1},"msg_id":401,"seq":3})", std::string(R"({"a":1,"b":2})"), ""},
      {R"({"data":{}})", std::string("{}"), ""},
      {R"({"msg_id":401,"seq":3})", std::string(""), ""},
      {R"({"data":null})", std::nullopt, badArg},
      {R"({"data":[1,2]})", std::nullopt, badArg},
      {R"({"data":"text"})", std::nullopt, badArg},
      {R"({"data":5})", std::nullopt, badArg},
      {R"([1,2])", std::nullopt, badCast},
      {R"(true)", std::nullopt, jsonFailure}, // likewise a top-level boolean
      {"not json", std::nullopt, jsonFailure},
      {"null", std::nullopt, jsonFailure}, // the 1.11 parser refuses a top-level null
      {"", std::nullopt, jsonFailure},
  };
  auto plugin = MediaServer::createInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    if (c.reply) {
      EXPECT_EQ(MediaServerTestAccess::response(*plugin, c.answer), *c.reply);
    } else {
      EXPECT_THROW_WHAT(MediaServerTestAccess::response(*plugin, c.answer), std::exception, c.what);
    }
  }
  // without "data" the output string is left as it was
  EXPECT_EQ(MediaServerTestAccess::response(*plugin, R"({"seq":1})", "kept"), "kept");
}

TEST(Envelope, ErrorEnvelopeEscapesItsMessage) {
  auto plugin = MediaServer::createInstance();
  EXPECT_EQ(MediaServerTestAccess::error(*plugin, -1, "interface must specified"),
            R"({"code":-1,"msg":"interface must specified"})");
  EXPECT_EQ(MediaServerTestAccess::error(*plugin, -1, "a b \"c\" \\d\te"), R"({"code":-1,"msg":"a b \"c\" \\d\te"})");
}

TEST(BeforeStart, EveryOperationReportsTheMissingClient) {
  auto plugin = MediaServer::createInstance();
  EXPECT_THROW_WHAT(plugin->Hello(), Poco::NullPointerException, "rpc client is null");
  using Plain = std::string (MediaServer::*)(std::string);
  using Response = std::string (MediaServer::*)(const Poco::JSON::Object&);
  // The operations come in pairs: the plain form takes JSON text and lets the exception out, the
  // Response form takes an object and turns the same failure into an error envelope.
  const std::pair<Plain, Response> ops[] = {
      {&MediaServer::getSmsConfig, &MediaServer::getSmsConfigResponse},
      {&MediaServer::setSmsConfig, &MediaServer::setSmsConfigResponse},
      {&MediaServer::getConfig, &MediaServer::getConfigResponse},
      {&MediaServer::setConfig, &MediaServer::setConfigResponse},
      {&MediaServer::getMediaList, &MediaServer::getMediaListResponse},
      {&MediaServer::closeStream, &MediaServer::closeStreamResponse},
      {&MediaServer::isOnline, &MediaServer::isOnlineResponse},
      {&MediaServer::startRecord, &MediaServer::startRecordResponse},
      {&MediaServer::stopRecord, &MediaServer::stopRecordResponse},
      {&MediaServer::isRecording, &MediaServer::isRecordingResponse},
      {&MediaServer::createGBDevice, &MediaServer::createGBDeviceResponse},
      {&MediaServer::destroyGBDevice, &MediaServer::destroyGBDeviceResponse},
  };
  // Built from what(), which in Poco is the name of the exception class and not the message given
  // at the throw. So the envelope does not carry "rpc client is null".
  const std::string nullPointer = errorEnvelope(Poco::NullPointerException().what());
  std::int32_t seq = 0;
  for (const auto& op : ops) {
    EXPECT_THROW_WHAT(((*plugin).*op.first)("{}"), Poco::NullPointerException, "rpc client is null");
    EXPECT_EQ(((*plugin).*op.second)(Poco::JSON::Object()), nullPointer);
    // Hello and the first pair together bring the counter to 1, and a later pair moves it by
    // exactly one, so only one call of a pair takes a number. After the twelfth pair it stands at
    // 12.
    EXPECT_EQ(MediaServerTestAccess::seq(*plugin), ++seq); // the failed call still took a number
  }
  // Poco keeps the code apart from the text: 0, as for every such throw
  try {
    plugin->getConfig("{}");
  } catch (const Poco::NullPointerException& e) {
    EXPECT_EQ(e.code(), 0);
  }
}

TEST(BeforeStart, PushMessageReturnsAtOnceAndAnswersThroughTheCallback) {
  auto plugin = MediaServer::createInstance();
  Inbox inbox;
  plugin->setMessageCallback(inbox.callback());
  plugin->pushMessage(R"({"interface":"getConfig"})");
  // The answer may arrive after pushMessage has returned, so the message cannot be read without
  // waiting. ASSERT stops the test here, before at(0) could throw on an empty list.
  ASSERT_TRUE(inbox.waitCount(1));
  EXPECT_EQ(inbox.all().at(0), errorEnvelope(Poco::NullPointerException().what()));
}

// Every row: the text pushed, what reaches the callback (nothing when
// empty), what is logged at error priority and under which line (0: nothing).
TEST(PushedMessages, DispatchTable) {
  struct Case {
    std::string message, delivered, logged;
    int line;
  };
  const std::string json = Poco::JSON::JSONException().what();
  const std::string badCast = Poco::BadCastException().what();
  const std::string invalidAccess = Poco::InvalidAccessException().what();
  const std::string nullClient = errorEnvelope(Poco::NullPointerException().what());
  const Case cases[] = {
      {"not json", errorEnvelope(json), json, 145},
      {R"({"interface":"getConfig")", errorEnvelope(json), json, 145},
      {"[1,2]", errorEnvelope(badCast), badCast, 145},
      {"null", errorEnvelope(json), json, 145},
      {R"("getConfig")", errorEnvelope(json), json, 145},
      {R"({"app":"a"})", R"({"code":-1,"msg":"interface must specified"})", "interface must specified", 135},
      {"{}", R"({"code":-1,"msg":"interface must specified"})", "interface must specified", 135},
      {R"({"interface":null})", errorEnvelope(invalidAccess), invalidAccess, 145},
      {R"({"interface":"ISONLINE"})", "", "", 0},
      {R"({"interface":"isonline"})", "", "", 0},
      {R"({"interface":"isOnline "})", "", "", 0},
      {R"({"interface":7})", "", "", 0},
      {R"({"interface":true})", "", "", 0},
      {R"({"interface":{"a":1}})", "", "", 0},
      {R"({"interface":"nosuch"})", "", "", 0},
      // after failed parses a fresh parser still reads the next message right
      {R"({"interface":"isOnline","app":"a","stream":"b"})", nullClient, "", 0},
      {R"({"interface":"getSmsConfig"})", nullClient, "", 0},
      {R"({"interface":"setSmsConfig"})", nullClient, "", 0},
  };
  auto plugin = MediaServer::createInstance();
  std::vector<std::string> delivered;
  // The vector has no lock and is read right after handlePushed, which therefore has to answer on
  // the calling thread.
  plugin->setMessageCallback([&](std::string s) { delivered.push_back(std::move(s)); });
  for (const char* name : operationNames) {
    delivered.clear();
    MediaServerTestAccess::handlePushed(*plugin, std::string(R"({"interface":")") + name + "\"}");
    EXPECT_EQ(delivered, std::vector<std::string>{nullClient}) << name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Made anew for the row, so the entries counted below belong to this message alone.
    LogCapture log;
    delivered.clear();
    MediaServerTestAccess::handlePushed(*plugin, c.message);
    // An empty delivered text means that the callback must not be called, not that it gets an
    // empty string.
    EXPECT_EQ(delivered, c.delivered.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.delivered});
    auto entries = log->entries();
    if (c.line == 0) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].text, c.logged);
      EXPECT_EQ(entries[0].line, c.line);
      EXPECT_EQ(entries[0].file, "src/plugin/MediaServer");
      EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
    }
  }
}

// The plugin holds at most maxPushedMessages messages or maxPushedBytes of
// them, waiting or running. The callback holds the tasks: before start each
// one answers at once (no client) and then waits in the callback. The
// refusal of pushMessage comes from a thread of the plugin, never from
// inside the call: the caller here holds the lock its callback takes.
TEST(PushedMessages, WhatDoesNotFitIsRefusedFromAPluginThreadAndTheRoomComesBack) {
  // fitting is the number of messages of messageSize bytes that uses up the limit under test.
  struct Case {
    std::string label;
    std::size_t messageSize, fitting;
  };
  const std::string head = R"({"interface":"getConfig","pad":")", tail = R"("})";
  const std::string refusal = R"({"code":-1,"msg":"too many pushed messages queued"})";
  // Small messages meet the count limit first. With 1 MiB messages the byte limit is met after
  // maxPushedBytes / 1048576 of them.
  const Case cases[] = {
      {"by count", 64, kvx::maxPushedMessages},
      {"by bytes", std::size_t{1} << 20, kvx::maxPushedBytes / (std::size_t{1} << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The byte row only tests the byte limit if it does not need more messages than the count
    // limit allows.
    ASSERT_LT(c.fitting, kvx::maxPushedMessages + 1);
    // Pads the message to the exact size: head is 32 bytes and tail 2, so a 64-byte message gets
    // 30 times 'x'.
    const std::string message = head + std::string(c.messageSize - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(message.size(), c.messageSize);
    struct Held {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      std::vector<std::string> onPool;
      std::vector<std::thread::id> refusedOn;
    };
    // The callback owns a share of this state, so a call that comes late still finds the mutex
    // alive.
    auto held = std::make_shared<Held>();
    const std::thread::id caller = std::this_thread::get_id();
    auto plugin = MediaServer::createInstance();
    plugin->setMessageCallback([held, refusal](std::string s) {
      std::unique_lock<std::mutex> lock(held->m);
      // A refusal is noted and returns without waiting for open; it could not be observed
      // otherwise while the tasks are held.
      if (s == refusal) {
        held->refusedOn.push_back(std::this_thread::get_id());
        held->cv.notify_all();
        return;
      }
      // Waiting gives the mutex up, so several tasks can wait here together and the test can still
      // take the lock. The 30 seconds keep a failing test from hanging for good.
      held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->open; });
      held->onPool.push_back(std::move(s));
      held->cv.notify_all();
    });
    // No task can finish while open is false, so room taken here stays taken and the next message
    // must be refused.
    for (std::size_t i = 0; i < c.fitting; ++i) ASSERT_TRUE(plugin->tryPushMessage(message)) << i;
    auto t0 = Clock::now();
    EXPECT_FALSE(plugin->tryPushMessage(message));
    {
      // A host that holds its lock around pushMessage, which its callback takes too.
      std::lock_guard<std::mutex> lock(held->m);
      // Were the callback run inside this call, it would lock a mutex its own thread already
      // holds.
      plugin->pushMessage(message);
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)); // never waits for room; the margin is for a loaded machine
      EXPECT_TRUE(held->refusedOn.empty()); // tryPushMessage answers nothing, pushMessage not inside the call
    }
    {
      std::unique_lock<std::mutex> lock(held->m);
      ASSERT_TRUE(held->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !held->refusedOn.empty(); }));
      // Two messages were turned away, but only the one given to pushMessage is answered;
      // tryPushMessage reports through its return value.
      EXPECT_EQ(held->refusedOn.size(), 1u);
      EXPECT_NE(held->refusedOn.front(), caller);
      // Set under the mutex, so a task cannot test open, miss the change and then go to sleep.
      held->open = true;
      held->cv.notify_all();
    }
    {
      std::unique_lock<std::mutex> lock(held->m);
      // Reaching the exact count shows that the accepted messages were all answered, although
      // others were refused meanwhile.
      ASSERT_TRUE(held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->onPool.size() == c.fitting; }));
      EXPECT_EQ(held->onPool.front(), errorEnvelope(Poco::NullPointerException().what()));
    }
    // the room of each message comes back when its task has ended (a task
    // may still be ending just after its callback returned)
    for (std::size_t i = 0; i < c.fitting; ++i)
      EXPECT_TRUE(wait_until([&] { return plugin->tryPushMessage(message); })) << i;
    plugin.reset(); // ends the pool: what is queued is dropped, the running tasks end
  }
}

// Refusals wait for their thread in a bounded queue: a flood of them while
// the host's callback is held delivers at most maxPendingRefusals later, and
// pushMessage never waits.
TEST(PushedMessages, RefusalsAreBoundedThemselves) {
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::size_t refusals = 0;
  };
  auto held = std::make_shared<Held>();
  auto plugin = MediaServer::createInstance();
  const std::string refusal = R"({"code":-1,"msg":"too many pushed messages queued"})";
  plugin->setMessageCallback([held, refusal](std::string s) {
    std::unique_lock<std::mutex> lock(held->m);
    // Unlike in the test before, refusals wait here too. That blocks their delivery and makes them
    // pile up in their queue.
    held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->open; });
    if (s == refusal) ++held->refusals;
    held->cv.notify_all();
  });
  const std::string message = R"({"interface":"getConfig"})";
  // Fills the plugin to its limit. The loop ends because the held callbacks keep room from coming
  // back.
  while (plugin->tryPushMessage(message)) {
  }
  // Three times the bound, so an unbounded queue would deliver far more than the limit checked at
  // the end.
  const std::size_t flood = kvx::maxPendingRefusals * 3;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < flood; ++i) plugin->pushMessage(message);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  {
    std::lock_guard<std::mutex> lock(held->m);
    held->open = true;
    held->cv.notify_all();
  }
  // the one being delivered when the flood came, and the bounded rest
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(held->m);
    return held->refusals >= kvx::maxPendingRefusals;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nothing beyond the bound follows
  {
    std::lock_guard<std::mutex> lock(held->m);
    // The extra one is a refusal that had already left the queue and was held in the callback,
    // making room for one more. Whether that happened depends on timing, so bound and bound + 1
    // are both right.
    EXPECT_LE(held->refusals, kvx::maxPendingRefusals + 1);
  }
  plugin.reset();
}

// A task that the host's pool runs after the object has gone (a pool that
// neither waits for nor drops its tasks at its end) touches nothing of it.
TEST(PushedMessages, ATaskRunLateFindsTheHandOffClosed) {
  // Plays the task that a pool keeps and runs after its owner has gone.
  std::function<void()> late;
  auto hand = std::make_shared<kvx::PushHandOff>([](const std::string&) {});
  // The returned pointer stands for the reserved room, which is given back when its last copy
  // goes.
  std::shared_ptr<void> room = hand->reserve(10);
  ASSERT_TRUE(room);
  EXPECT_EQ(hand->heldMessages(), 1u);
  bool ran = false;
  // The task has its own shares of the hand-off and of the room, so both outlive the object that
  // made them. Only enter() decides whether it may go on, and a successful enter() must be
  // followed by leave().
  late = [hand, room, &ran] {
    if (!hand->enter()) return;
    ran = true;
    hand->leave();
  };
  // Drops the test's share only; the copy in the task still holds the room.
  room.reset();
  // Close waits for tasks that have entered. This one has not, so close succeeds although its room
  // is still taken.
  EXPECT_TRUE(hand->close(std::chrono::milliseconds(100)));
  late();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(hand->reserve(1)); // nothing is taken once closed
  late = nullptr;                 // its captures give the room back
  EXPECT_EQ(hand->heldMessages(), 0u);
}

TEST(PushedMessages, NothingIsLoggedWhenTheLoggerRefusesErrors) {
  // With only fatal messages let through, the error entries of the two failures below are filtered
  // out.
  LogCapture log(Poco::Message::PRIO_FATAL);
  auto plugin = MediaServer::createInstance();
  std::vector<std::string> delivered;
  plugin->setMessageCallback([&](std::string s) { delivered.push_back(std::move(s)); });
  MediaServerTestAccess::handlePushed(*plugin, "{}");
  MediaServerTestAccess::handlePushed(*plugin, "not json");
  EXPECT_TRUE(log->entries().empty());
  EXPECT_EQ(delivered.size(), 2u); // the replies do not depend on the log level
}

TEST(Installation, RoutesAndTopicsInTableOrderAndMissingHandlesLogged) {
  const std::string prefixRoute = "/index/api/sms/", prefixTopic = "/kxsms/";
  {
    LogCapture log;
    auto plugin = MediaServer::createInstance();
    auto api = std::make_shared<kvx::WebApiBasic>();
    auto mqtt = std::make_shared<MemoryMqtt>();
    // The qualified call runs the base version of start instead of MediaServer's own, so the
    // handles are set and installApi can be tested without a media service.
    plugin->PluginBase::start(api, mqtt, "127.0.0.1", 1);
    plugin->installApi();
    std::vector<std::string> routes, topics;
    for (const char* n : operationNames) {
      routes.push_back(prefixRoute + n);
      topics.push_back(prefixTopic + n);
    }
    // Compares the whole list, so an extra route, a missing one or a changed order fails alike.
    EXPECT_EQ(api->paths(), routes);
    auto subs = mqtt->subscriptions();
    ASSERT_EQ(subs.size(), 12u);
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].topic, topics[i]);
      // QoS 2 is MQTT's exactly-once delivery.
      EXPECT_EQ(subs[i].qos, 2);
    }
    EXPECT_TRUE(log->entries().empty());
    api->clear();
  }
  struct Case {
    bool withApi, withMqtt;
    std::string logged;
    int line;
  };
  // Each row leaves out one handle. The other side must still be installed in full, and the gap is
  // logged under its own line, 178 for the web api and 206 for MQTT.
  for (const Case& c : {Case{false, true, "Sms plugin: web api is null", 178},
                        Case{true, false, "Sms plugin: mqtt client is null", 206}}) {
    LogCapture log;
    auto plugin = MediaServer::createInstance();
    auto api = c.withApi ? std::make_shared<kvx::WebApiBasic>() : nullptr;
    auto mqtt = c.withMqtt ? std::make_shared<MemoryMqtt>() : nullptr;
    plugin->PluginBase::start(api, mqtt, "127.0.0.1", 1);
    plugin->installApi();
    if (api) {
      EXPECT_EQ(api->paths().size(), 12u);
    }
    if (mqtt) {
      EXPECT_EQ(mqtt->subscriptions().size(), 12u);
    }
    auto entries = log->entries();
    // One entry for the absent handle, not one for each of the twelve operations.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, c.logged);
    EXPECT_EQ(entries[0].line, c.line);
    EXPECT_EQ(entries[0].file, "src/plugin/MediaServer");
    if (api) api->clear();
  }
}

TEST(Start, AddressThatIsNotAnIpLogsTheReasonAndInstallsNothing) {
  // "localhost" would resolve, yet it is refused like the others: only a numeric address is
  // accepted.
  for (const std::string address : {"localhost", "", "media.example"}) {
    SCOPED_TRACE(address);
    LogCapture log;
    auto plugin = MediaServer::createInstance();
    auto api = std::make_shared<kvx::WebApiBasic>();
    auto mqtt = std::make_shared<MemoryMqtt>();
    auto t0 = Clock::now();
    plugin->start(api, mqtt, address, 9527);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)); // fails at once, no wait
    // Address and port are stored even though the connection failed.
    EXPECT_EQ(plugin->getAddress(), address);
    EXPECT_EQ(plugin->getPort(), 9527);
    EXPECT_TRUE(api->paths().empty());
    EXPECT_TRUE(mqtt->subscriptions().empty());
    auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string prefix = "connect to sms micro service failed, address: " + address + ", port: 9527, reason: ";
    // If the logged text is shorter than the prefix, substr returns what there is, so the
    // comparison fails instead of throwing.
    EXPECT_EQ(entries[0].text.substr(0, prefix.size()), prefix);
    // Something has to follow "reason: ". Its wording is left open.
    EXPECT_GT(entries[0].text.size(), prefix.size());
    EXPECT_EQ(entries[0].line, 82);
    EXPECT_EQ(entries[0].file, "src/plugin/MediaServer");
    // the new client stays: the operations now fail by their own rules, not for a missing client
    EXPECT_TRUE(MediaServerTestAccess::hasClient(*plugin));
    plugin->stop();
    EXPECT_FALSE(MediaServerTestAccess::hasClient(*plugin));
  }
}

} // namespace
