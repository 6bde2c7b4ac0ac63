// The events.* settings as a configuration file gives them: the relay queue,
// the replay window and the webhooks, read once into the host's settings.
#include <Poco/AutoPtr.h>
#include <Poco/Util/JSONConfiguration.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "config/config_file.h"
#include "config/host_settings.h"
#include "config/read_settings.h"

namespace kavix_host {
namespace {

// The text takes the way of a real configuration file: written to a temporary directory, merged
// into a Poco configuration, then read as settings. The configuration is reference counted, so an
// AutoPtr holds it.
HostSettings settingsFrom(const std::string& json) {
  e2e::TempDir dir;
  dir.write("host.json", json);
  Poco::AutoPtr<Poco::Util::JSONConfiguration> config(new Poco::Util::JSONConfiguration);
  const auto warnings = mergeConfigFile(dir.file("host.json"), *config, PluginKeys{});
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  return readSettings(*config, PluginKeys{}, nullptr);
}

// Gives the refusal's text, or "accepted", which matches none of the expected messages. Other
// exceptions pass through and fail the test.
std::string refusal(const std::string& json) {
  try {
    settingsFrom(json);
  } catch (const InvalidSetting& e) {
    return e.what();
  }
  return "accepted";
}

TEST(EventSettings, DefaultsAndConfiguredValues) {
  const auto defaults = settingsFrom("{}");
  EXPECT_EQ(defaults.events.queueBytes, 64u * 1024 * 1024);
  EXPECT_EQ(defaults.events.replayBytes, 16u * 1024 * 1024);
  EXPECT_EQ(defaults.events.replayAge, std::chrono::seconds(300));
  EXPECT_TRUE(defaults.events.webhooks.empty());
  const auto s = settingsFrom(R"({"events":{"queue_bytes":1048576,"replay_bytes":65536,"replay_seconds":60,
    "webhooks":[{"url":"https://h.example/x","secret":"k","events":["stream_online"]}]}})");
  EXPECT_EQ(s.events.queueBytes, 1048576u);
  EXPECT_EQ(s.events.replayBytes, 65536u);
  EXPECT_EQ(s.events.replayAge, std::chrono::seconds(60));
  ASSERT_EQ(s.events.webhooks.size(), 1u);
  // No name was given, so it is made from host and port; the https scheme supplies 443.
  EXPECT_EQ(s.events.webhooks[0].name, "h.example:443");
  EXPECT_EQ(s.events.webhooks[0].events, std::vector<std::string>{"stream_online"});
}

TEST(EventSettings, WrongValuesAreNamedAndSecretsNeverShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"events":{"webhooks":{"url":"http://h/","secret":"SECRET"}}})",
       "configuration key events.webhooks must be an array, got an object"},
      {R"({"events":{"webhooks":"SECRET"}})", "configuration key events.webhooks must be an array, got a text"},
      {R"({"events":{"webhooks":[{"url":"http://h/"}]}})",
       "configuration key events.webhooks[0].secret: missing (receivers check the signature made with it)"},
      {R"({"events":{"webhooks":[{"url":"gopher://h/","secret":"SECRET"}]}})",
       "configuration key events.webhooks[0].url: must start with http:// or https://"},
      {R"({"events":{"replay_bytes":100}})",
       "configuration key events.replay_bytes must be between 65536 and 2147483647, got 100"},
      {R"({"events":{"replay_seconds":"soon"}})",
       "configuration key events.replay_seconds must be an integer, got 'soon'"},
  };
  // A wrong number setting is quoted in its message, as with 'soon', but a wrong webhooks value is
  // described by its type only, since it may hold a secret.
  for (const auto& [json, message] : cases) {
    const std::string got = refusal(json);
    // Only the beginning is compared. substr copes with a shorter text, so an accepted value fails
    // here without throwing.
    EXPECT_EQ(got.substr(0, message.size()), message) << json; // a type error adds the file's name
    EXPECT_EQ(got.find("SECRET"), std::string::npos);
  }
}

} // namespace
} // namespace kavix_host
