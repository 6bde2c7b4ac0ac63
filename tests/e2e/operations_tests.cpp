// kavix-host and sms-emulator as an operator runs them: start-up refusals and
// warnings, --version, /host/health and /host/ready over a real media link,
// and JSON log lines.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>

#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

// Empty lines are dropped, so the final newline and blank lines add no entry: "a\n\nb\n" gives
// {"a", "b"}. Text without content gives an empty vector, on which a caller's at(0) throws and so
// fails its test.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The search goes on one character after each hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". The log texts counted here cannot overlap themselves, so for
// them it is the plain number of occurrences.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The sockets a process holds, as "socket:[inode]"; a new socket has a new inode.
std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> sockets;
  // The error_code overloads keep the walk from throwing: when the process is gone or its table
  // cannot be read, the loop ends and the sockets found so far are returned, possibly none.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A descriptor can be closed between being listed and being read. Its error goes to a variable
    // of its own, because setting ec would end the whole walk instead of skipping one entry.
    std::error_code readError;
    const std::string target = std::filesystem::read_symlink(it->path(), readError).string();
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves out
    // regular files, pipes and other descriptors.
    if (!readError && target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Each case runs the host until it exits and compares status and standard error. Every file
// written below is wrong in one respect, so the expected line can name exactly one key.
TEST(HostStartup, WrongFlagsAndSettingsAreRefusedWithOneLineAndStatusTwo) {
  TempDir dir;
  dir.write("hostname.json", R"({"sms_rpc":{"address":"localhost"}})");
  dir.write("noscheme.json", R"({"mqtt":{"uri":["tcp://127.0.0.1:1883","127.0.0.1:1884"]}})");
  dir.write("badtype.json", R"({"http":{"port":"x"}})");
  // The secret is a number here. The expected line says "got a number" where the port case quotes
  // its value, so comparing the whole of standard error also proves that the secret is not
  // printed.
  dir.write("secret.json", R"({"sms_rpc":{"secret":918273645}})");
  dir.write("broken.json", R"({"http":)");
  const std::string plugin = Binaries::plugin();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line; // the whole of standard error
  };
  // The flag and the configuration key must describe the accepted form in the same words, so both
  // expectations are built from this one text.
  const std::string uriForm =
      "a broker URI with a scheme (tcp, ssl, mqtt, mqtts, ws or wss), such as tcp://127.0.0.1:1883";
  const Case cases[] = {
      {"port flag",
       {"--plugin", plugin, "--http-port", "abc"},
       "kavix-host: --http-port: expected a port number 0-65535, got 'abc'\n"},
      {"host name flag",
       {"--plugin", plugin, "--sms-address", "localhost"},
       "kavix-host: --sms-address: expected a numeric IPv4 or IPv6 address (host names are not resolved), got "
       "'localhost'\n"},
      {"broker without scheme",
       {"--plugin", plugin, "--mqtt", "127.0.0.1:1883"},
       "kavix-host: --mqtt: expected " + uriForm + ", got '127.0.0.1:1883'\n"},
      {"host name in the file",
       {"--plugin", plugin, "--config", dir.file("hostname.json")},
       "kavix-host: configuration key sms_rpc.address must be a numeric IPv4 or IPv6 address (host names are not "
       "resolved), got 'localhost'\n"},
      {"a broker of a list without scheme",
       {"--plugin", plugin, "--config", dir.file("noscheme.json")},
       "kavix-host: configuration key mqtt.uri must be " + uriForm + ", got '127.0.0.1:1884'\n"},
      {"wrong type in the file",
       {"--plugin", plugin, "--config", dir.file("badtype.json")},
       "kavix-host: configuration key http.port must be an integer, got 'x' (in " + dir.file("badtype.json") + ")\n"},
      {"secret of the wrong type",
       {"--plugin", plugin, "--config", dir.file("secret.json")},
       "kavix-host: configuration key sms_rpc.secret must be a text, got a number (in " + dir.file("secret.json") +
           ")\n"},
      {"malformed file", {"--plugin", plugin, "--config", dir.file("broken.json")}, ""},
      {"unknown flag", {"--plugin", plugin, "--secret", "x"}, "kavix-host: unknown option --secret (see --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HostRun run = runHostToEnd(c.args, dir);
    EXPECT_EQ(run.status, 2) << run.err;
    // An empty line marks a case whose wording is not pinned, as for the malformed file. Status 2
    // and the single line of output are still required of it.
    if (!c.line.empty()) {
      EXPECT_EQ(run.err, c.line);
    }
    // Counting newlines makes sure that the refusal is one complete line, with no usage text or
    // second message after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The refusal has to come before the host opens its ports, so nothing on standard output may
    // speak of listening.
    EXPECT_EQ(run.out.find("listening"), std::string::npos);
  }
  // what cannot be done is status 1: a plugin that cannot be loaded
  EXPECT_EQ(runHostToEnd({"--plugin", dir.file("none.so")}, dir).status, 1);
}

TEST(HostStartup, UnknownKeysAndAMissingSecretAreWarnedAboutOnce) {
  Stack stack;
  stack.startEmulator();
  Stack::HostOptions options;
  // This test starts no broker, so the host runs without MQTT.
  options.mqtt = false;
  // The configuration below has no secret either, so the host starts with none at all and has to
  // warn about it.
  options.secretInEnvironment = false;
  // Two kinds of mistake and one correct key: htp is an unknown section, prot an unknown key in a
  // known section, and mqtt.topic_prefix is valid. The total of 2 below fails if the valid key is
  // reported or if a warning is repeated.
  options.configJson = R"({"htp":{"port":1},"sms_rpc":{"prot":1},"mqtt":{"topic_prefix":"/node-a"}})";
  stack.startHost(options);
  const std::string path = stack.dir().file("host.json");
  const std::string log = stack.host().err();
  EXPECT_EQ(countOf(log, "unknown configuration key"), 2u) << log;
  EXPECT_EQ(countOf(log, "unknown configuration key htp.port in " + path + ", ignored (nearest known: http.port)"), 1u)
      << log;
  EXPECT_EQ(
      countOf(log, "unknown configuration key sms_rpc.prot in " + path + ", ignored (nearest known: sms_rpc.port)"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "Warning kavix-host: no API secret configured: every HTTP route and /host/push refuse; set "
                         "SMS_RPC_SECRET in the environment or sms_rpc.secret in the --config file"),
            1u)
      << log;
  // with a secret there is no such warning
  EXPECT_EQ(stack.stopHost(), 0);
  // The other options are kept, so the second run differs from the first only in having the secret
  // in its environment.
  options.secretInEnvironment = true;
  stack.startHost(options);
  EXPECT_EQ(countOf(stack.host().err(), "no API secret configured"), 0u);
}

TEST(ProgramVersions, BothProgramsTellTheProjectVersionAndCommit) {
  TempDir dir;
  for (const char* program : {Binaries::host(), Binaries::emulator()}) {
    SCOPED_TRACE(program);
    ChildProcess run("version", {program, "--version"}, dir.path());
    ASSERT_TRUE(run.waitForExit(std::chrono::seconds(15)));
    EXPECT_EQ(run.status(), 0);
    // The name is what follows the last slash: "/build/kavix-host" gives "kavix-host". Without a
    // slash rfind returns npos, npos + 1 wraps to 0 and the whole string is taken.
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    const std::string expected = name + " " + SMS_PROJECT_VERSION;
    const std::string out = run.out();
    // The assertion stops the test here on a wrong prefix, because the substr below throws when
    // the output is shorter than the expected text.
    ASSERT_EQ(out.rfind(expected, 0), 0u) << out;
    const std::string rest = out.substr(expected.size());
    // Both forms are accepted: the version alone on its line, or the version followed by a commit
    // in parentheses.
    if (rest != "\n") {
      // " (commit 0123456789ab)\n"
      EXPECT_EQ(rest.rfind(" (commit ", 0), 0u) << out;
      EXPECT_EQ(rest.substr(rest.size() - 2), ")\n") << out;
      // " (commit " has 9 characters, so the search starts at the first digit of the commit. The
      // first character that is not lower-case hexadecimal must be the closing parenthesis, second
      // from the end: with 12 digits that is index 9 + 12 = 21 of 23 characters.
      EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 9), rest.size() - 2) << out;
    }
  }
}

