// kavix-host's pure parts: request parameters, command line and
// configuration, topic filters and the plugin message hub.
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Util/JSONConfiguration.h>

#include "event_hub.h"
#include "host_config.h"
#include "paho_mqtt_client.h"
#include "request_params.h"
#include "test_support.h"

namespace kavix_host {
namespace {

std::string text(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out, 0, -1);
  return out.str();
}

TEST(RequestParams, UrlEncodedPairsAreDecoded) {
  struct Case {
    const char* input;
    const char* params;
  };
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
  EXPECT_THROW(addUrlEncoded("a=%zz", params), BadRequest);
  EXPECT_THROW(addUrlEncoded("a=%4", params), BadRequest);
}

TEST(RequestParams, JsonBodyMembersReplaceEarlierOnesAndKeepTheirTypes) {
  Poco::JSON::Object params;
  addUrlEncoded("app=live&stream=nope&secret=s", params);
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
  const Case cases[] = {
      {"{\"a\":", "malformed JSON body"}, {"nope", "malformed JSON body"},
      {"[1,2]", "JSON body must be an object"}, {"7", "malformed JSON body"},
      {"\"text\"", "malformed JSON body"},   {"null", "malformed JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Poco::JSON::Object params;
    try {
      addJsonObject(c.body, params);
      ADD_FAILURE() << "accepted";
    } catch (const BadRequest& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // a failed parse leaves nothing behind for the next body
  Poco::JSON::Object params;
  addJsonObject(R"({"a":1})", params);
  EXPECT_EQ(text(params), R"({"a":1})");
}

TEST(RequestParams, ContentTypesAreRecognisedByMediaType) {
  EXPECT_EQ(bodyKindOf("application/json"), BodyKind::json);
  EXPECT_EQ(bodyKindOf("Application/JSON; charset=utf-8"), BodyKind::json);
  EXPECT_EQ(bodyKindOf("application/x-www-form-urlencoded"), BodyKind::form);
  EXPECT_EQ(bodyKindOf("text/plain"), BodyKind::other);
  EXPECT_EQ(bodyKindOf(""), BodyKind::none);
}

TEST(RequestParams, BodiesAreReadUpToTheLimitOnly) {
  std::string body;
  std::istringstream small("0123456789");
  EXPECT_TRUE(readBounded(small, 10, body));
  EXPECT_EQ(body, "0123456789");
  std::istringstream large(std::string(20000, 'x'));
  EXPECT_FALSE(readBounded(large, 19999, body));
  EXPECT_TRUE(body.empty());
}

TEST(RequestParams, SecretComparison) {
  EXPECT_TRUE(constantTimeEquals("s3cret", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3cret", "s3cre"));
  EXPECT_FALSE(constantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3cret", "S3cret"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST(CommandLine, FlagsAndValues) {
  const CommandLine cmd = parseCommandLine({"--plugin", "a.so", "--plugin=b.so", "--config", "c.json", "--sms-address",
                                            "10.0.0.2", "--sms-port=9600", "--http-address", "0.0.0.0", "--http-port",
                                            "0", "--mqtt", "tcp://127.0.0.1:1883", "--log-level", "debug"});
  EXPECT_EQ(cmd.plugins, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_EQ(cmd.configFile.value_or(""), "c.json");
  EXPECT_EQ(cmd.smsAddress.value_or(""), "10.0.0.2");
  EXPECT_EQ(cmd.smsPort.value_or(""), "9600");
  EXPECT_EQ(cmd.httpAddress.value_or(""), "0.0.0.0");
  EXPECT_EQ(cmd.httpPort.value_or(""), "0");
  EXPECT_EQ(cmd.mqttUri.value_or(""), "tcp://127.0.0.1:1883");
  EXPECT_EQ(cmd.logLevel.value_or(""), "debug");
  EXPECT_FALSE(cmd.help);
  EXPECT_TRUE(parseCommandLine({"--help"}).help);

  const std::vector<std::vector<std::string>> bad = {
      {"--secret", "x"}, {"--plugin"}, {"--http-port"}, {"plugin.so"}, {"--help=yes"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(parseCommandLine(args), StartupError);
  }
}

class ConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvx-host-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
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
  mergeConfigFile(write("a.json", R"({"sms_rpc":{"port":9600,"secret":"s"},"http.port":8100,)"
                                  R"("log":{"level":"debug"},"mqtt":{"uri":"tcp://127.0.0.1:1"},"flag":true,"ratio":0.5})"),
                  config);
  EXPECT_EQ(config.getInt("sms_rpc.port"), 9600);
  EXPECT_EQ(config.getString("sms_rpc.address"), "127.0.0.1"); // untouched
  EXPECT_EQ(config.getString("sms_rpc.secret"), "s");
  EXPECT_EQ(config.getInt("http.port"), 8100);
  EXPECT_EQ(config.getString("log.level"), "debug");
  EXPECT_TRUE(config.getBool("flag"));
  EXPECT_DOUBLE_EQ(config.getDouble("ratio"), 0.5);
  const HostSettings s = readSettings(config);
  EXPECT_EQ(s.smsPort, 9600);
  EXPECT_EQ(s.httpPort, 8100);
  EXPECT_EQ(s.mqttUri, "tcp://127.0.0.1:1");
}

TEST_F(ConfigFile, UnreadableFilesAreStartupErrors) {
  Poco::Util::JSONConfiguration config;
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {dir + "/missing.json", "cannot open configuration file"},
      {write("broken.json", R"({"http":)"), "is not valid JSON"},
      {write("array.json", "[1]"), "must hold a JSON object"},
      {write("empty.json", ""), "is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      mergeConfigFile(c.path, config);
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, EnvironmentAndFlagsBeatTheFile) {
  Poco::Util::JSONConfiguration config;
  config.setString("sms_rpc.secret", "from-file");
  config.setInt("sms_rpc.port", 9600);
  config.setInt("http.port", 8100);
  CommandLine cmd;
  cmd.smsPort = "9700";
  applyOverrides(cmd, "from-env", config);
  EXPECT_EQ(config.getString("sms_rpc.secret"), "from-env");
  const HostSettings s = readSettings(config);
  EXPECT_EQ(s.smsPort, 9700);
  EXPECT_EQ(s.httpPort, 8100);
  // an empty variable is no secret
  applyOverrides(CommandLine{}, "", config);
  EXPECT_EQ(config.getString("sms_rpc.secret"), "from-env");
}

TEST(Settings, DefaultsAndRefusals) {
  Poco::Util::JSONConfiguration empty;
  const HostSettings s = readSettings(empty);
  EXPECT_EQ(s.httpAddress, "127.0.0.1");
  EXPECT_EQ(s.httpPort, defaultHttpPort);
  EXPECT_EQ(s.maxBody, 1024u * 1024u);
  EXPECT_GE(s.httpThreads, 300);
  EXPECT_TRUE(s.mqttUri.empty());

  struct Case {
    const char* key;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"sms_rpc.port", "0", "sms_rpc.port must be between 1 and 65535"},
      {"sms_rpc.port", "65536", "sms_rpc.port must be between"},
      {"sms_rpc.port", "abc", "sms_rpc.port must be an integer"},
      {"http.port", "-1", "http.port must be between"},
      {"http.max_body", "0", "http.max_body must be between"},
      {"log.level", "loud", "unknown log level loud"},
      {"sms_rpc.address", "", "sms_rpc.address must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Poco::Util::JSONConfiguration config;
    config.setString(c.key, c.value);
    try {
      readSettings(config);
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(TopicFilters, WildcardsMatchWholeLevels) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  const Case cases[] = {
      {"/kxsms/isOnline", "/kxsms/isOnline", true},   {"/kxsms/isOnline", "/kxsms/isOnline/reply", false},
      {"/kxsms/isOnline", "/kxsms/isOnlin", false},   {"/kxsms/+", "/kxsms/isOnline", true},
      {"/kxsms/+", "/kxsms/a/b", false},              {"/kxsms/#", "/kxsms/a/b", true},
      {"/kxsms/#", "/kxsms", true},                   {"#", "/anything/at/all", true},
      {"+/+", "/x", true},                            {"a/+/c", "a//c", true},
      {"a/b", "a/b/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " ~ " + c.topic);
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.matches);
  }
}

TEST(MessageHub, EveryMessageReachesTheReadersAndThePublisherInOrder) {
  EventHub hub;
  std::mutex mutex;
  std::vector<std::string> published;
  hub.setPublisher([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(m);
  });
  hub.start();
  auto a = hub.openStream();
  auto b = hub.openStream();
  constexpr int threads = 4, each = 50;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) hub.post("test", std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& p : posters) p.join();
  for (auto* stream : {&a, &b}) {
    std::vector<std::string> got, batch;
    ASSERT_TRUE(sms_test::wait_until([&] {
      if ((*stream)->wait(batch, std::chrono::milliseconds(50)) == EventStream::Status::messages) {
        got.insert(got.end(), batch.begin(), batch.end());
      }
      return got.size() == threads * each;
    }));
    // each poster's messages keep their order
    std::vector<int> next(threads, 0);
    for (const auto& m : got) {
      const int t = std::stoi(m.substr(0, m.find(':')));
      EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++);
    }
  }
  hub.stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(published.size(), static_cast<std::size_t>(threads * each));
}

TEST(MessageHub, AReaderThatFallsBehindIsDroppedAndTheOthersGoOn) {
  EventHub hub(10000, 8);
  hub.start();
  auto slow = hub.openStream();
  auto quick = hub.openStream();
  std::vector<std::string> got, batch;
  for (int i = 0; i < 20; ++i) {
    hub.post("test", "m" + std::to_string(i));
    // the quick reader takes each message as it comes
    ASSERT_TRUE(sms_test::wait_until([&] {
      if (quick->wait(batch, std::chrono::milliseconds(20)) == EventStream::Status::messages) {
        got.insert(got.end(), batch.begin(), batch.end());
      }
      return got.size() == static_cast<std::size_t>(i + 1);
    }));
  }
  EXPECT_EQ(slow->wait(batch, std::chrono::milliseconds(0)), EventStream::Status::dropped);
  hub.stop();
  EXPECT_EQ(quick->wait(batch, std::chrono::milliseconds(0)), EventStream::Status::closed);
  EXPECT_EQ(hub.openStream(), nullptr);
}

TEST(MessageHub, PostNeverWaitsForTheHubThread) {
  EventHub hub(4); // not started: nothing drains the queue
  for (int i = 0; i < 1000; ++i) hub.post("test", "m");
  // a full queue drops; stopping a hub that never ran returns at once
  hub.stop(std::chrono::milliseconds(0));
  SUCCEED();
}

TEST(MessageHub, StopDeliversWhatIsQueued) {
  EventHub hub;
  std::atomic<int> published{0};
  hub.setPublisher([&](const std::string&) { ++published; });
  hub.start();
  for (int i = 0; i < 100; ++i) hub.post("test", "m");
  hub.stop(std::chrono::milliseconds(5000));
  EXPECT_EQ(published.load(), 100);
  hub.post("test", "after"); // dropped, no crash
  EXPECT_EQ(published.load(), 100);
}

} // namespace
} // namespace kavix_host
