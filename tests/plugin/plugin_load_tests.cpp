// The plugin loaded the way a host loads it: dlopen of the built library,
// entry points by name, the factory from the registry, then one request by
// each route to a real peer and back. Each test loads the library afresh and
// unloads it at the end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "KavixPluginAbi.h"
#include "KavixPlugins.h"
#include "host_http.h"
#include "inbox.h"
#include "memory_mqtt.h"
#include "rpc_server/rpc_server.h"
#include "service_names.h"
#include "test_support.h"

using namespace plugin_test;

namespace {

const std::string guidText = "{5B27C0A3-91E6-4F08-B2D4-3A6E81F7C095}";

class LoadedPlugin : public ::testing::Test {
protected:
  using Text = const char* (*)();
  using Void = void (*)();
  using Int = int (*)();

  void SetUp() override {
    // A library left loaded by an earlier test would skip the load-time work.
    ASSERT_EQ(dlopen(KAVIX_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    ASSERT_FALSE(kvx::findPlugin(guidText));
    // values from before the load, which the defaults replace
    config().setInt("sms_rpc.port", 1234);
    config().setString("sms_rpc.address", "10.9.8.7");
    handle = dlopen(KAVIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    guid = entry<Text>("PluginGuid");
    name = entry<Text>("PluginName");
    type = entry<Int>("PluginType");
    load = entry<Void>("PluginLoad");
    unload = entry<Void>("PluginUnLoad");
    ASSERT_TRUE(guid && name && type && load && unload);
  }

  void TearDown() override {
    if (!handle) return;
    if (unload) unload();
    EXPECT_FALSE(kvx::findPlugin(guidText));
    EXPECT_EQ(dlclose(handle), 0);
    EXPECT_EQ(dlopen(KAVIX_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  }

  static Poco::Util::JSONConfiguration& config() { return kvx::configInstance(); }

  template <class F> F entry(const char* symbol) const {
    void* address = dlsym(handle, symbol);
    EXPECT_NE(address, nullptr) << symbol;
    return reinterpret_cast<F>(address);
  }

  // The registered factory; it must be gone before the library is unloaded,
  // since its code lives there.
  kvx::PluginFactory registeredFactory() {
    load();
    return kvx::findPlugin(guidText);
  }

  void* handle = nullptr;
  Text guid = nullptr, name = nullptr;
  Int type = nullptr;
  Void load = nullptr, unload = nullptr;
};

TEST_F(LoadedPlugin, LoadingWritesTheDefaultsOverEarlierValues) {
  EXPECT_EQ(config().getInt("sms_rpc.port"), 9527);
  EXPECT_EQ(config().getString("sms_rpc.port"), "9527");
  EXPECT_EQ(config().getString("sms_rpc.address"), "127.0.0.1");
  EXPECT_FALSE(config().has("sms_rpc.secret")); // never written by the plugin
}

TEST_F(LoadedPlugin, EntryPointsReportTheIdentity) {
  EXPECT_EQ(std::string(guid()), guidText);
  EXPECT_EQ(std::strlen(guid()), 38u);
  EXPECT_EQ(guid(), guid()); // the same pointer every time
  EXPECT_EQ(std::string(name()), "KavixPluginSms");
  EXPECT_EQ(type(), 1);
  EXPECT_EQ(dlsym(handle, "createPlugin"), nullptr); // internal names stay inside
}

TEST_F(LoadedPlugin, LoadRegistersTheFactoryAndUnloadRemovesIt) {
  EXPECT_FALSE(kvx::findPlugin(guidText)); // loading the library alone registers nothing
  load();
  EXPECT_TRUE(kvx::findPlugin(guidText));
  unload();
  EXPECT_FALSE(kvx::findPlugin(guidText));
}

TEST_F(LoadedPlugin, EachObjectOfTheFactoryIsNewAndNotStarted) {
  kvx::PluginFactory factory = registeredFactory();
  ASSERT_TRUE(factory);
  std::shared_ptr<kvx::PluginBase> first = factory();
  std::shared_ptr<kvx::PluginBase> second = factory();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->getPort(), 0);
  EXPECT_EQ(first->getAddress(), "");
  first.reset();
  second.reset();
  factory = nullptr;
}

// The optional extras, found the way a host finds them: by name, as plain C
// functions; the plugin is no kvx type beyond PluginBase.
TEST_F(LoadedPlugin, TheExtrasAreFoundByNameAndAnswerForTheirOwnObjectsOnly) {
  auto extrasFn = entry<KvxPluginExtrasFunction>(KVX_PLUGIN_EXTRAS_SYMBOL);
  ASSERT_TRUE(extrasFn);
  EXPECT_EQ(extrasFn(0), nullptr); // no version 0
  const KvxPluginExtras* extras = extrasFn(KVX_PLUGIN_EXTRAS_VERSION);
  ASSERT_NE(extras, nullptr);
  EXPECT_EQ(extras->version, KVX_PLUGIN_EXTRAS_VERSION);
  EXPECT_EQ(extras->size, sizeof(KvxPluginExtras));
  kvx::PluginFactory factory = registeredFactory();
  ASSERT_TRUE(factory);
  std::shared_ptr<kvx::PluginBase> plugin = factory();

  // snprintf-like: the length always, the text cut to the room given
  char small[8];
  const std::int64_t length = extras->linkStatus(plugin.get(), small, sizeof small);
  ASSERT_GT(length, 8);
  EXPECT_EQ(std::strlen(small), 7u);
  std::string status(static_cast<std::size_t>(length) + 1, '\0');
  ASSERT_EQ(extras->linkStatus(plugin.get(), status.data(), status.size()), length);
  status.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(status, R"({"address":"","last_error":"","pending_calls":0,"port":0,"reconnections":0,)"
                    R"("since_unix_ms":0,"started":false,"up":false})");

  int foreign = 0;
  EXPECT_EQ(extras->linkStatus(&foreign, small, sizeof small), KVX_PLUGIN_NOT_MINE);
  EXPECT_EQ(extras->tryPushMessage(&foreign, "{}", 2), KVX_PLUGIN_NOT_MINE);
  EXPECT_EQ(extras->setLinkCallback(&foreign, nullptr, nullptr), KVX_PLUGIN_NOT_MINE);

  Inbox inbox;
  plugin->setMessageCallback(inbox.callback());
  const std::string message = R"({"interface":"getConfig"})";
  EXPECT_EQ(extras->tryPushMessage(plugin.get(), message.data(), message.size()), 1);
  ASSERT_TRUE(inbox.waitCount(1));
  EXPECT_EQ(inbox.all().at(0), R"({"code":-1,"msg":"Null pointer"})"); // no client before start

  const std::int64_t metricsLength = extras->metricsText(nullptr, 0);
  std::string metrics(static_cast<std::size_t>(metricsLength) + 1, '\0');
  metrics.resize(static_cast<std::size_t>(extras->metricsText(metrics.data(), metrics.size())));
  EXPECT_NE(metrics.find("# TYPE kavix_rpc_calls_total counter\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nkavix_media_link_up{plugin=\"sms\"} 0\n"), std::string::npos);

  void* object = plugin.get();
  plugin.reset();
  EXPECT_EQ(extras->linkStatus(object, small, sizeof small), KVX_PLUGIN_NOT_MINE); // gone with the object
  factory = nullptr;
}

TEST_F(LoadedPlugin, OneRequestByEachRouteToAPeerAndBack) {
  kvx::PluginFactory factory = registeredFactory();
  ASSERT_TRUE(factory);
  std::shared_ptr<kvx::PluginBase> plugin = factory();
  ASSERT_TRUE(plugin);

  sms_rpc::rpc_server peer;
  peer.register_names(sms_test::service_names());
  peer.set_handler([](const sms_rpc::incoming_call& c) {
    return sms_rpc::answer::value(R"({"data":{"method":")" + c.method + R"("},"seq":0})");
  });
  config().setString("sms_rpc.secret", "load-test-secret");
  auto api = std::make_shared<kvx::WebApiBasic>();
  auto mqtt = std::make_shared<MemoryMqtt>();
  Inbox inbox;
  plugin->setMessageCallback(inbox.callback());
  plugin->start(api, mqtt, "127.0.0.1", peer.port());
  EXPECT_EQ(plugin->getAddress(), "127.0.0.1");
  EXPECT_EQ(plugin->getPort(), peer.port());

  {
    HostHttp http(*api);
    auto [status, body] = http.get("/index/api/sms/isOnline?secret=load-test-secret&app=a&stream=b");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, R"({"method":"isOnline"})");
  }
  ASSERT_TRUE(mqtt->deliver("/kxsms/getConfig", R"({"key":"k"})", "reply/1"));
  ASSERT_EQ(mqtt->published().size(), 1u);
  EXPECT_EQ(mqtt->published()[0].payload, R"({"method":"getConfig"})");
  plugin->pushMessage(R"({"interface":"closeStream","app":"a","stream":"b"})");
  ASSERT_TRUE(inbox.waitCount(1));
  EXPECT_EQ(inbox.all().at(0), R"({"method":"closeStream"})");
  auto calls = peer.snapshot().count([](const sms_rpc::received_frame& f) { return f.is_call(); });
  EXPECT_EQ(calls, 3u);

  // the host's shutdown order: withdraw routes, stop, let go of the object
  api->clear();
  plugin->stop();
  plugin.reset();
  factory = nullptr;
  config().remove("sms_rpc.secret");
}

} // namespace