TEST(EmulatorOptions, UnknownOptionsAndMissingValuesSayWhich) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  // --bogus stands both alone and with a value, since an unknown option must be called unknown
  // even when nothing follows it. --port has the same two shapes, but there the missing and the
  // bad value need different messages.
  const Case cases[] = {
      {{"--bogus"}, "sms-emulator: unknown option: --bogus"},
      {{"--bogus", "1"}, "sms-emulator: unknown option: --bogus"},
      {{"--port"}, "sms-emulator: missing value for --port"},
      {{"--port", "abc"}, "sms-emulator: bad value for --port: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{Binaries::emulator()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess run("emulator", args, dir.path());
    ASSERT_TRUE(run.waitForExit(std::chrono::seconds(15)));
    EXPECT_EQ(run.status(), 2);
    // Only the first line is compared, because the usage text follows it on the same stream. Empty
    // output makes at(0) throw, which fails the test as well.
    EXPECT_EQ(linesOf(run.err()).at(0), c.firstLine);
    EXPECT_NE(run.err().find("usage: sms-emulator"), std::string::npos);
  }
}

// GoogleTest builds a new fixture for each test, so every test has its own stack. The logs are
// printed in TearDown, while the stack member still exists.
class HostHealth : public ::testing::Test {
protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << stack.logs();
  }
  // The plugin's entry, or null when the plugin lacks the status interface.
  Poco::JSON::Object::Ptr pluginEntry(const HttpReply& reply) {
    auto object = parseObject(reply.body);
    // The result is also null when the body is not a JSON object or lists a number of plugins
    // other than one, so a caller must check it before the first use.
    if (!object || !object->getArray("plugins") || object->getArray("plugins")->size() != 1) return nullptr;
    return object->getArray("plugins")->getObject(0);
  }
  Stack stack;
};

