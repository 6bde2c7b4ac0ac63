// The host in process with fake plugins (fake_status_plugin.cpp): what
// /host/health, /host/ready, /metrics and the log say about their links.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>

#include "host_app.h"
#include "message_capture.h"
#include "probes.h"

namespace kavix_host {
namespace {

using e2e::httpGet;
using e2e::parseObject;

// Runs a HostApp inside the test process, loads fake plugins into it and checks what its HTTP
// endpoints and its captured log tell about their media links. A test calls start() first, which
// also fills port. After that setLink() can find the plugin's library and change the link it
// reports, and health() fetches and parses what the host makes of it. The log is written apart
// from the HTTP replies, so a test that counts lines waits for them and shuts the host down before
// it counts.
class HostWithFakePlugins : public ::testing::Test {
protected:
  // One test expects the host to log that no secret is set and to name this variable, so a value
  // inherited from the environment would change the log.
  void SetUp() override { ::unsetenv("FAKE_LINK_SECRET"); }

  void start(const std::vector<std::string>& plugins) {
    std::vector<std::string> args{"--http-port", "0", "--sms-address", "127.0.0.1", "--sms-port", "9"};
    for (const auto& plugin : plugins) {
      args.push_back("--plugin");
      args.push_back(plugin);
    }
    // The sink must be set before the start, or the lines logged while starting, such as the one
    // on the missing secret, would not be captured.
    app.setLogSink(capture);
    app.start(parseCommandLine(args));
    port = app.httpPort();
  }

  // Sets the fake's link as its own thread would report it, `reports` times.
  static void setLink(const char* plugin, bool up, const char* error = "", int reports = 1) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so this reaches the copy
    // the host uses and never loads a second one.
    void* handle = ::dlopen(plugin, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << plugin << " is not loaded";
    auto set = reinterpret_cast<bool (*)(bool, const char*, int)>(::dlsym(handle, "FakeSetLink"));
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set(up, error, reports));
    ::dlclose(handle);
  }

  Poco::JSON::Object::Ptr health(int expectedStatus) {
    const auto reply = httpGet(port, "/host/health");
    EXPECT_EQ(reply.status, expectedStatus) << reply.body;
    auto object = parseObject(reply.body);
    EXPECT_TRUE(object) << reply.body;
    // The failed parse is already recorded; an empty object stands in for the null pointer.
    return object ? object : Poco::JSON::Object::Ptr(new Poco::JSON::Object);
  }

  Poco::AutoPtr<CaptureChannel> capture{new CaptureChannel};
  HostApp app;
  std::uint16_t port = 0;
};

TEST_F(HostWithFakePlugins, HealthFollowsTheLinkAndEachChangeIsLoggedOnce) {
  start({FAKE_STATUS_PLUGIN});
  // Readiness does not depend on the link: it is 200 while health is still 503.
  EXPECT_EQ(httpGet(port, "/host/ready").status, 200);
  auto reply = health(503);
  EXPECT_EQ(reply->getValue<std::string>("msg"),
            "down: media link of FakeStatusPlugin (127.0.0.1:9, not connected yet)");
  EXPECT_EQ(reply->getArray("down")->getElement<std::string>(0), "FakeStatusPlugin");

  setLink(FAKE_STATUS_PLUGIN, true);
  reply = health(200);
  EXPECT_EQ(reply->getValue<std::string>("msg"), "ok");
  EXPECT_FALSE(reply->has("down"));
  auto entry = reply->getArray("plugins")->getObject(0);
  EXPECT_EQ(entry->getValue<std::string>("link"), "up");
  EXPECT_EQ(entry->getValue<std::string>("address"), "127.0.0.1:9");
  EXPECT_EQ(entry->getValue<std::string>("since"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(reply->getValue<std::string>("mqtt"), "off");

  // a link that keeps failing reports every attempt: one line for all of them
  setLink(FAKE_STATUS_PLUGIN, false, "Connection refused", 30);
  reply = health(503);
  EXPECT_EQ(reply->getArray("plugins")->getObject(0)->getValue<int>("reconnections"), 1);
  setLink(FAKE_STATUS_PLUGIN, true, "", 5);
  health(200);
  // The 36 reports hold three changes: up once, down 30 times, up five times.
  ASSERT_TRUE(capture->waitFor("media link of FakeStatusPlugin", 3));
  app.shutdown(); // ends the log thread after what it holds
  const auto lines = capture->matching("media link of FakeStatusPlugin");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].getPriority(), Poco::Message::PRIO_INFORMATION);
  EXPECT_NE(lines[0].getText().find("media link of FakeStatusPlugin up: 127.0.0.1:9"), std::string::npos);
  EXPECT_EQ(lines[1].getPriority(), Poco::Message::PRIO_WARNING);
  EXPECT_NE(lines[1].getText().find("media link of FakeStatusPlugin down: 127.0.0.1:9 (Connection refused)"),
            std::string::npos);
  EXPECT_EQ(lines[2].getPriority(), Poco::Message::PRIO_INFORMATION);
  // and the host was told at start that no secret is set
  EXPECT_EQ(capture->matching("no API secret configured").size(), 1u);
  EXPECT_NE(capture->matching("no API secret configured")[0].getText().find("FAKE_LINK_SECRET"), std::string::npos);
}

TEST_F(HostWithFakePlugins, APluginWithoutTheInterfaceIsUnknownAndDoesNotMakeTheHostUnhealthy) {
  start({FAKE_PLAIN_PLUGIN, FAKE_STATUS_PLUGIN});
  setLink(FAKE_STATUS_PLUGIN, true);
  // The unknown link of the plain plugin is listed but does not count against the host.
  auto reply = health(200);
  auto plugins = reply->getArray("plugins");
  ASSERT_EQ(plugins->size(), 2u);
  EXPECT_EQ(plugins->getObject(0)->getValue<std::string>("name"), "FakePlainPlugin");
  EXPECT_EQ(plugins->getObject(0)->getValue<std::string>("link"), "unknown");
  EXPECT_FALSE(plugins->getObject(0)->has("address"));
  EXPECT_EQ(plugins->getObject(1)->getValue<std::string>("link"), "up");

  setLink(FAKE_STATUS_PLUGIN, false, "End of file");
  reply = health(503);
  ASSERT_EQ(reply->getArray("down")->size(), 1u);
  EXPECT_EQ(reply->getArray("down")->getElement<std::string>(0), "FakeStatusPlugin");
}

TEST_F(HostWithFakePlugins, MetricsCarryTheBuildAndTheUptime) {
  start({FAKE_PLAIN_PLUGIN});
  const auto reply = httpGet(port, "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The commit differs from build to build, so the match ends at the opening quote of its value.
  EXPECT_NE(reply.body.find("# TYPE kavix_build_info gauge\nkavix_build_info{commit=\""), std::string::npos)
      << reply.body;
  // The leading newline ties the match to a sample line; a # HELP or # TYPE line also holds the
  // name, but not at its start.
  EXPECT_NE(reply.body.find("\nkavix_host_uptime_seconds "), std::string::npos);
  EXPECT_NE(reply.body.find("\nkavix_host_start_time_seconds "), std::string::npos);
  EXPECT_EQ(reply.body.find("kavix_mqtt_connected"), std::string::npos) << "no broker configured";
}

} // namespace
} // namespace kavix_host
