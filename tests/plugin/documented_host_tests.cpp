// The plugin in a host that offers the documented SDK surface and nothing
// more: this program links a stand-in KavixCommon and KavixPlugins
// (standin_sdk/, same library names) built from those declarations only,
// loads the plugin with dlopen(RTLD_NOW | RTLD_LOCAL), and runs it against a
// real sms-emulator. A plugin that needs anything else of our SDK fails to
// load here, as it would in a real host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include "KavixCommon.h"
#include "KavixPlugins.h"
#include "child_process.h"
#include "inbox.h"

namespace {

const std::string secret = "documented-surface";

// The host's MQTT client, in memory: the subscriptions are all it keeps.
class MemoryMqtt : public kvx::MqttClient {
public:
  void Subscribe(kvx::MqttMessageHandler, std::string topic, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    topics.push_back(std::move(topic));
  }
  bool PublishMessage(std::string, std::string, int, int, int) override { return true; }
  std::mutex mutex;
  std::vector<std::string> topics;
};

// One route of the stand-in registry behind a real Poco HTTP server: the
// request's query and the secret become the parameter object.
class RouteHandler : public Poco::Net::HTTPRequestHandler {
public:
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    const std::string path = request.getURI();
    kvx::HttpApiHandler handler = standin::routeHandler(path);
    if (!handler) {
      response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response.send() << "no route";
      return;
    }
    Poco::JSON::Object params;
    params.set("secret", secret);
    params.set("app", "live");
    params.set("stream", "demo");
    std::unordered_map<std::string, std::string> headers;
    Poco::JSON::Object extra;
    handler(request, response, headers, extra, params);
  }
};

class RouteFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new RouteHandler;
  }
};

std::string httpGet(std::uint16_t port, const std::string& path) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(15, 0));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::string body;
  Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
  return body;
}

std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return 0;
  const auto colon = text.find(':', at + prefix.size());
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
}

template <class F> F entry(void* handle, const char* name) {
  void* address = ::dlsym(handle, name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<F>(address);
}

TEST(DocumentedSurfaceHost, LoadsStartsServesAndUnloadsThePlugin) {
  e2e::TempDir dir;
  e2e::ChildProcess emulator("sms-emulator", {SMS_EMULATOR_BIN, "--port", "0", "--preload", "live/demo"}, dir.path());
  ASSERT_TRUE(emulator.waitForOutput("sms-emulator listening on", std::chrono::seconds(15))) << emulator.errTail();
  const std::uint16_t smsPort = portAfter(emulator.out(), "sms-emulator listening on");
  ASSERT_NE(smsPort, 0) << emulator.out();

  kvx::configInstance().setString("sms_rpc.secret", secret);
  void* handle = ::dlopen(KAVIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << "a host with the documented SDK cannot load the plugin: " << ::dlerror();
  // The plugin is bound to this program's stand-in, not to our own SDK.
  EXPECT_EQ(::dlopen(KAVIX_SDK_COMMON_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "our own SDK got loaded";
  EXPECT_EQ(kvx::configInstance().getInt("sms_rpc.port"), 9527); // the plugin's load-time default, here

  auto guid = entry<const char* (*)()>(handle, "PluginGuid");
  auto name = entry<const char* (*)()>(handle, "PluginName");
  auto type = entry<int (*)()>(handle, "PluginType");
  auto load = entry<void (*)()>(handle, "PluginLoad");
  auto unload = entry<void (*)()>(handle, "PluginUnLoad");
  ASSERT_TRUE(guid && name && type && load && unload);
  EXPECT_STREQ(guid(), "{5B27C0A3-91E6-4F08-B2D4-3A6E81F7C095}");
  EXPECT_STREQ(name(), "KavixPluginSms");
  EXPECT_EQ(type(), 1);
  load();
  auto factory = standin::factory(guid());
  ASSERT_TRUE(factory);
  {
    std::shared_ptr<kvx::PluginBase> plugin = factory();
    ASSERT_TRUE(plugin);
    plugin_test::Inbox inbox;
    plugin->setMessageCallback(inbox.callback());
    auto mqtt = std::make_shared<MemoryMqtt>();
    plugin->start(std::make_shared<kvx::WebApiBasic>(), mqtt, "127.0.0.1", smsPort);
    {
      std::lock_guard<std::mutex> lock(mqtt->mutex);
      EXPECT_EQ(mqtt->topics.size(), 12u);
    }

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    Poco::Net::HTTPServer server(new RouteFactory, socket, params);
    server.start();
    EXPECT_EQ(httpGet(socket.address().port(), "/index/api/sms/isOnline"),
              R"({"code":0,"msg":"success","online":true})");
    server.stopAll(true);

    plugin->pushMessage(R"({"interface":"isOnline","app":"live","stream":"demo"})");
    ASSERT_TRUE(inbox.waitCount(1));
    EXPECT_EQ(inbox.all().at(0), R"({"code":0,"msg":"success","online":true})");

    plugin->stop();
    standin::clearRoutes();
  }
  factory = nullptr;
  unload();
  EXPECT_FALSE(standin::factory("{5B27C0A3-91E6-4F08-B2D4-3A6E81F7C095}"));
  EXPECT_EQ(::dlclose(handle), 0);
}

} // namespace