TEST_F(HostHealth, FollowsTheMediaLinkDownAndUpWithOneLogLineEach) {
  stack.startAll();
  EXPECT_EQ(httpGet(stack.httpPort(), "/host/ready").status, 200);
  HttpReply reply = httpGet(stack.httpPort(), "/host/health");
  auto entry = pluginEntry(reply);
  ASSERT_TRUE(entry) << reply.body;
  // A plugin that cannot report its link is shown as "unknown" and must leave the host healthy.
  // The rest of the test needs link changes, so it is skipped in that case.
  if (entry->getValue<std::string>("link") == "unknown") {
    EXPECT_EQ(reply.status, 200) << "a plugin without link status must not make the host unhealthy";
    GTEST_SKIP() << "the plugin has no kvx::PluginStatusProvider: its link cannot be followed";
  }
  // The link may come up later than the HTTP server, so the state is polled. The reply is then
  // fetched again below, since the one above may date from before the link was up.
  ASSERT_TRUE(sms_test::wait_until([&] { return httpGet(stack.httpPort(), "/host/health").status == 200; }))
      << httpGet(stack.httpPort(), "/host/health").body;
  reply = httpGet(stack.httpPort(), "/host/health");
  entry = pluginEntry(reply);
  EXPECT_EQ(entry->getValue<std::string>("link"), "up");
  EXPECT_EQ(entry->getValue<std::string>("address"), "127.0.0.1:" + std::to_string(stack.smsPort()));
  EXPECT_EQ(parseObject(reply.body)->getValue<std::string>("mqtt"), "connected");

  // The port is kept so that the emulator can come back at the address the host was started with.
  const std::uint16_t port = stack.smsPort();
  stack.killEmulator();
  ASSERT_TRUE(sms_test::wait_until([&] { return httpGet(stack.httpPort(), "/host/health").status == 503; }))
      << "still healthy with the media service gone";
  reply = httpGet(stack.httpPort(), "/host/health");
  auto object = parseObject(reply.body);
  EXPECT_EQ(object->getValue<int>("code"), -1);
  EXPECT_EQ(object->getArray("down")->getElement<std::string>(0), "KavixPluginSms");
  EXPECT_EQ(pluginEntry(reply)->getValue<std::string>("link"), "down");
  EXPECT_FALSE(pluginEntry(reply)->getValue<std::string>("last_error").empty()) << reply.body;
  // reconnection attempts go on about once a second: still one line for the loss
  ASSERT_TRUE(sms_test::wait_until(
      [&] { return countOf(stack.host().err(), "media link of KavixPluginSms down: 127.0.0.1:") == 1; }));
  // Three or more failed attempts. Each one opens a socket of its own, held
  // until the next attempt: new socket inodes in the host's descriptor
  // table count them (no HTTP request meanwhile, so no other socket comes).
  {
    // The wait collects every inode seen over time, not those open at one moment. A socket closed
    // before the next look therefore still counts, and three attempts are recognised although each
    // gives up its socket for the next.
    const std::set<std::string> before = socketsOf(stack.host().pid());
    std::set<std::string> fresh;
    const bool attempted = sms_test::wait_until(
        [&] {
          for (const auto& s : socketsOf(stack.host().pid()))
            if (!before.count(s)) fresh.insert(s);
          return fresh.size() >= 3;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(attempted) << fresh.size() << " reconnection attempts seen";
  }
  // Checked only after the attempts were seen: an exact count of 1 now shows that repeated
  // failures add no further line.
  EXPECT_EQ(countOf(stack.host().err(), "media link of KavixPluginSms down"), 1u) << stack.host().err();

  stack.startEmulator({}, port);
  ASSERT_TRUE(sms_test::wait_until([&] { return httpGet(stack.httpPort(), "/host/health").status == 200; },
                                   std::chrono::seconds(20)));
  EXPECT_EQ(parseObject(httpGet(stack.httpPort(), "/host/health").body)->getValue<std::string>("msg"), "ok");
  EXPECT_TRUE(sms_test::wait_until(
      [&] { return countOf(stack.host().err(), "Information kavix-host: media link of KavixPluginSms up") >= 1; }));
  // Counted once more after the recovery, this time with the level in front: the whole cycle of
  // loss, retries and return may leave one warning only.
  EXPECT_EQ(countOf(stack.host().err(), "Warning kavix-host: media link of KavixPluginSms down"), 1u);
}

TEST_F(HostHealth, AnswersAtOnceWhileEveryCallWaitsForAHungService) {
  stack.startBroker();
  // Every answer of the service is held back for 4 s, so a call stays pending in the host
  // throughout the health requests below, as long as those are quick.
  stack.startEmulator({"--delay-ms", "4000"});
  stack.startHost();
  const std::string target =
      "/index/api/sms/isOnline?" + query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}});
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 16; ++i) {
    calls.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole test program. It is swallowed
      // here, and the failed call shows up as a count below 16.
      try {
        httpGet(stack.httpPort(), target);
        ++answered;
      } catch (const std::exception&) {
      }
    });
  }
  long long slowest = 0;
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = httpGet(stack.httpPort(), "/host/health");
    // The worst of the 20 times is kept, not the average, so a single blocked health request is
    // enough to fail the test.
    slowest = std::max(slowest, msSince(started));
    // Either state of health is accepted while the service hangs. What matters here is that an
    // answer comes, and how fast.
    EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.status;
  }
  // The threads use the stack and the counter by reference and must be joined before these go.
  // After the join the count is final.
  for (auto& t : calls) t.join();
  EXPECT_EQ(answered.load(), 16);
  std::cout << "slowest of 20 health requests during 16 hung calls: " << slowest << " ms" << std::endl;
  // the calls wait 4 s each: a health check that called the service would too
  EXPECT_LT(slowest, 1000);
}

