// kavix-host's pure parts: request parameters, command line and
// configuration, topic filters and the plugin message hub.
#include <atomic>
#include <cctype>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>
#include <Poco/Util/JSONConfiguration.h>

#include "config/command_line.h"
#include "config/config_file.h"
#include "config/host_settings.h"
#include "config/read_settings.h"
#include "events/event_hub.h"
#include "host_log.h"
#include "http/request_params.h"
#include "message_capture.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_settings.h"
#include "plugins/host_status.h"
#include "reply_code.h"
#include "test_support.h"

namespace kavix_host {
namespace {

// Tests the host's parts one by one, without a real plugin, broker or HTTP server. The settings
// tests follow a value on its way: a plugin's defaults yield PluginKeys, mergeConfigFile() lays a
// file over them, applyOverrides() adds flags and environment, and readSettings() checks the
// result. The hub, log and link tests use real threads and wait for conditions with a time limit.
// The LinkLog tests that read captured lines first put their own channel on the shared Poco
// logger. text() prints an object on one line with its keys in alphabetical order, which the
// expected strings rely on.
std::string text(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out, 0, -1);
  return out.str();
}

// The keys the SMS plugin writes when it loads, as the host learns them.
const PluginKeys smsKeys = PluginKeys::from({{"sms_rpc.port", "9527"}, {"sms_rpc.address", "127.0.0.1"}});

TEST(RequestParams, UrlEncodedPairsAreDecoded) {
  struct Case {
    const char* input;
    const char* params;
  };
  // A repeated name keeps its last value, a name without "=" gets an empty one, and pairs that are
  // empty or have no name are skipped. Pairs are split before they are decoded, so an escaped
  // separator is data: "k%3D=v%3D1" gives the name "k=" and the value "v=1".
  const Case cases[] = {
      {"", "{}"},
      {"a=1&b=two", R"({"a":"1","b":"two"})"},
      {"name=a+b%20c%26d", R"({"name":"a b c&d"})"},
      {"a=1&a=2", R"({"a":"2"})"},
      {"flag&=x&&b=", R"({"b":"","flag":""})"},
      {"k%3D=v%3D1", R"({"k=":"v=1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Poco::JSON::Object params;
    addUrlEncoded(c.input, params);
    EXPECT_EQ(text(params), c.params);
  }
  Poco::JSON::Object params;
  // An escape with digits that are not hexadecimal and one cut short by the end of the text are
  // both refused, not passed on undecoded.
  EXPECT_THROW(addUrlEncoded("a=%zz", params), BadRequest);
  EXPECT_THROW(addUrlEncoded("a=%4", params), BadRequest);
}

TEST(RequestParams, JsonBodyMembersReplaceEarlierOnesAndKeepTheirTypes) {
  Poco::JSON::Object params;
  addUrlEncoded("app=live&stream=nope&secret=s", params);
  // Only stream is in both sources, so "nope" gives way to "demo" while app and secret stay. The
  // port remains a number: it prints as 5060 without quotes, unlike values from the URL, which are
  // texts.
  addJsonObject(R"({"stream":"demo","port":5060,"deep":{"x":[1,2]},"flag":true})", params);
  EXPECT_EQ(text(params), R"({"app":"live","deep":{"x":[1,2]},"flag":true,"port":5060,"secret":"s","stream":"demo"})");
  addJsonObject("  \n", params); // a blank body adds nothing
  EXPECT_EQ(params.size(), 6u);
}

TEST(RequestParams, JsonBodiesThatAreNoObjectAreRefused) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Only the array gets the message about needing an object. A bare number, text or null counts as
  // malformed, just like JSON that is cut off.
  const Case cases[] = {
      {"{\"a\":", "malformed JSON body"}, {"nope", "malformed JSON body"},     {"[1,2]", "JSON body must be an object"},
      {"7", "malformed JSON body"},       {"\"text\"", "malformed JSON body"}, {"null", "malformed JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Poco::JSON::Object params;
    EXPECT_THROW_WHAT(addJsonObject(c.body, params), BadRequest, c.message);
  }
  // a failed parse leaves nothing behind for the next body
  Poco::JSON::Object params;
  addJsonObject(R"({"a":1})", params);
  EXPECT_EQ(text(params), R"({"a":1})");
}

TEST(RequestParams, ContentTypesAreRecognisedByMediaType) {
  // The comparison ignores case and parameters such as the charset. A missing type is none, kept
  // apart from other, which is a type that was given but is not one of the two known.
  EXPECT_EQ(bodyKindOf("application/json"), BodyKind::json);
  EXPECT_EQ(bodyKindOf("Application/JSON; charset=utf-8"), BodyKind::json);
  EXPECT_EQ(bodyKindOf("application/x-www-form-urlencoded"), BodyKind::form);
  EXPECT_EQ(bodyKindOf("text/plain"), BodyKind::other);
  EXPECT_EQ(bodyKindOf(""), BodyKind::none);
}

TEST(RequestParams, BodiesAreReadUpToTheLimitOnly) {
  std::string body;
  std::istringstream small("0123456789");
  // The limit itself is still allowed: 10 bytes pass a limit of 10, while 20000 bytes fail one of
  // 19999.
  EXPECT_TRUE(readBounded(small, 10, body));
  EXPECT_EQ(body, "0123456789");
  std::istringstream large(std::string(20000, 'x'));
  EXPECT_FALSE(readBounded(large, 19999, body));
  // The body still held the ten digits of the first call, so this shows that a refused read clears
  // it and leaves no partial data to the caller.
  EXPECT_TRUE(body.empty());
}

TEST(RequestParams, SecretComparison) {
  EXPECT_TRUE(constantTimeEquals("s3cret", "s3cret"));
  // The shorter text is tried on both sides, since a comparison that runs over the length of one
  // argument only would accept a prefix in one of the two orders.
  EXPECT_FALSE(constantTimeEquals("s3cret", "s3cre"));
  EXPECT_FALSE(constantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3cret", "S3cret"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  // The explicit length keeps the zero byte and what follows it. A comparison that ended at the
  // zero byte would take this three-byte text for "a".
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST(CommandLine, FlagsAndValues) {
  // Both spellings, "--flag value" and "--flag=value", are mixed here. A repeated --plugin adds to
  // the list in the order given.
  const CommandLine cmd = parseCommandLine({"--plugin", "a.so", "--plugin=b.so", "--config", "c.json", "--sms-address",
                                            "10.0.0.2", "--sms-port=9600", "--http-address", "0.0.0.0", "--http-port",
                                            "0", "--mqtt", "tcp://127.0.0.1:1883", "--log-level", "debug"});
  EXPECT_EQ(cmd.plugins, (std::vector<std::string>{"a.so", "b.so"}));
  // The values are optional texts, ports included; they become numbers only in readSettings().
  // value_or("") turns a flag that was not taken over into a failed comparison.
  EXPECT_EQ(cmd.configFile.value_or(""), "c.json");
  EXPECT_EQ(cmd.smsAddress.value_or(""), "10.0.0.2");
  EXPECT_EQ(cmd.smsPort.value_or(""), "9600");
  EXPECT_EQ(cmd.httpAddress.value_or(""), "0.0.0.0");
  EXPECT_EQ(cmd.httpPort.value_or(""), "0");
  EXPECT_EQ(cmd.mqttUri.value_or(""), "tcp://127.0.0.1:1883");
  EXPECT_EQ(cmd.logLevel.value_or(""), "debug");
  EXPECT_FALSE(cmd.help);
  EXPECT_TRUE(parseCommandLine({"--help"}).help);

  // In order: an unknown flag, two flags whose value is missing, a word that is no flag, and a
  // value for a flag that takes none.
  const std::vector<std::vector<std::string>> bad = {
      {"--secret", "x"}, {"--plugin"}, {"--http-port"}, {"plugin.so"}, {"--help=yes"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(parseCommandLine(args), StartupError);
  }
}

// Gives each test a new directory under /tmp and removes it afterwards, so files of the same name
// in different tests or parallel runs do not meet.
class ConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the name it made over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kvx-host-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Returns the full path, so that a call can stand inside a table or an argument list. A file of
  // the same name is replaced, which lets a loop write its next case under one name.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
    return path;
  }
  std::string dir;
};

TEST_F(ConfigFile, ValuesReplaceDefaultsWhateverTheirNesting) {
  Poco::Util::JSONConfiguration config;
  config.setInt("sms_rpc.port", 9527); // as a plugin writes it at load
  config.setString("sms_rpc.address", "127.0.0.1");
  // The file mixes nested objects with the dotted name "http.port"; both end up as the same kind
  // of key. A section in the file replaces only the members it names, so the address set above
  // outlives the sms_rpc object.
  mergeConfigFile(write("a.json",
                        R"({"sms_rpc":{"port":9600,"secret":"s"},"http.port":8100,)"
                        R"("log":{"level":"debug"},"mqtt":{"uri":"tcp://127.0.0.1:1"},"flag":true,"ratio":0.5})"),
                  config, smsKeys);
  EXPECT_EQ(config.getInt("sms_rpc.port"), 9600);
  EXPECT_EQ(config.getString("sms_rpc.address"), "127.0.0.1"); // untouched
  EXPECT_EQ(config.getString("sms_rpc.secret"), "s");
  EXPECT_EQ(config.getInt("http.port"), 8100);
  EXPECT_EQ(config.getString("log.level"), "debug");
  EXPECT_TRUE(config.getBool("flag"));
  EXPECT_DOUBLE_EQ(config.getDouble("ratio"), 0.5);
  // The merged values are also read through readSettings(), to show that the file's port, secret
  // and broker reach the structure the host works with.
  const HostSettings s = readSettings(config, smsKeys, nullptr);
  EXPECT_EQ(s.media.port, 9600);
  EXPECT_EQ(s.http.port, 8100);
  EXPECT_EQ(s.mqtt.uriList(), "tcp://127.0.0.1:1");
  EXPECT_EQ(s.secret, "s");
}

TEST_F(ConfigFile, UnreadableFilesAreStartupErrors) {
  Poco::Util::JSONConfiguration config;
  struct Case {
    std::string path;
    const char* says;
  };
  // An empty file is an error and not a file without settings. "[1]" parses, so it gets the
  // message about the object rather than the one about invalid JSON.
  const Case cases[] = {
      {dir + "/missing.json", "cannot open configuration file"},
      {write("broken.json", R"({"http":)"), "is not valid JSON"},
      {write("array.json", "[1]"), "must hold a JSON object"},
      {write("empty.json", ""), "is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Caught by hand because the message is compared too. ADD_FAILURE runs only when nothing was
    // thrown, and the loop then goes on with the next case.
    try {
      mergeConfigFile(c.path, config, smsKeys);
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, EnvironmentAndFlagsBeatTheFile) {
  Poco::Util::JSONConfiguration config;
  config.setString("sms_rpc.secret", "from-file");
  config.setString("sms_rpc.address", "127.0.0.1");
  config.setInt("sms_rpc.port", 9600);
  config.setInt("http.port", 8100);
  CommandLine cmd;
  cmd.smsPort = "9700";
  // Three sources meet here: the flag turns port 9600 into 9700, the environment's secret replaces
  // the file's, and http.port has no flag, so its 8100 must not be reset to the default.
  applyOverrides(cmd, smsKeys, "from-env", config);
  EXPECT_EQ(config.getString("sms_rpc.secret"), "from-env");
  const HostSettings s = readSettings(config, smsKeys, nullptr);
  EXPECT_EQ(s.media.port, 9700);
  EXPECT_EQ(s.http.port, 8100);
  EXPECT_EQ(s.secret, "from-env");
  // an empty variable is no secret
  applyOverrides(CommandLine{}, smsKeys, "", config);
  EXPECT_EQ(config.getString("sms_rpc.secret"), "from-env");
}

TEST(PluginKeys, LearntFromTheDefaultsAPluginWritesAtLoad) {
  EXPECT_EQ(smsKeys.address, "sms_rpc.address");
  EXPECT_EQ(smsKeys.port, "sms_rpc.port");
  // No secret was among the pairs smsKeys was made from. Its key is formed from the section that
  // holds both the address and the port.
  EXPECT_EQ(smsKeys.secret, "sms_rpc.secret");
  EXPECT_EQ(smsKeys.secretVariable, "SMS_RPC_SECRET");
  // an address without a port beside it names no media service
  EXPECT_TRUE(PluginKeys::from({{"a.address", "x"}, {"b.port", "1"}}).address.empty());
  Poco::Util::JSONConfiguration config;
  // The lambda takes the place of loading a library: what it writes to config counts as the
  // plugin's defaults. The port is written twice but gives one entry with the last value, 8.
  const auto written = keysWrittenDuring(config, "/no/such/plugin.so", [&] {
    config.setString("fake-link.address", "::1");
    config.setInt("fake-link.port", 7);
    config.setInt("fake-link.port", 8);
  });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].value, "8");
  const PluginKeys keys = PluginKeys::from(written);
  // The variable's name is the secret's key in upper case, with the dot and the hyphen turned into
  // underscores: "fake-link.secret" becomes FAKE_LINK_SECRET.
  EXPECT_EQ(keys.secretVariable, "FAKE_LINK_SECRET");
  // no built-in fallback: the plugin's own values are used
  const HostSettings s = readSettings(config, keys, nullptr);
  EXPECT_EQ(s.media.address, "::1");
  EXPECT_EQ(s.media.port, 8);
  // a library loaded again without being unloaded writes nothing: its first keys stand
  EXPECT_EQ(keysWrittenDuring(config, "/no/such/plugin.so", [] {}).size(), 2u);
}

// Every refusal of readSettings: one table.
TEST(Settings, DefaultsAndRefusals) {
  Poco::Util::JSONConfiguration empty;
  empty.setInt("sms_rpc.port", 9527);
  empty.setString("sms_rpc.address", "127.0.0.1");
  // Only the media address and port are set, as a plugin would have done at load, so every other
  // value read here is a default.
  const HostSettings s = readSettings(empty, smsKeys, nullptr);
  EXPECT_EQ(s.http.address, "127.0.0.1");
  EXPECT_EQ(s.http.port, defaultHttpPort);
  EXPECT_EQ(s.http.maxBody, 1024u * 1024u);
  EXPECT_GE(s.http.threads, 300);
  EXPECT_EQ(s.http.keepAlive, std::chrono::seconds(5));
  EXPECT_EQ(s.http.requestTimeout, std::chrono::seconds(10));
  // No mqtt.uri means an empty broker list and no error: MQTT is optional.
  EXPECT_TRUE(s.mqtt.brokers.empty());
  EXPECT_EQ(s.log.format, LogFormat::plain);
  EXPECT_TRUE(s.secret.empty());

  struct Case {
    const char* key;
    const char* value;
    const char* says;
  };
  // The two ports differ in their lower bound: http.port may be 0, which lets the system choose,
  // but sms_rpc.port has to name a real port and starts at 1. The three TLS keys depend on each
  // other, so each is refused when set alone. In a broker array the message names the bad entry
  // only, here 'b:2'.
  const Case cases[] = {
      {"sms_rpc.port", "0", "sms_rpc.port must be between 1 and 65535"},
      {"sms_rpc.port", "65536", "sms_rpc.port must be between"},
      {"sms_rpc.port", "abc", "sms_rpc.port must be an integer"},
      {"sms_rpc.address", "", "sms_rpc.address must not be empty"},
      {"sms_rpc.address", "localhost",
       "configuration key sms_rpc.address must be a numeric IPv4 or IPv6 address (host names are not resolved), got "
       "'localhost'"},
      {"sms_rpc.address", "127.0.0.1:9527", "got '127.0.0.1:9527'"},
      {"http.port", "-1", "http.port must be between"},
      {"http.port", "80000", "configuration key http.port must be between 0 and 65535, got 80000"},
      {"http.max_body", "0", "http.max_body must be between"},
      {"http.tls_cert_file", "host.crt", "http.tls_cert_file and http.tls_key_file go together"},
      {"http.tls_key_file", "host.key", "http.tls_cert_file and http.tls_key_file go together"},
      {"http.tls_ca_file", "ca.crt", "http.tls_ca_file needs http.tls_cert_file and http.tls_key_file"},
      {"mqtt.uri", "127.0.0.1:1883", "configuration key mqtt.uri must be a broker URI with a scheme"},
      {"mqtt.uri", R"(["tcp://a:1","b:2"])", "got 'b:2'"},
      {"mqtt.uri", "tcp://a:99999", "\"tcp://a:99999\" is no broker URI"},
      {"mqtt.workers", "0", "mqtt.workers must be between 1 and 256"},
      {"mqtt.messages_topic", "a/+", "configuration key mqtt.messages_topic"},
      {"log.level", "loud", "unknown log level loud"},
      {"log.format", "xml", "configuration key log.format must be plain or json, got 'xml'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Each case starts from a valid configuration, so only its own key can be the reason for the
    // refusal. That key is set last, because in some cases it replaces the valid port or address.
    // Numbers are given as text and must be parsed.
    Poco::Util::JSONConfiguration config;
    config.setInt("sms_rpc.port", 9527);
    config.setString("sms_rpc.address", "127.0.0.1");
    config.setString(c.key, c.value);
    try {
      // The result is dropped: what matters is that the call throws an InvalidSetting, with a
      // message that names the problem and status 2.
      readSettings(config, smsKeys, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidSetting& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(e.status(), 2);
    }
  }
  Poco::Util::JSONConfiguration config;
  config.setInt("sms_rpc.port", 9527);
  config.setString("sms_rpc.address", "::1");
  config.setString("log.format", "json");
  // The first URI has an IPv6 host, whose brackets are taken off when it is split into "::1" and
  // 1884. The second has no port and gets 80, the default of ws.
  config.setString("mqtt.uri", "tcp://[::1]:1884,ws://b/mqtt");
  HostSettings good = readSettings(config, smsKeys, nullptr);
  EXPECT_EQ(good.log.format, LogFormat::json);
  ASSERT_EQ(good.mqtt.brokers.size(), 2u);
  EXPECT_EQ(good.mqtt.brokers[0].host, "::1");
  EXPECT_EQ(good.mqtt.brokers[0].port, 1884);
  EXPECT_EQ(good.mqtt.brokers[1].port, 80);
  EXPECT_FALSE(good.mqtt.clientId.empty()) << "made once, when read";
  EXPECT_EQ(good.mqtt.messagesTopic, "/kxsms/messages");
  EXPECT_EQ(good.mqtt.presenceTopic, "/kxsms/presence");
}

TEST(TopicFilters, WildcardsMatchWholeLevels) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  // "+" stands for exactly one level, which may be empty: "a//c" has an empty middle level, and
  // "/x" is two levels, the first one empty, so "+/+" matches it. "#" takes all remaining levels,
  // even none, so "/kxsms/#" also matches "/kxsms". A trailing slash adds an empty level, which is
  // why "a/b" does not match "a/b/".
  const Case cases[] = {
      {"/kxsms/isOnline", "/kxsms/isOnline", true},
      {"/kxsms/isOnline", "/kxsms/isOnline/reply", false},
      {"/kxsms/isOnline", "/kxsms/isOnlin", false},
      {"/kxsms/+", "/kxsms/isOnline", true},
      {"/kxsms/+", "/kxsms/a/b", false},
      {"/kxsms/#", "/kxsms/a/b", true},
      {"/kxsms/#", "/kxsms", true},
      {"#", "/anything/at/all", true},
      {"+/+", "/x", true},
      {"a/+/c", "a//c", true},
      {"a/b", "a/b/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches);
  }
}

// The two limits are separate: queueCount bounds the messages waiting for the hub's thread,
// windowRecords the records kept for readers that lag. The defaults are far above what the tests
// post, so a test lowers only the limit it wants to hit.
events::HubSettings hubSettings(std::size_t queueCount = 10000, std::size_t windowRecords = 100000) {
  events::HubSettings settings;
  settings.queueCount = queueCount;
  settings.window.maxRecords = windowRecords;
  return settings;
}

Poco::Logger& hubLog() { return Poco::Logger::get(hostLoggerName()); }

// The data of each record in an event-stream text.
std::vector<std::string> dataOf(const std::string& text) {
  std::vector<std::string> out;
  // The newline in the pattern ties the match to the start of a line, so "data: " inside a message
  // is not taken for a field. A data line at the very start of the text would not be found; each
  // record has another line before it.
  for (std::size_t at = 0; (at = text.find("\ndata: ", at)) != std::string::npos;) {
    // Seven is the length of the pattern with its newline, so the position moves to the first
    // character of the value. The newline that ends the value stays ahead, where the next search
    // can use it.
    at += 7;
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

TEST(MessageHub, EveryMessageReachesTheReadersAndThePublisherInOrder) {
  events::EventHub hub(hubSettings(), hubLog());
  std::mutex mutex;
  std::vector<std::string> published;
  // The publisher may be called on another thread than the test's, so the list is filled and read
  // under the mutex.
  hub.setPublisher([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(m);
  });
  hub.start();
  // Both streams are opened before the first post, so each can be expected to see all 200
  // messages.
  auto a = hub.openStream(nullptr);
  auto b = hub.openStream(nullptr);
  constexpr int threads = 4, each = 50;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      // Each message names its poster and its number, such as "2:17", so the order within one
      // poster can be checked although the four threads mix freely.
      for (int i = 0; i < each; ++i) hub.post("test", std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& p : posters) p.join();
  for (auto* stream : {&a, &b}) {
    std::vector<std::string> got;
    // One wait may bring several records or none, so the texts are collected until all have come.
    // The second stream is read only after the first is done; the large window keeps its records
    // until then.
    ASSERT_TRUE(sms_test::wait_until([&] {
      std::string text;
      if ((*stream)->wait(text, std::chrono::milliseconds(50)) == events::EventStream::Status::records) {
        for (auto& d : dataOf(text)) got.push_back(d);
      }
      return got.size() == threads * each;
    }));
    // each poster's messages keep their order
    std::vector<int> next(threads, 0);
    // next[t] is the number expected from poster t. After "2:0" only "2:1" may follow from poster
    // 2, whatever the others sent in between, so a lost, doubled or swapped message shows.
    for (const auto& m : got) {
      const int t = std::stoi(m.substr(0, m.find(':')));
      EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++);
    }
  }
  // Readers and publisher are served independently, so full streams do not prove that the
  // publisher is done. The hub is stopped before its messages are counted.
  hub.stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(published.size(), static_cast<std::size_t>(threads * each));
}

TEST(MessageHub, AReaderThatFallsOutOfTheWindowGetsAGapAndTheOthersGoOn) {
  // The window keeps 8 records, fewer than the 20 messages posted, while the queue is large enough
  // to lose none.
  events::EventHub hub(hubSettings(10000, 8), hubLog());
  hub.start();
  auto slow = hub.openStream(nullptr);
  auto quick = hub.openStream(nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < 20; ++i) {
    hub.post("test", "m" + std::to_string(i));
    // the quick reader takes each message as it comes
    ASSERT_TRUE(sms_test::wait_until([&] {
      std::string text;
      if (quick->wait(text, std::chrono::milliseconds(20)) == events::EventStream::Status::records) {
        for (auto& d : dataOf(text)) got.push_back(d);
      }
      return got.size() == static_cast<std::size_t>(i + 1);
    }));
  }
  std::string text;
  // No waiting time is needed: the quick reader already has the last message, so all records are
  // in the window. Of 20 messages the last 8 are kept, so 12 are lost and the first one left is
  // m12.
  ASSERT_EQ(slow->wait(text, std::chrono::milliseconds(0)), events::EventStream::Status::records);
  // rfind with position 0 tests for a prefix: it can match only at the start of the text.
  EXPECT_EQ(text.rfind("event: gap\n", 0), 0u) << text;
  const auto data = dataOf(text);
  ASSERT_EQ(data.size(), 9u); // the gap, then the 8 kept
  EXPECT_NE(data[0].find("\"lost\":12"), std::string::npos) << data[0];
  EXPECT_EQ(data[1], "m12");
  hub.stop();
  // The quick reader has nothing left to read, so a stopped hub answers closed instead of an empty
  // wait. New streams are refused with a null pointer.
  EXPECT_EQ(quick->wait(text, std::chrono::milliseconds(0)), events::EventStream::Status::closed);
  EXPECT_EQ(hub.openStream(nullptr), nullptr);
}

TEST(MessageHub, PostNeverWaitsForTheHubThreadAndAFullQueueDropsItsOldest) {
  events::EventHub hub(hubSettings(4), hubLog()); // not started: nothing drains the queue
  std::mutex mutex;
  std::vector<std::string> published;
  hub.setPublisher([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(m);
  });
  auto stream = hub.openStream(nullptr);
  // The posts run on a second thread so that the test can put a limit on their time. With nobody
  // draining a queue of four, a post that waited for room would never return.
  auto posting = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) hub.post("test", "m" + std::to_string(i));
  });
  ASSERT_EQ(posting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "post waited";
  // the last four were kept, the rest dropped and told to the readers
  hub.start();
  std::string text;
  // Five is the notice about the loss plus the four messages kept. They may come in several
  // pieces, so the text is joined and searched again as a whole.
  ASSERT_TRUE(sms_test::wait_until([&] {
    std::string more;
    if (stream->wait(more, std::chrono::milliseconds(20)) == events::EventStream::Status::records) text += more;
    return dataOf(text).size() == 5;
  }));
  const auto data = dataOf(text);
  // Of 1000 posts, 996 gave way to newer ones. The reason "overflow" tells the reader that the
  // queue was full, not that the reader itself was slow.
  EXPECT_EQ(data[0].rfind(R"({"lost":996,)", 0), 0u) << data[0];
  EXPECT_NE(data[0].find(R"("reason":"overflow")"), std::string::npos) << data[0];
  EXPECT_EQ(std::vector<std::string>(data.begin() + 1, data.end()),
            (std::vector<std::string>{"m996", "m997", "m998", "m999"}));
  hub.stop(std::chrono::milliseconds(5000));
  std::lock_guard<std::mutex> lock(mutex);
  // The publisher gets the messages only; the notice about the loss is for the streams.
  EXPECT_EQ(published, (std::vector<std::string>{"m996", "m997", "m998", "m999"}));
}

TEST(MessageHub, StoppingAHubThatNeverRanIsBounded) {
  events::EventHub hub(hubSettings(4), hubLog());
  for (int i = 0; i < 10; ++i) hub.post("test", "m");
  // Messages are still queued and no thread exists to take them, so a stop that waited for an
  // empty queue would wait forever. The zero leaves no time for delivery.
  auto stopping = std::async(std::launch::async, [&] { hub.stop(std::chrono::milliseconds(0)); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop hung";
  EXPECT_EQ(hub.openStream(nullptr), nullptr);
}

TEST(MessageHub, StopDeliversWhatIsQueued) {
  events::EventHub hub(hubSettings(), hubLog());
  std::atomic<int> published{0};
  hub.setPublisher([&](const std::string&) { ++published; });
  hub.start();
  for (int i = 0; i < 100; ++i) hub.post("test", "m");
  // The time is an upper bound for delivering the queue. stop() returns after the last delivery,
  // so the count can be read at once, without waiting for it.
  hub.stop(std::chrono::milliseconds(5000));
  EXPECT_EQ(published.load(), 100);
  hub.post("test", "after"); // dropped, no crash
  EXPECT_EQ(published.load(), 100);
}

// --- flags, settings and configuration keys as an operator meets them

Poco::JSON::Object::Ptr parsedObject(const std::string& text) {
  Poco::JSON::Parser parser;
  // extract throws if the parsed value is anything but an object, so a wrong reply fails the
  // calling test here.
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

TEST(CommandLine, BadFlagValuesNameTheFlagAndEndWithStatusTwo) {
  const std::string uriForm =
      "expected a broker URI with a scheme (tcp, ssl, mqtt, mqtts, ws or wss), such as tcp://127.0.0.1:1883";
  const std::string addressForm = "expected a numeric IPv4 or IPv6 address (host names are not resolved)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages are compared in full, since an operator sees them as they are. A line break in a
  // value is shown as "?", which keeps the message on one line. In a broker list only the bad
  // entry is quoted, but " , " has no entry at all and is shown whole. "fe80::1%" fails because
  // the zone after the percent sign is empty.
  const Case cases[] = {
      {{"--http-port", "abc"}, "--http-port: expected a port number 0-65535, got 'abc'"},
      {{"--http-port=70000"}, "--http-port: expected a port number 0-65535, got '70000'"},
      {{"--http-port", "-1"}, "--http-port: expected a port number 0-65535, got '-1'"},
      {{"--http-port", ""}, "--http-port: expected a port number 0-65535, got ''"},
      {{"--http-port", "80\n81"}, "--http-port: expected a port number 0-65535, got '80?81'"},
      {{"--sms-port", "0"}, "--sms-port: expected a port number 1-65535, got '0'"},
      {{"--sms-address", "localhost"}, "--sms-address: " + addressForm + ", got 'localhost'"},
      {{"--sms-address", "10.0.0.256"}, "--sms-address: " + addressForm + ", got '10.0.0.256'"},
      {{"--sms-address", "fe80::1%"}, "--sms-address: " + addressForm + ", got 'fe80::1%'"},
      {{"--mqtt", "127.0.0.1:1883"}, "--mqtt: " + uriForm + ", got '127.0.0.1:1883'"},
      {{"--mqtt", "http://127.0.0.1:1883"}, "--mqtt: " + uriForm + ", got 'http://127.0.0.1:1883'"},
      {{"--mqtt", "tcp://"}, "--mqtt: " + uriForm + ", got 'tcp://'"},
      {{"--mqtt", "tcp://127.0.0.1:1883,127.0.0.2:1883"}, "--mqtt: " + uriForm + ", got '127.0.0.2:1883'"},
      {{"--mqtt", " , "}, "--mqtt: " + uriForm + ", got ' , '"},
      {{"--log-level", "loud"}, "--log-level: unknown log level loud (error, warning, information or debug)"},
      {{"--log-format", "xml"}, "--log-format: expected plain or json, got 'xml'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    try {
      parseCommandLine(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidSetting& e) {
      // Other than in the file tests, the message has to name the flag and not the configuration
      // key behind it.
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), 2);
    }
  }
  // usage errors end with status 2 too
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--http-port"}}) {
    try {
      parseCommandLine(args);
      ADD_FAILURE() << args[0] << " accepted";
    } catch (const StartupError& e) {
      EXPECT_EQ(e.status(), 2) << e.what();
    }
  }
}

TEST(CommandLine, CheckedFlagsTakeEveryValidValue) {
  for (const char* address : {"10.0.0.2", "::1", "fe80::1%eth0", "2001:db8::7"}) {
    EXPECT_EQ(parseCommandLine({"--sms-address", address}).smsAddress.value_or(""), address);
  }
  // The value is kept exactly as typed, with the blank in the list at the end: it is checked here,
  // but split and trimmed only when brokerUris() reads it.
  for (const char* uri : {"tcp://127.0.0.1:1883", "ssl://b:8883", "mqtt://c:1883", "mqtts://d:8883", "ws://e:80/mqtt",
                          "wss://f:443/mqtt", "tcp://a:1, ssl://b:2"}) {
    EXPECT_EQ(parseCommandLine({"--mqtt", uri}).mqttUri.value_or(""), uri);
  }
  EXPECT_EQ(parseCommandLine({"--http-port", "0"}).httpPort.value_or(""), "0");
  EXPECT_EQ(parseCommandLine({"--http-port=65535"}).httpPort.value_or(""), "65535");
  EXPECT_EQ(parseCommandLine({"--log-format", "json"}).logFormat.value_or(""), "json");
  EXPECT_TRUE(parseCommandLine({"--version"}).version);
  EXPECT_THROW(parseCommandLine({"--version=1"}), StartupError);
}

// "1.2.3" followed by nothing or " (commit <hex>)"
bool isVersionAndCommit(const std::string& text) {
  // The loop runs over digits and dots and leaves i at the first other character. "1.2.3" gives i
  // = 5 and two dots; "1.0" has one dot and is refused below.
  std::size_t i = 0, dots = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
    dots += text[i++] == '.';
  if (i == 0 || dots != 2) return false;
  if (i == text.size()) return true;
  const std::string commit = " (commit ";
  if (text.compare(i, commit.size(), commit) != 0 || text.back() != ')') return false;
  // The two checks above ensure that at least the marker and a closing bracket follow i, so the
  // length cannot wrap below zero. For "1.2.3 (commit abc1234)" it is 22 - 5 - 9 - 1 = 7.
  const std::string hex = text.substr(i + commit.size(), text.size() - i - commit.size() - 1);
  return hex.size() >= 7 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Version, NamesTheProgramAndTheProjectVersion) {
  const std::string text = versionText("kavix-host");
  ASSERT_EQ(text.rfind("kavix-host ", 0), 0u) << text;
  // Eleven is the length of "kavix-host " with its blank, which the assertion above has just
  // confirmed as the prefix.
  EXPECT_TRUE(isVersionAndCommit(text.substr(11))) << text;
  // The checker is tried on bad texts too, since one that accepted everything would make the line
  // above pass for nothing.
  EXPECT_FALSE(isVersionAndCommit("1.0"));
  EXPECT_FALSE(isVersionAndCommit("1.0.0 (commit xyz1234)"));
}

TEST_F(ConfigFile, ValuesOfTheWrongTypeNameTheKeyAndTheType) {
  struct Case {
    const char* json;
    const char* message; // followed by " (in PATH)"
  };
  // An integer key refuses a boolean, a fraction and null, and a text key refuses a number. Short
  // values are quoted as they were found, while objects and arrays are named by their kind only.
  const Case cases[] = {
      {R"({"http":{"port":"abc"}})", "configuration key http.port must be an integer, got 'abc'"},
      {R"({"http":{"port":true}})", "configuration key http.port must be an integer, got true"},
      {R"({"http.port":80.5})", "configuration key http.port must be an integer, got 80.5"},
      {R"({"http":{"port":null}})", "configuration key http.port must be an integer, got null"},
      {R"({"sms_rpc":{"address":5}})", "configuration key sms_rpc.address must be a text, got 5"},
      {R"({"sms_rpc":{"address":{"ip":"127.0.0.1"}}})",
       "configuration key sms_rpc.address must be a text, got an object"},
      {R"({"mqtt":{"uri":["tcp://a:1",2]}})",
       "configuration key mqtt.uri must be a text or an array of texts, got an array"},
      {R"({"log":{"level":["debug"]}})", "configuration key log.level must be a text, got an array"},
      // a secret's value is never shown
      {R"({"sms_rpc":{"secret":918273}})", "configuration key sms_rpc.secret must be a text, got a number"},
      {R"({"sms_rpc":{"secret":["hunter2"]}})", "configuration key sms_rpc.secret must be a text, got an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each round overwrites the same file, and its path is part of the message expected below.
    const std::string path = write("typed.json", c.json);
    Poco::Util::JSONConfiguration config;
    try {
      mergeConfigFile(path, config, smsKeys);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidSetting& e) {
      EXPECT_EQ(e.what(), std::string(c.message) + " (in " + path + ")");
      EXPECT_EQ(e.status(), 2);
    }
  }
  // what the types allow
  Poco::Util::JSONConfiguration config;
  // The returned list holds warnings, so empty means that every key was known. Digits in quotes
  // are accepted for an integer key, and null is accepted for a text key, where it reads as an
  // empty text.
  EXPECT_TRUE(mergeConfigFile(write("good.json", R"({"http":{"port":"8100"},"sms_rpc":{"port":"9600"},)"
                                                 R"("mqtt":{"uri":["tcp://a:1","ssl://b:2"]},"log":{"level":null}})"),
                              config, smsKeys)
                  .empty());
  EXPECT_EQ(config.getInt("http.port"), 8100);
  EXPECT_EQ(config.getString("log.level"), "");
  // An array from the file is stored under a single key as text, and brokerUris() has to get the
  // same entries back out of it.
  EXPECT_EQ(brokerUris(config.getString("mqtt.uri")), (std::vector<std::string>{"tcp://a:1", "ssl://b:2"}));
}

TEST_F(ConfigFile, UnknownKeysDrawOneWarningEachWithTheNearestKnownName) {
  Poco::Util::JSONConfiguration config;
  // Five of the names are wrong. topic_prefix and share_group are real keys and must stay silent,
  // and so must the correct port that stands beside the misspelt one.
  const std::string path =
      write("typos.json", R"({"htp":8089,"sms_rpc":{"prot":9600,"port":9600},"http":{"max_thread":10},)"
                          R"("mqtt":{"topic_prefix":"/a","share_group":"g","usrname":"u"},"logs":{"level":"debug"}})");
  const auto warnings = mergeConfigFile(path, config, smsKeys);
  // The warnings come in alphabetical order of the keys, not in the order of the file, where
  // sms_rpc stands before http. "htp" holds a plain value, so its nearest name is the section
  // http.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "unknown configuration key htp in " + path + ", ignored (nearest known: http)",
                "unknown configuration key http.max_thread in " + path + ", ignored (nearest known: http.max_threads)",
                "unknown configuration key logs.level in " + path + ", ignored (nearest known: log.level)",
                "unknown configuration key mqtt.usrname in " + path + ", ignored (nearest known: mqtt.username)",
                "unknown configuration key sms_rpc.prot in " + path + ", ignored (nearest known: sms_rpc.port)",
            }));
  EXPECT_EQ(config.getInt("sms_rpc.port"), 9600);
}

// Records every key read, and answers nothing: each reader falls back to
// its default.
class ReadRecorder : public Poco::Util::AbstractConfiguration {
public:
  // Mutable because Poco declares getRaw as const, yet it has to note the key.
  mutable std::set<std::string> read;

protected:
  // Returning false tells Poco that the key is not set, so a getter with a default returns that
  // default and one without throws.
  bool getRaw(const std::string& key, std::string&) const override {
    read.insert(key);
    return false;
  }
  void setRaw(const std::string&, const std::string&) override {}
  void enumerate(const std::string&, Keys&) const override {}
};

TEST(ConfigKeys, EveryKeyReadIsKnownAndEveryKnownKeyIsRead) {
  // the media service's keys must be there (the plugin wrote them): answer those
  class WithMedia : public ReadRecorder {
  protected:
    // The key is recorded by the base class first, so the two keys answered here are in the set
    // like the others. Without these answers readSettings() would have no media address and port
    // to work with.
    bool getRaw(const std::string& key, std::string& value) const override {
      ReadRecorder::getRaw(key, value);
      if (key == "sms_rpc.address") value = "127.0.0.1";
      if (key == "sms_rpc.port") value = "9527";
      return key == "sms_rpc.address" || key == "sms_rpc.port";
    }
  };
  Poco::AutoPtr<WithMedia> config(new WithMedia);
  readSettings(*config, smsKeys, nullptr);
  std::set<std::string> known;
  for (const auto& key : knownKeys(smsKeys)) known.insert(key.name);
  // Equality checks both directions. A key that is read but not listed would be reported to the
  // operator as unknown, and one that is listed but never read would be accepted and have no
  // effect.
  EXPECT_EQ(config->read, known);
  EXPECT_TRUE(findKnownKey("sms_rpc.secret", smsKeys)->secret);
  EXPECT_FALSE(findKnownKey("sms_rpc.secret", PluginKeys{})) << "no plugin, no secret key";
  EXPECT_FALSE(findKnownKey("htp", smsKeys));
  // A near miss may differ in letters or in the separator: "url" leads to "uri", and a hyphen to
  // the underscore.
  EXPECT_EQ(nearestKnownKey("mqtt.url", smsKeys), "mqtt.uri");
  EXPECT_EQ(nearestKnownKey("sms-rpc.address", smsKeys), "sms_rpc.address");
}

TEST(BrokerUris, ATextAListOrAnArray) {
  using List = std::vector<std::string>;
  EXPECT_EQ(brokerUris(""), List{});
  EXPECT_EQ(brokerUris("tcp://a:1"), List{"tcp://a:1"});
  // Blanks around an entry are trimmed, and the empty entry after the last comma is dropped.
  EXPECT_EQ(brokerUris(" tcp://a:1 , ssl://b:2 ,"), (List{"tcp://a:1", "ssl://b:2"}));
  EXPECT_EQ(brokerUris(R"([" tcp://a:1","ws://b:2/mqtt"])"), (List{"tcp://a:1", "ws://b:2/mqtt"}));
  // A text that starts like an array but does not parse is kept as one entry, so the check of the
  // URI can refuse it by name instead of it vanishing.
  EXPECT_EQ(brokerUris("[not json"), List{"[not json"});
  // An empty answer means that the URI is acceptable; otherwise the text says what is wrong.
  // Schemes are compared with case, so "TCP" is unknown.
  EXPECT_EQ(brokerUriProblem("tcp://a:1"), "");
  EXPECT_EQ(brokerUriProblem("a:1"), "no scheme");
  EXPECT_EQ(brokerUriProblem("TCP://a:1"), "unknown scheme TCP");
  EXPECT_EQ(brokerUriProblem("wss://"), "no host");
}

// One reader for HTTP and MQTT: the code, and the label the metrics and the log lines carry.
TEST(ReplyCode, TheTopLevelCodeIsFoundWithoutParsing) {
  struct Case {
    const char* json;
    bool found;
    long code;
    const char* label;
  };
  // Only a number under "code" in the outermost object counts. In the third case the nested 5 is
  // passed over and 3 is found; the word inside a text or an escaped quote is no key. The label
  // keeps 0 and -1, folds other numbers into "other" and uses "none" if there is no code, so the
  // metrics have few distinct values.
  const Case cases[] = {
      {R"({"code":0,"msg":"success"})", true, 0, "0"},
      {R"({"app":"a","channel_id":"c","code":-1,"msg":"x"})", true, -1, "-1"},
      {R"({"a":{"code":5},"code":3})", true, 3, "other"},
      {R"({"a":{"code":5}})", false, 0, "none"},
      {R"({"list":[{"code":1}],"msg":"m"})", false, 0, "none"},
      {R"({"msg":"code","x":"\"code\":4"})", false, 0, "none"},
      {R"({"code":"0"})", false, 0, "none"},
      {R"({"code": 12 })", true, 12, "other"},
      {R"([{"code":1}])", false, 0, "none"},
      {"", false, 0, "none"},
      {R"({"code":)", false, 0, "none"},
      {R"({"msg":"unterminated)", false, 0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The start value is none of the expected codes, so a call that reports success without
    // setting the code is noticed.
    long code = 99;
    EXPECT_EQ(replyCode(c.json, code), c.found);
    if (c.found) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(replyCodeLabel(c.json), c.label);
  }
}

// --- logs

TEST(JsonLog, OneObjectALineWithTheRequestFieldsAsMembers) {
  Poco::Message access("kavix-host", "GET /index/api/sms/isOnline 200 code=0 3.2 ms", Poco::Message::PRIO_INFORMATION);
  access.set("method", "GET");
  access.set("path", "/index/api/sms/isOnline");
  access.set("status", "200");
  // The field says -1 while the message text says code=0, which shows that the member is taken
  // from the field and not read out of the text.
  access.set("code", "-1");
  access.set("duration_ms", "3.2");
  // Poco counts microseconds, so the milliseconds are multiplied by 1000. The value is 123 ms into
  // 2026 in UTC.
  access.setTime(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(1767225600123) * 1000));
  const std::string line = jsonLogLine(access);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Status, code and duration were set as texts but come out as JSON numbers; method and path stay
  // quoted.
  EXPECT_EQ(line, R"({"time":"2026-01-01T00:00:00.123Z","level":"information","source":"kavix-host",)"
                  R"("message":"GET /index/api/sms/isOnline 200 code=0 3.2 ms","method":"GET",)"
                  R"("path":"/index/api/sms/isOnline","status":200,"code":-1,"duration_ms":3.2})");

  // the plugin's lines carry their source file and line
  Poco::Message plugin("Kavix", "connect to sms micro service failed", Poco::Message::PRIO_ERROR,
                       "src/plugin/MediaServer", 69);
  const auto object = parsedObject(jsonLogLine(plugin));
  EXPECT_EQ(object->getValue<std::string>("level"), "error");
  EXPECT_EQ(object->getValue<std::string>("file"), "src/plugin/MediaServer");
  EXPECT_EQ(object->getValue<int>("line"), 69);
}

TEST(JsonLog, EveryTextStaysValidJsonOnOneLine) {
  struct Case {
    std::string text;
    std::string message; // as a JSON parser reads it back
  };
  // Valid UTF-8 and control characters come back unchanged. Each byte that belongs to no valid
  // sequence becomes one replacement character, the three bytes ef bf bd: \xff gives one, the cut
  // sequence e2 82 two, and the overlong c0 af two.
  const Case cases[] = {
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"two\nlines\r\tand \x01\x7f", "two\nlines\r\tand \x01\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff byte, cut \xe2\x82, overlong \xc0\xaf",
       "bad \xef\xbf\xbd byte, cut \xef\xbf\xbd\xef\xbf\xbd, overlong "
       "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Poco::Message message("kavix-host", c.text, Poco::Message::PRIO_WARNING);
    message.set("path", c.text);
    // The status member is normally written as a bare number. A value that is no number has to be
    // quoted, or the line would not parse.
    message.set("status", "not a number");
    const std::string line = jsonLogLine(message);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto object = parsedObject(line);
    EXPECT_EQ(object->getValue<std::string>("message"), c.message);
    EXPECT_EQ(object->getValue<std::string>("path"), c.message);
    EXPECT_EQ(object->getValue<std::string>("status"), "not a number");
  }
}

// Reading the settings again (SIGHUP) replaces the log channel while other
// threads write lines: none may find its channel freed, and none is lost.
TEST(HostLog, ReplacingTheChannelWhileThreadsLogLosesNoLine) {
  struct CountingSink : Poco::Channel {
    // Relaxed counting is enough: the totals are read only after the writers have been joined.
    std::atomic<long> lines{0};
    void log(const Poco::Message&) override { lines.fetch_add(1, std::memory_order_relaxed); }
  };
  // Holds a reference to each sink used, so the counts of replaced sinks are still there for the
  // sum at the end.
  std::vector<Poco::AutoPtr<CountingSink>> sinks;
  sinks.emplace_back(new CountingSink);
  setupLogging(Poco::Message::PRIO_INFORMATION, LogFormat::plain, sinks.back());
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Two threads write to the host's logger and two to another one, so the replacement has to
      // reach more than a single logger.
      auto& logger = Poco::Logger::get(t % 2 ? hostLoggerName() : "reload.test");
      while (!stop.load(std::memory_order_relaxed)) {
        logger.information("a line");
        // Counted only after the log call has returned, so each count stands for a line that some
        // sink should have received.
        written.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Replacements while every writer is under way: lines must be in flight.
  const bool underWay = sms_test::wait_until([&] { return written.load() >= 100; }, std::chrono::seconds(20));
  const long before = written.load();
  // Goes on for at least 300 replacements and until 1000 more lines were written, so that lines
  // really overlap the changes of channel. If the writers never started, the loop is skipped and
  // the test fails below.
  for (int i = 0; underWay && (i < 300 || written.load() < before + 1000); ++i) {
    sinks.emplace_back(new CountingSink);
    setupLogging(Poco::Message::PRIO_INFORMATION, i % 2 ? LogFormat::json : LogFormat::plain, sinks.back());
    if (i > 20000) break; // the writers stalled: the counts below still hold
  }
  stop = true;
  for (auto& w : writers) w.join();
  long seen = 0;
  // A line may land in the old or the new sink, so only the sum over all of them can match the
  // number written.
  for (const auto& s : sinks) seen += s->lines.load();
  EXPECT_TRUE(underWay) << "the writers did not start";
  EXPECT_EQ(seen, written.load());
}

// --- health and link changes

kvx::MediaLinkStatus linkOf(bool up, const std::string& error = "") {
  kvx::MediaLinkStatus s;
  s.up = up;
  s.started = true;
  s.sinceUnixMs = 1767225600123;
  s.lastError = error;
  s.reconnections = 2;
  s.address = "127.0.0.1";
  s.port = 9527;
  s.pendingCalls = 3;
  return s;
}

TEST(Health, OkOnlyWhileEveryLinkIsUp) {
  PluginHealth up{"Sms", "{G}", 1, linkOf(true)};
  PluginHealth down{"Sms", "{G}", 1, linkOf(false, "Connection refused")};
  PluginHealth unknown{"Old", "{O}", 1, std::nullopt};
  // Copied from down with its error kept, to show that "not started" takes the place of the last
  // error in the message. The zero time means that there has been no change yet.
  PluginHealth stopped = down;
  stopped.link->started = false;
  stopped.link->sinceUnixMs = 0;
  PluginHealth v6 = down;
  v6.link->address = "::1";
  struct Case {
    const char* what;
    std::vector<PluginHealth> plugins;
    MqttState mqtt;
    int status;
    std::string msg;
    std::vector<std::string> down;
  };
  // A link counts as down only if the plugin reports one: a plugin without the interface never
  // changes the verdict. In the same way an MQTT state of off is fine, while disconnected makes
  // the reply 503. An IPv6 address is put in brackets so that its port can be told apart.
  const Case cases[] = {
      {"nothing loaded", {}, MqttState::off, 200, "ok", {}},
      {"link up, broker up", {up}, MqttState::connected, 200, "ok", {}},
      {"no status interface", {unknown, up}, MqttState::off, 200, "ok", {}},
      {"link down",
       {down, unknown},
       MqttState::connected,
       503,
       "down: media link of Sms (127.0.0.1:9527, Connection refused)",
       {"Sms"}},
      {"broker down", {up}, MqttState::disconnected, 503, "down: MQTT broker", {"mqtt"}},
      {"both down",
       {down},
       MqttState::disconnected,
       503,
       "down: media link of Sms (127.0.0.1:9527, Connection refused); MQTT broker",
       {"Sms", "mqtt"}},
      {"not started", {stopped}, MqttState::off, 503, "down: media link of Sms (127.0.0.1:9527, not started)", {"Sms"}},
      {"IPv6", {v6}, MqttState::off, 503, "down: media link of Sms ([::1]:9527, Connection refused)", {"Sms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostReply reply = healthReply(c.plugins, c.mqtt);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, "application/json");
    const auto object = parsedObject(reply.body);
    EXPECT_EQ(object->getValue<int>("code"), c.status == 200 ? 0 : -1);
    EXPECT_EQ(object->getValue<std::string>("msg"), c.msg);
    std::vector<std::string> names;
    // A healthy reply has no "down" member, so getArray returns null and names stays empty, as
    // those cases expect.
    if (auto list = object->getArray("down")) {
      for (std::size_t i = 0; i < list->size(); ++i)
        names.push_back(list->getElement<std::string>(static_cast<unsigned>(i)));
    }
    EXPECT_EQ(names, c.down);
    EXPECT_EQ(object->getArray("plugins")->size(), c.plugins.size());
  }
  const auto entry = parsedObject(healthReply({up, unknown}, MqttState::connected).body);
  EXPECT_EQ(entry->getValue<std::string>("mqtt"), "connected");
  EXPECT_EQ(text(*entry->getArray("plugins")->getObject(0)),
            R"({"address":"127.0.0.1:9527","guid":"{G}","last_error":"","link":"up","name":"Sms","pending_calls":3,)"
            R"("reconnections":2,"since":"2026-01-01T00:00:00.123Z","since_unix_ms":1767225600123,"started":true,)"
            R"("type":1})");
  // Without a status the entry leaves out the link's members altogether, so a reader cannot take a
  // made-up zero for a real value.
  EXPECT_EQ(text(*entry->getArray("plugins")->getObject(1)),
            R"({"guid":"{O}","link":"unknown","name":"Old","type":1})");
  const auto never = parsedObject(healthReply({stopped}, MqttState::off).body)->getArray("plugins")->getObject(0);
  // A time of zero is given as null, not as a date in 1970.
  EXPECT_TRUE(never->isNull("since"));
}

TEST(LinkLog, EachChangeIsLoggedOnceOnAThreadOfItsOwn) {
  Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
  auto& logger = Poco::Logger::get(hostLoggerName());
  // Replaces whatever channel an earlier test left on this logger, which is shared by the whole
  // process.
  logger.setChannel(capture);
  logger.setLevel(Poco::Message::PRIO_DEBUG);
  LinkEventLog links;
  links.start();
  long pluginThread = 0;
  // as a plugin's I/O thread reports: every failed attempt, then the link, then a loss
  std::thread plugin([&] {
    pluginThread = static_cast<long>(Poco::Thread::currentTid());
    // The 59 reports give four lines. The first report of a plugin is logged, repeats of the same
    // state are not, and the state is kept by plugin name: the line for Other does not disturb the
    // sequence of Sms.
    for (int i = 0; i < 50; ++i) links.post("Sms", linkOf(false, "Connection refused"));
    for (int i = 0; i < 3; ++i) links.post("Sms", linkOf(true));
    links.post("Other", linkOf(true));
    for (int i = 0; i < 5; ++i) links.post("Sms", linkOf(false, "End of file"));
  });
  plugin.join();
  ASSERT_TRUE(capture->waitFor("media link of", 4));
  // Stopping before the lines are read ends the log thread, so a surplus fifth line would be seen
  // by the count below.
  links.stop();
  const auto lines = capture->matching("media link of");
  ASSERT_EQ(lines.size(), 4u);
  const std::pair<Poco::Message::Priority, std::string> expected[] = {
      {Poco::Message::PRIO_WARNING, "media link of Sms down: 127.0.0.1:9527 (Connection refused)"},
      {Poco::Message::PRIO_INFORMATION, "media link of Sms up: 127.0.0.1:9527"},
      {Poco::Message::PRIO_INFORMATION, "media link of Other up: 127.0.0.1:9527"},
      {Poco::Message::PRIO_WARNING, "media link of Sms down: 127.0.0.1:9527 (End of file)"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].getPriority(), expected[i].first);
    EXPECT_EQ(lines[i].getText(), expected[i].second);
    // Writing a log line can block, so it must not happen on the thread that reports, which in a
    // real plugin also serves the link.
    EXPECT_NE(lines[i].getTid(), pluginThread) << "logged on the plugin's thread";
  }
  EXPECT_EQ(lines[0].get("plugin"), "Sms");
  EXPECT_EQ(lines[0].get("link"), "down");
  EXPECT_EQ(lines[0].get("address"), "127.0.0.1:9527");
  EXPECT_EQ(lines[0].get("reason"), "Connection refused");
}

TEST(LinkLog, ALinkTheHostClosesIsNoWarning) {
  Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
  auto& logger = Poco::Logger::get(hostLoggerName());
  logger.setChannel(capture);
  logger.setLevel(Poco::Message::PRIO_DEBUG);
  LinkEventLog links;
  links.start();
  links.post("Sms", linkOf(true));
  // Has to come between the two reports: a link that goes down after this is expected, so it is
  // logged as information with "host stopping" added.
  links.hostStopping();
  links.post("Sms", linkOf(false, "Operation canceled"));
  // There is no wait for the lines here: stop() writes out what was posted before it returns, so
  // both can be counted.
  links.stop();
  const auto lines = capture->matching("media link of");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].getText(), "media link of Sms down: 127.0.0.1:9527 (Operation canceled), host stopping");
  EXPECT_EQ(lines[1].getPriority(), Poco::Message::PRIO_INFORMATION);
}

TEST(LinkLog, PostNeverWaitsAndStopIsBounded) {
  // Room for two events and no thread to take them, so nearly all of the posts below meet a full
  // queue.
  LinkEventLog links(2); // not started
  auto posting = std::async(std::launch::async, [&] {
    // Up and down alternate, so each report is a change and cannot be dropped as a repeat of the
    // last one.
    for (int i = 0; i < 1000; ++i) links.post("Sms", linkOf(i % 2 == 0));
  });
  ASSERT_EQ(posting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "post waited";
  // The log was never started, so stop() has to return although no thread exists that could empty
  // the queue.
  auto stopping = std::async(std::launch::async, [&] { links.stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop hung";
  links.post("Sms", linkOf(true)); // after stop: dropped, no crash
}

} // namespace
} // namespace kavix_host
