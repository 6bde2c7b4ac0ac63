// The plugin object's life: construction, start, stop, the probe and the
// relay of media events.
#include "plugin/MediaServer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include "plugin/MediaServerImpl.h"
#include "plugin/PluginLog.h"

namespace kvx {

MediaServer::MediaServer() : impl(std::make_shared<MediaServerImpl>()) {}

MediaServer::~MediaServer() {
  // Pool tasks reach the client through impl: they end while impl is whole.
  // Then the record goes; a client left running is destroyed last, which
  // ends the relay (it uses only the base part, still alive here).
  impl->workerPool.shutdown();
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
  // A previous client goes here, outside implMutex (its end joins its I/O thread).
  impl->exchangeClient(client).reset();
  client->set_auto_reconnect(true);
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
  // Calls still under way keep their own reference; the last holder ends the client.
  impl->exchangeClient(nullptr).reset();
}

void MediaServer::Hello() {
  std::shared_ptr<sms_rpc::rpc_client> client = impl->client();
  if (!client) throw Poco::NullPointerException("rpc client is null");
  (void)client->call<bool>("hello");
}

void MediaServer::installApi() {
  installWebApi();
  installMqttApi();
}

void MediaServer::relayEvent(std::string_view payload) { deliverMessage(payload); }

} // namespace kvx