TEST(HostLogs, JsonFormatWritesOneObjectALine) {
  Stack stack;
  stack.startBroker();
  stack.startEmulator();
  Stack::HostOptions options;
  options.extra = {"--log-format", "json"};
  stack.startHost(options);
  // The secret travels in the URL on purpose: the last check of this test looks for it in the log
  // that this request may have added to.
  EXPECT_EQ(
      httpGet(stack.httpPort(), "/index/api/sms/isOnline?secret=" + stack.secret() + "&app=live&stream=demo").status,
      200);
  // The host is stopped before its log is read, so the lines of the shutdown are held to the same
  // format.
  EXPECT_EQ(stack.stopHost(), 0);
  const auto lines = linesOf(stack.host().err());
  ASSERT_GE(lines.size(), 3u);
  bool sawReady = false;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto object = parseObject(line);
    ASSERT_TRUE(object) << "not a JSON object";
    for (const char* member : {"time", "level", "source", "message"}) EXPECT_TRUE(object->has(member)) << member;
    const std::string time = object->getValue<std::string>("time");
    // Only 'd' is a placeholder; every other character must appear as it stands.
    // "2024-01-02T03:04:05.678Z" matches, while a time without milliseconds fails on its length.
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ"; // d: a digit
    // The sizes are compared first, which keeps time[i] in range in the loop. The loop stops at
    // the first mismatch.
    bool matches = time.size() == form.size();
    for (std::size_t i = 0; matches && i < form.size(); ++i) {
      // isdigit is undefined for negative values, and a plain char can be negative, hence the
      // cast.
      matches = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0 : time[i] == form[i];
    }
    EXPECT_TRUE(matches) << time;
    sawReady = sawReady || object->getValue<std::string>("message").rfind("kavix-host ready:", 0) == 0;
  }
  EXPECT_TRUE(sawReady);
  EXPECT_EQ(stack.host().err().find(stack.secret()), std::string::npos);
}

} // namespace
} // namespace e2e
