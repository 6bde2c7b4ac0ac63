#pragma once
// A stand-in for the host's KavixCommon, declared from the documented host
// surface only: what a real Kavix host offers a plugin, and nothing of ours
// beyond it (no status interface, no metrics, no extra pool members).
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Util/JSONConfiguration.h>

namespace kvx {

Poco::Util::JSONConfiguration& configInstance();
std::string logName();

using HttpApiHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                          const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                                          const Poco::JSON::Object&)>;

// Polymorphic like the host's (a plugin built against it expects a vptr).
class WebApiBasic {
public:
  virtual ~WebApiBasic() = default;
  void apiRegist(std::string path, HttpApiHandler handler);
};

using MqttMessageHandler = std::function<void(const Poco::JSON::Object&, std::string)>;

class MqttClient {
public:
  virtual ~MqttClient() = default;
  virtual void Subscribe(MqttMessageHandler handler, std::string topic, int qos) = 0;
  virtual bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) = 0;
};

class ThreadPool {
public:
  ThreadPool(int minThreads, int maxThreads, int idleSeconds, int queueLimit);
  ~ThreadPool();
  void start(std::function<void()> task);

private:
  struct State;
  std::shared_ptr<State> state_; // the plugin holds a pool by value: the same size as the SDK's
};

} // namespace kvx

std::string makeJsonDefault(int code, std::string message);

// Not part of the host surface: what this test host reads back.
namespace standin {
kvx::HttpApiHandler routeHandler(const std::string& path);
// Withdraws every route: plugin code, which must go before the plugin does.
void clearRoutes();
} // namespace standin
