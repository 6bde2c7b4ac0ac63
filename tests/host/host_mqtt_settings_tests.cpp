// kavix-host's MQTT settings: broker URI lists, topic prefixes, share
// groups, credentials and TLS files, as the configuration gives them.
#include <Poco/AutoPtr.h>
#include <Poco/Util/JSONConfiguration.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "config/host_settings.h"
#include "mqtt/mqtt_settings.h"

namespace kavix_host {
namespace {

// Checks how the mqtt part of a configuration becomes settings or a refusal. The parsers and
// validators are called directly with text, while readMqttSettings gets a configuration that
// configFrom builds by writing host.json into the test's TempDir and merging it. Where a refusal
// is expected, startupError runs the call and hands back the message, so that a test can search it
// for the key or value at fault. Files named in the JSON are written before the settings are read,
// because a path that does not exist is refused.
Poco::AutoPtr<Poco::Util::JSONConfiguration> configFrom(const e2e::TempDir& dir, const std::string& json) {
  dir.write("host.json", json);
  Poco::AutoPtr<Poco::Util::JSONConfiguration> config(new Poco::Util::JSONConfiguration);
  mergeConfigFile(dir.file("host.json"), *config, PluginKeys{});
  return config;
}

// Keeps order and duplicates, so a comparison also checks the order of the brokers.
std::vector<std::string> texts(const std::vector<BrokerUri>& brokers) {
  std::vector<std::string> out;
  for (const auto& broker : brokers) out.push_back(broker.text);
  return out;
}

// An empty result means that nothing was thrown. Searching it for a name then finds nothing, so a
// missing refusal fails the test too. Exceptions of other types pass through and fail the test.
std::string startupError(const std::function<void()>& f) {
  try {
    f();
  } catch (const StartupError& e) {
    return e.what();
  }
  return "";
}

TEST(HostMqttSettings, BrokerUrisNeedASchemeAHostAndAGoodPort) {
  // The port may be left out but not left empty, and 65536 is one more than 16 bits hold. A path
  // goes only with ws and wss. An IPv6 address needs its brackets, since in "::1:1883" the port's
  // colon looks like the address's own.
  const std::pair<const char*, bool> cases[] = {
      {"tcp://127.0.0.1:1883", true},
      {"mqtt://broker.example:1883", true},
      {"ssl://127.0.0.1:8883", true},
      {"mqtts://[::1]:8883", true},
      {"ws://127.0.0.1:8080/mqtt", true},
      {"wss://broker.example/mqtt", true},
      {"tcp://127.0.0.1", true},
      {"127.0.0.1:1883", false},
      {"localhost", false},
      {"http://127.0.0.1:1883", false},
      {"tcp://", false},
      {"tcp://:1883", false},
      {"tcp://127.0.0.1:", false},
      {"tcp://127.0.0.1:0", false},
      {"tcp://127.0.0.1:65536", false},
      {"tcp://127.0.0.1:18a3", false},
      {"tcp://127.0.0.1:1883/path", false},
      {"tcp://user:pw@127.0.0.1:1883", false},
      {"tcp://127.0.0.1 :1883", false},
      {"tcp://[::1:1883", false},
      {"tcp://::1:1883", false},
      {"", false},
  };
  for (const auto& [uri, valid] : cases) {
    EXPECT_EQ(validBrokerUri(uri), valid) << uri;
  }
}

TEST(HostMqttSettings, AUriListComesAsTextWithCommasOrAsAJsonArray) {
  using List = std::vector<std::string>;
  EXPECT_EQ(texts(parseBrokerUris("tcp://127.0.0.1:1883")), List{"tcp://127.0.0.1:1883"});
  // Blanks around an entry are dropped. The extra parentheses keep the macro from splitting its
  // arguments at the comma inside the braces.
  EXPECT_EQ(texts(parseBrokerUris(" tcp://a:1 , tcp://b:2 ")), (List{"tcp://a:1", "tcp://b:2"}));
  EXPECT_EQ(texts(parseBrokerUris(R"(["tcp://a:1","ssl://b:2"])")), (List{"tcp://a:1", "ssl://b:2"}));
  // One bad entry refuses the whole list, and the message quotes that entry alone.
  EXPECT_NE(startupError([] { parseBrokerUris("tcp://a:1,127.0.0.1:1883"); }).find("got '127.0.0.1:1883'"),
            std::string::npos);
  // The trailing comma leaves an empty second entry, which is refused rather than skipped.
  EXPECT_NE(startupError([] { parseBrokerUris("tcp://a:1,"); }), "");
  EXPECT_NE(startupError([] { parseBrokerUris("[]"); }), "");
  EXPECT_NE(startupError([] { parseBrokerUris(R"(["tcp://a:1",7])"); }).find("must be a text"), std::string::npos);
  EXPECT_NE(startupError([] { parseBrokerUris("[\"tcp://a:1\""); }), "");

  // from a configuration file the array arrives as its JSON text
  e2e::TempDir dir;
  auto config = configFrom(dir, R"({"mqtt":{"uri":["tcp://127.0.0.1:1","tcp://127.0.0.1:2"]}})");
  EXPECT_EQ(texts(readMqttSettings(*config, nullptr).brokers), (List{"tcp://127.0.0.1:1", "tcp://127.0.0.1:2"}));
}

TEST(HostMqttSettings, TopicPrefixesAndGroupNamesMustMakeSaneTopics) {
  for (const char* good : {"", "site", "site/a", "/site/a", "node-7.b", "ünïcode/x"}) {
    EXPECT_TRUE(validTopicPrefix(good)) << good;
  }
  // Plugin topics begin with a slash, so "site/" before "/t/op" would give "site//t/op", with an
  // empty level. "+" and "#" are MQTT wildcards, and topics starting with "$" are kept for the
  // broker.
  for (const char* bad : {"site/", "/", "//a", "a//b", "a/+", "a/#", "$SYS", "a b", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(validTopicPrefix(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "a", a good prefix.
  EXPECT_FALSE(validTopicPrefix(std::string("a\0b", 3)));
  // The byte 0xff never occurs in UTF-8, which MQTT requires of topic names.
  EXPECT_FALSE(validTopicPrefix("bad\xff"));
  EXPECT_FALSE(validTopicPrefix(std::string(300, 'a')));
  for (const char* good : {"g", "group_1", "a-b.c"}) EXPECT_TRUE(validTopicLevelName(good)) << good;
  // Stricter than a prefix: a level name may be neither empty nor non-ASCII, though "ünïcode/x"
  // passes above.
  for (const char* bad : {"", "a/b", "a+", "#", "a b", "ä"}) EXPECT_FALSE(validTopicLevelName(bad)) << bad;
  EXPECT_FALSE(validTopicLevelName(std::string(129, 'a')));
}

TEST(HostMqttSettings, RefusalsNameTheKey) {
  e2e::TempDir dir;
  dir.write("ca.pem", "not checked here");
  const std::string ca = dir.file("ca.pem");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mqtt":{"uri":"127.0.0.1:1883"}})", "mqtt.uri"},
      {R"({"mqtt":{"uri":"tcp://a:1","topic_prefix":"a/#"}})", "mqtt.topic_prefix"},
      {R"({"mqtt":{"uri":"tcp://a:1","share_group":"a/b"}})", "mqtt.share_group"},
      {R"({"mqtt":{"uri":"tcp://a:1","client_id":"has space"}})", "mqtt.client_id"},
      {R"({"mqtt":{"uri":"tcp://a:1","max_inflight":0}})", "mqtt.max_inflight"},
      {R"({"mqtt":{"uri":"tcp://a:1","max_inflight":"many"}})", "mqtt.max_inflight"},
      {R"({"mqtt":{"uri":"tcp://a:1","password_file":"/nonexistent/pw"}})", "mqtt.password_file"},
      {R"({"mqtt":{"uri":"ssl://a:1","ca_file":"/nonexistent/ca.pem"}})", "mqtt.ca_file"},
      {R"({"mqtt":{"uri":"ssl://a:1","cert_file":")" + ca + R"("}})", "mqtt.cert_file and mqtt.key_file"},
      {R"({"mqtt":{"uri":"tcp://a:1","ca_file":")" + ca + R"("}})", "ssl://"},
  };
  for (const auto& [json, named] : cases) {
    SCOPED_TRACE(json);
    // a value of the wrong type is refused as the file is read, the rest as the options are
    const std::string error = startupError([&] { readMqttSettings(*configFrom(dir, json), nullptr); });
    EXPECT_NE(error.find(named), std::string::npos) << error;
  }
}

TEST(HostMqttSettings, ThePasswordComesFromTheEnvironmentOrAFileAndIsNeverInARefusal) {
  e2e::TempDir dir;
  // The line ending must not become part of the password.
  dir.write("pw", "from-file\r\n");
  auto config =
      configFrom(dir, R"({"mqtt":{"uri":"tcp://a:1","username":"u","password_file":")" + dir.file("pw") + R"("}})");
  EXPECT_EQ(readMqttSettings(*config, nullptr).password, "from-file");
  // An empty environment value counts as unset, so the file still decides; a non-empty one wins
  // over the file.
  EXPECT_EQ(readMqttSettings(*config, "").password, "from-file");
  EXPECT_EQ(readMqttSettings(*config, "from-env").password, "from-env");
  EXPECT_EQ(readMqttSettings(*config, nullptr).username, "u");

  // a refusal after the password was read does not carry it
  auto bad =
      configFrom(dir, R"({"mqtt":{"uri":"tcp://a:1","password_file":")" + dir.file("pw") + R"(","max_inflight":-1}})");
  const std::string error = startupError([&] { readMqttSettings(*bad, "env-secret-1"); });
  // Without this check an empty error would let the two searches below pass with nothing refused.
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find("env-secret-1"), std::string::npos);
  EXPECT_EQ(error.find("from-file"), std::string::npos);
}

TEST(HostMqttSettings, TlsFilesAreTakenWithAnSslUri) {
  e2e::TempDir dir;
  // The content "x" is no PEM, yet the settings are accepted: reading them does not parse these
  // files.
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) dir.write(name, "x");
  // One TLS broker in a mixed list is enough for the files to be accepted and for tls() to hold,
  // even though the first entry is plain tcp.
  auto config = configFrom(dir, R"({"mqtt":{"uri":"tcp://a:1,mqtts://b:8883","ca_file":")" + dir.file("ca.pem") +
                                    R"(","cert_file":")" + dir.file("cert.pem") + R"(","key_file":")" +
                                    dir.file("key.pem") + R"("}})");
  const auto o = readMqttSettings(*config, nullptr);
  EXPECT_TRUE(o.tls());
  EXPECT_EQ(o.caFile, dir.file("ca.pem"));
  EXPECT_EQ(o.certFile, dir.file("cert.pem"));
  EXPECT_EQ(o.keyFile, dir.file("key.pem"));
  // The JSON sets neither max_inflight nor topic_prefix, so these two are the defaults.
  EXPECT_EQ(o.maxInflight, 1000u);
  EXPECT_TRUE(o.topicPrefix.empty());
}

} // namespace
} // namespace kavix_host
