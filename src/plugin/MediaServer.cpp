// The plugin object's life: construction, start, stop, the probe and the
// relay of media events.
#include "plugin/MediaServer.h"

#include <chrono>

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include "plugin/MediaServerImpl.h"
#include "plugin/PluginExtras.h"
#include "plugin/PluginLog.h"
#include "plugin/RpcMetrics.h"

namespace kvx {

namespace {
// How long the destructor waits for pushed-message tasks still running: one
// RPC call (5 s) and the host's callback, with room to spare.
constexpr std::chrono::seconds runningTasksLimit{30};
} // namespace

MediaServer::MediaServer()
    : impl(std::make_shared<MediaServerImpl>([this](const std::string& refusal) { deliverMessage(refusal); })) {
  registerExtrasObject(this);
}

MediaServer::~MediaServer() {
  withdrawExtrasObject(this); // the host's extras calls find it no more
  // Tasks reach the object through a plain pointer: from here on none starts
  // (whenever the host's pool runs it), and those running end first. So does
  // the refusal thread. The base part is still whole here.
  impl->pushes->close(runningTasksLimit);
  // Then the client goes as stop() lets it go (no link callback for its
  // end), which ends the relay.
  MediaServer::stop();
  // The pool ends with impl: what it still holds finds the hand-off closed.
  impl.reset();
}

std::shared_ptr<MediaServer> MediaServer::createInstance() {
  // Plain new with a separate control block; a failing control-block
  // allocation deletes the object before the exception leaves.
  return std::shared_ptr<MediaServer>(new MediaServer());
}

void MediaServer::start(std::shared_ptr<WebApiBasic> newWebApi, std::shared_ptr<MqttClient> newMqttClient,
                        std::string newAddress, unsigned short newPort) {
  PluginBase::start(std::move(newWebApi), std::move(newMqttClient), newAddress, newPort);

  auto client = std::make_shared<sms_rpc::rpc_client>();
  {
    std::shared_ptr<sms_rpc::rpc_client> previous = impl->exchangeClient(client);
    retireLink(*impl, previous.get());
    // A previous client goes here, outside implMutex (its end joins its I/O thread).
  }
  client->set_auto_reconnect(true);
  watchLink(*impl, *client, newAddress, newPort); // before connect: its first link is reported too
  try {
    client->start_heartbeat(5);
    if (!client->connect(newAddress, newPort, 3)) {
      logPluginError(Poco::format("connect to sms micro service failed, address: %s, port: %d", newAddress,
                                  static_cast<int>(newPort)),
                     logConnectFailed);
    }
    MediaServer* self = this;
    client->subscribe("media_event", [self](std::string_view payload) { self->relayEvent(payload); });
    installApi();
  } catch (const std::exception& e) {
    logPluginError(Poco::format("connect to sms micro service failed, address: %s, port: %d, reason: %s", newAddress,
                                static_cast<int>(newPort), std::string(e.what())),
                   logConnectException);
  }
}

void MediaServer::stop() {
  std::shared_ptr<sms_rpc::rpc_client> previous = impl->exchangeClient(nullptr);
  // Retired first, so that the client's end reports nothing.
  retireLink(*impl, previous.get());
  // Calls still under way keep their own reference; the last holder ends the client.
  previous.reset();
}

void MediaServer::Hello() {
  std::shared_ptr<sms_rpc::rpc_client> client = impl->client();
  if (!client) {
    helloSeries().count(RpcOutcome::broken);
    throw Poco::NullPointerException("rpc client is null");
  }
  (void)recordCall(helloSeries(), impl->link->pendingCalls, [&] { return client->call<bool>("hello"); });
}

void MediaServer::installApi() {
  installWebApi();
  installMqttApi();
}

void MediaServer::relayEvent(std::string_view payload) { deliverMessage(payload); }

} // namespace kvx
