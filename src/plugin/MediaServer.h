#pragma once
// kvx::MediaServer: the plugin object that bridges the host to the media
// service over one RPC link. Every operation is forwarded to the service;
// requests arrive by HTTP route, MQTT topic or pushed message.
//
// Where the members live (src/plugin/):
//   MediaServer.cpp     construction, destruction, start, stop, Hello,
//                       installApi, the relay of media events
//   Operations.cpp      the 24 operations, callOperation, respondOperation
//                       and the three envelope members (over Envelope.h)
//   HttpRoutes.cpp      installWebApi, serveRoute (the "secret" check)
//   MqttTopics.cpp      installMqttApi, serveTopic (the property checks)
//   PushedMessages.cpp  pushMessage, tryPushMessage, handlePushed (dispatch in
//                       PushedDispatch.cpp, the bound in PushHandOff.h)
//   LinkStatus.cpp      mediaLinkStatus, setLinkStatusCallback (and the
//                       link watch of MediaServerImpl.h)
// RPC calls are counted and timed by the plugin's own series (RpcMetrics.h);
// what a host may find of them at run time is in PluginExtras.cpp.
// One HTTP request: serveRoute -> respondOperation -> callOperation ->
// sms_rpc::rpc_client::call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <Poco/JSON/Object.h>

#include "KavixCommon.h"
#include "PluginBase.h"
#include "plugin/PluginExport.h"

namespace kvx {

struct MediaServerImpl;
enum class OperationId : int; // rows of the operation table (OperationTable.h)

// The link to the media service as a host may show it.
struct SmsLinkStatus {
  bool up = false;
  std::int64_t sinceUnixMs = 0;    // when the link last went up or down; 0: never started
  std::string lastError;           // reason of the last failure; empty when none yet
  std::uint64_t reconnections = 0; // links established after the first one
  std::string address;
  unsigned short port = 0;
  std::uint64_t pendingCalls = 0;
  bool started = false; // start() ran and stop() did not
};

// Derives from PluginBase alone: a host needs nothing of ours beyond its SDK.
class KVX_PLUGIN_EXPORT MediaServer : public PluginBase {
public:
  ~MediaServer() override;

  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // A new, independent object that is not started.
  static std::shared_ptr<MediaServer> createInstance();

  // Host threads. start blocks up to 3 s while it waits for the link.
  void start(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqttClient, std::string address,
             unsigned short port) override;
  void stop() override;
  // Returns at once; the message is handled on the worker pool and answered
  // through the message callback. A message that does not fit the bound
  // (PushHandOff.h) is answered with the error envelope "too many pushed
  // messages queued", delivered from a thread of the plugin, never from
  // inside this call.
  void pushMessage(std::string message) override;

  // Optional extras (offered to hosts through KavixPluginExtras), any thread.
  // pushMessage without the refusal: false when the message does not fit.
  bool tryPushMessage(std::string message);
  // From the client's own record: never waits for the service.
  SmsLinkStatus mediaLinkStatus() const;
  // Called on the client's I/O thread on each change of the current link;
  // not for the end of the link that stop() or a new start() brings.
  void setLinkStatusCallback(std::function<void(const SmsLinkStatus&)> callback);

  // Probes the link: throws Poco::NullPointerException without a client and
  // the call's exceptions otherwise.
  void Hello();

  // Registers the HTTP routes, then subscribes the MQTT topics.
  void installApi();

  // Plain operations: the request text goes to the media service, its answer
  // text comes back unchanged; every failure throws.
  std::string getSmsConfig(std::string request);
  std::string setSmsConfig(std::string request);
  std::string getConfig(std::string request);
  std::string setConfig(std::string request);
  std::string getMediaList(std::string request);
  std::string closeStream(std::string request);
  std::string isOnline(std::string request);
  std::string startRecord(std::string request);
  std::string stopRecord(std::string request);
  std::string isRecording(std::string request);
  std::string createGBDevice(std::string request);
  std::string destroyGBDevice(std::string request);

  // Response variants: the request object travels in the request envelope;
  // the reply is the answer's "data" object, or the error envelope. They
  // throw only what is not a std::exception.
  std::string getSmsConfigResponse(const Poco::JSON::Object& request);
  std::string setSmsConfigResponse(const Poco::JSON::Object& request);
  std::string getConfigResponse(const Poco::JSON::Object& request);
  std::string setConfigResponse(const Poco::JSON::Object& request);
  std::string getMediaListResponse(const Poco::JSON::Object& request);
  std::string closeStreamResponse(const Poco::JSON::Object& request);
  std::string isOnlineResponse(const Poco::JSON::Object& request);
  std::string startRecordResponse(const Poco::JSON::Object& request);
  std::string stopRecordResponse(const Poco::JSON::Object& request);
  std::string isRecordingResponse(const Poco::JSON::Object& request);
  std::string createGBDeviceResponse(const Poco::JSON::Object& request);
  std::string destroyGBDeviceResponse(const Poco::JSON::Object& request);

private:
  friend struct MediaServerTestAccess; // white-box checks of the envelopes

  MediaServer();

  // ---- MediaServer.cpp
  // I/O thread of the RPC client: one "media_event" payload to the host.
  void relayEvent(std::string_view payload);

  // ---- Operations.cpp
  // The RPC call of one operation on the current client; throws on failure.
  std::string callOperation(OperationId op, std::string request);
  // Envelope, call, reply; every std::exception becomes the error envelope.
  std::string respondOperation(OperationId op, const Poco::JSON::Object& request);
  // Request envelope {"data":request,"msg_id":401,"seq":n}.
  void makeJsonWrap(const Poco::JSON::Object& request, std::string& out);
  // The answer's "data" object as compact text; out is left alone without "data".
  void makeJsonResponse(const std::string& answer, std::string& out);
  // Error envelope {"code":code,"msg":message}.
  void makeJsonError(int code, const std::string& message, std::string& out);

  // ---- HttpRoutes.cpp
  void installWebApi();
  // Host HTTP thread: the "secret" check, then the operation; the reply is the body.
  void serveRoute(OperationId op, Poco::Net::HTTPServerResponse& response, const Poco::JSON::Object& params);

  // ---- MqttTopics.cpp
  void installMqttApi();
  // Host MQTT thread: the property checks, then the operation; the reply is published.
  void serveTopic(OperationId op, const Poco::JSON::Object& message, const std::string& replyTopic);

  // ---- PushedMessages.cpp
  // Worker-pool thread: one pushed message from parse to reply.
  void handlePushed(const std::string& message);

  // Released by the destructor once the worker pool has ended and the client is let go.
  std::shared_ptr<MediaServerImpl> impl;
};

} // namespace kvx
