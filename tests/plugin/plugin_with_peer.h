/*
 * Runs the plugin under test between a scripted RPC peer and in-memory host objects. SetUp()
 * builds these but does not start the plugin, so a test can install a script with answerWith()
 * before it calls startPlugin(). Each call that reaches the peer's handler goes through one shared
 * ScriptSlot, which either runs the test's script or gives the default answer. Tests then read
 * back what the plugin sent through calls(), or park calls with holdAnswers() and let them go with
 * releaseHeld().
 */
#pragma once
// The plugin started against a scriptable RPC peer on 127.0.0.1, with an
// in-memory host (HTTP registry, MQTT client, message inbox), and what the
// system suites share about the twelve operations.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inbox.h"
#include "json_text.h"
#include "memory_mqtt.h"
#include "plugin/MediaServer.h"
#include "rpc_server/rpc_server.h"
#include "service_names.h"

namespace plugin_test {

using kvx::MediaServer;
using sms_rpc::answer;
using sms_rpc::incoming_call;
using std::chrono::milliseconds;

// Each name here is also a key in responseVariant(); a name added to only one of them makes the
// lookup throw std::out_of_range.
inline const std::vector<std::string> operationNames = {
    "getSmsConfig", "setSmsConfig", "getConfig",  "setConfig",   "getMediaList",   "closeStream",
    "isOnline",     "startRecord",  "stopRecord", "isRecording", "createGBDevice", "destroyGBDevice"};

inline const std::string secret = "s3cret-Token";

using Response = std::string (MediaServer::*)(const Poco::JSON::Object&);
inline Response responseVariant(const std::string& name) {
  static const std::map<std::string, Response> variants = {
      {"getSmsConfig", &MediaServer::getSmsConfigResponse},
      {"setSmsConfig", &MediaServer::setSmsConfigResponse},
      {"getConfig", &MediaServer::getConfigResponse},
      {"setConfig", &MediaServer::setConfigResponse},
      {"getMediaList", &MediaServer::getMediaListResponse},
      {"closeStream", &MediaServer::closeStreamResponse},
      {"isOnline", &MediaServer::isOnlineResponse},
      {"startRecord", &MediaServer::startRecordResponse},
      {"stopRecord", &MediaServer::stopRecordResponse},
      {"isRecording", &MediaServer::isRecordingResponse},
      {"createGBDevice", &MediaServer::createGBDeviceResponse},
      {"destroyGBDevice", &MediaServer::destroyGBDeviceResponse},
  };
  return variants.at(name);
}

// A message that satisfies every topic's required properties.
inline const std::string completeMessage =
    R"({"app":"a","channel_id":"c","key":"k","regist_expires":60,"stream":"s","uac_code":"1","uac_ip":"1.1.1.1",)"
    R"("uac_port":5060,"uac_rtp_src_port":3000,"uas_code":"2","uas_ip":"2.2.2.2","uas_port":5061,"uas_pwd":"p",)"
    R"("unique_id":"u","value":"v"})";

// data is pasted in unquoted, so it must already be JSON text: envelope("{}", 7) gives
// {"data":{},"msg_id":401,"seq":7}.
inline std::string envelope(const std::string& data, long long seq) {
  return R"({"data":)" + data + R"(,"msg_id":401,"seq":)" + std::to_string(seq) + "}";
}

// The default answer names the method, so a reply shows which operation ran.
inline std::string opReply(const std::string& method) { return R"({"op":")" + method + R"("})"; }

struct Call {
  std::string method, argument;
};

class PluginWithPeer : public ::testing::Test {
protected:
  using Script = std::function<answer(const incoming_call&)>;

  void SetUp() override {
    peer = std::make_unique<sms_rpc::rpc_server>();
    peer->register_names(sms_test::service_names());
    // The handler owns a share of the slot instead of using the fixture. It holds the mutex while
    // a script runs, so scripts run one at a time and must not call answerWith(), releaseHeld() or
    // heldCount(), which lock the same mutex.
    peer->set_handler([s = script](const incoming_call& c) {
      std::lock_guard<std::mutex> lock(s->m);
      // A script sees "hello" too and has to answer it itself, because the defaults below are then
      // skipped.
      if (s->fn) return s->fn(c);
      if (c.method == "hello") return answer::value(true);
      return answer::value(R"({"data":)" + opReply(c.method) + R"(,"msg_id":401,"seq":0})");
    });
    api = std::make_shared<kvx::WebApiBasic>();
    mqtt = std::make_shared<MemoryMqtt>();
    plugin = MediaServer::createInstance();
    plugin->setMessageCallback(inbox.callback());
    kvx::configInstance().setString("sms_rpc.secret", secret);
  }

  void TearDown() override {
    // the host's order: withdraw routes, then let the plugin go, then the rest
    api->clear();
    plugin.reset();
    mqtt.reset();
    peer.reset();
    kvx::configInstance().remove("sms_rpc.secret");
  }

  // Waits for the media_event subscription, so that events published afterwards have a subscriber.
  // A failed ASSERT leaves only this helper; the test body runs on unless it checks
  // HasFatalFailure().
  void startPlugin() {
    plugin->start(api, mqtt, "127.0.0.1", peer->port());
    ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, milliseconds(5000)));
  }

  void answerWith(Script fn) {
    std::lock_guard<std::mutex> lock(script->m);
    script->fn = std::move(fn);
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& f : peer->frames()) {
      if (!f.is_call() || f.method == "hello") continue;
      // A wrong argument count fails the test but does not stop the loop; a call without arguments
      // is listed with an empty string.
      auto args = sms_rpc::decode_string_args(f.body());
      EXPECT_EQ(args.size(), 1u) << f.method;
      out.push_back({f.method, args.empty() ? std::string() : args[0]});
    }
    return out;
  }
  std::size_t callCount() const { return calls().size(); }

  // From now on calls get no answer until releaseHeld().
  void holdAnswers() {
    // The slot now stores a function that owns the slot, until releaseHeld() or another
    // answerWith() replaces it.
    answerWith([s = script](const incoming_call& c) {
      s->held.push_back(c); // under s->m, which the handler holds
      s->held.back().body = {};
      return answer::none();
    });
  }
  // Answers the held calls as the default script would, and lets later calls
  // through at once.
  void releaseHeld() {
    std::vector<incoming_call> held;
    {
      // Clearing the script and taking the held calls under one lock means no call can be parked
      // after the swap and left unanswered. The replies go out after the lock is released.
      std::lock_guard<std::mutex> lock(script->m);
      script->fn = nullptr;
      held.swap(script->held);
    }
    for (const auto& c : held) {
      peer->reply(c.conn, c.request_id, sms_rpc::pack_response(0, R"({"data":)" + opReply(c.method) + "}"));
    }
  }
  std::size_t heldCount() {
    std::lock_guard<std::mutex> lock(script->m);
    return script->held.size();
  }

  struct ScriptSlot {
    std::mutex m;
    Script fn;
    std::vector<incoming_call> held;
  };
  std::shared_ptr<ScriptSlot> script = std::make_shared<ScriptSlot>();
  std::unique_ptr<sms_rpc::rpc_server> peer;
  std::shared_ptr<kvx::WebApiBasic> api;
  std::shared_ptr<MemoryMqtt> mqtt;
  std::shared_ptr<MediaServer> plugin;
  Inbox inbox;
};

} // namespace plugin_test
