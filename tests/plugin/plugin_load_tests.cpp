// The plugin loaded the way a host loads it: dlopen of the built library,
// entry points by name, the factory from the registry, then one request by
// each route to a real peer and back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "KavixPlugins.h"
#include "plugin_test_support.h"
#include "rpc_server/rpc_server.h"
#include "service_names.h"
#include "test_support.h"

using namespace plugin_test;
using sms_test::wait_until;

namespace {

struct Library {
  void* handle = nullptr;
  using Text = const char* (*)();
  using Void = void (*)();
  using Int = int (*)();
  template <class F> F entry(const char* name) const {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }
};

const std::string guidText = "{5B27C0A3-91E6-4F08-B2D4-3A6E81F7C095}";

TEST(PluginLoad, HostLifecycleThroughTheBuiltLibrary) {
  auto& config = kvx::configInstance();
  // values from before the load are replaced by the defaults
  config.setInt("sms_rpc.port", 1234);
  config.setString("sms_rpc.address", "10.9.8.7");
  ASSERT_FALSE(kvx::findPlugin(guidText));

  Library lib;
  lib.handle = dlopen(KAVIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(config.getInt("sms_rpc.port"), 9527);
  EXPECT_EQ(config.getString("sms_rpc.port"), "9527");
  EXPECT_EQ(config.getString("sms_rpc.address"), "127.0.0.1");
  EXPECT_FALSE(config.has("sms_rpc.secret")); // never written by the plugin

  auto guid = lib.entry<Library::Text>("PluginGuid");
  auto name = lib.entry<Library::Text>("PluginName");
  auto type = lib.entry<Library::Int>("PluginType");
  auto load = lib.entry<Library::Void>("PluginLoad");
  auto unload = lib.entry<Library::Void>("PluginUnLoad");
  ASSERT_TRUE(guid && name && type && load && unload);
  EXPECT_EQ(std::string(guid()), guidText);
  EXPECT_EQ(std::strlen(guid()), 38u);
  EXPECT_EQ(guid(), guid()); // the same pointer every time
  EXPECT_EQ(std::string(name()), "KavixPluginSms");
  EXPECT_EQ(type(), 1);
  EXPECT_EQ(dlsym(lib.handle, "createPlugin"), nullptr); // internal names stay inside

  EXPECT_FALSE(kvx::findPlugin(guidText)); // loading alone registers nothing
  load();
  kvx::PluginFactory factory = kvx::findPlugin(guidText);
  ASSERT_TRUE(factory);

  {
    std::shared_ptr<kvx::PluginBase> first = factory();
    std::shared_ptr<kvx::PluginBase> second = factory();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(first->getPort(), 0); // not started

    sms_rpc::rpc_server peer;
    peer.register_names(sms_test::service_names());
    peer.set_handler([](const sms_rpc::incoming_call& c) {
      return sms_rpc::answer::value(R"({"data":{"method":")" + c.method + R"("},"seq":0})");
    });
    config.setString("sms_rpc.secret", "load-test-secret");
    auto api = std::make_shared<kvx::WebApiBasic>();
    auto mqtt = std::make_shared<MemoryMqtt>();
    std::mutex m;
    std::vector<std::string> inbox;
    first->setMessageCallback([&](std::string s) {
      std::lock_guard<std::mutex> lock(m);
      inbox.push_back(std::move(s));
    });
    first->start(api, mqtt, "127.0.0.1", peer.port());
    EXPECT_EQ(first->getAddress(), "127.0.0.1");
    EXPECT_EQ(first->getPort(), peer.port());

    {
      HostHttp http(*api);
      auto [status, body] = http.get("/index/api/sms/isOnline?secret=load-test-secret&app=a&stream=b");
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, R"({"method":"isOnline"})");
    }
    ASSERT_TRUE(mqtt->deliver("/kxsms/getConfig", R"({"key":"k"})", "reply/1"));
    ASSERT_EQ(mqtt->published().size(), 1u);
    EXPECT_EQ(mqtt->published()[0].payload, R"({"method":"getConfig"})");
    first->pushMessage(R"({"interface":"closeStream","app":"a","stream":"b"})");
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(m);
      return !inbox.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(inbox.at(0), R"({"method":"closeStream"})");
    }
    auto calls = peer.snapshot().count([](const sms_rpc::received_frame& f) { return f.is_call(); });
    EXPECT_EQ(calls, 3u);

    // the host's shutdown order: withdraw routes, stop, let go of the objects
    api->clear();
    first->stop();
    first.reset();
    second.reset();
    config.remove("sms_rpc.secret");
  }

  unload();
  EXPECT_FALSE(kvx::findPlugin(guidText));
  factory = nullptr; // its code lives in the library
  EXPECT_EQ(dlclose(lib.handle), 0);
}

} // namespace
