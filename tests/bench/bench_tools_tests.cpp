// mqtt_load and mqtt_echo as processes against a broker started by the test.
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "stack.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::Stack;

// The key=value pairs of mqtt_load's result line.
std::map<std::string, std::string> resultOf(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Other output is skipped. If several result lines appear, their fields merge and the later
    // value wins.
    if (line.rfind("mqtt_load ", 0) != 0) continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      // Splits at the first '=', so completed=500 becomes completed and 500. Words without one,
      // such as the leading program name, are dropped.
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

// A missing field gives -1, which fails the checks for equality with 0 and for values above 0, but
// would pass an upper bound alone. Text that does not start with a number makes stoll throw.
long long number(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto it = fields.find(name);
  return it == fields.end() ? -1 : std::stoll(it->second);
}

// GoogleTest builds a new fixture object for each test, so every test talks to a broker of its
// own, at the port read from the stack once it is started.
class BenchTools : public ::testing::Test {
protected:
  void SetUp() override {
    stack.startBroker();
    uri = "tcp://127.0.0.1:" + std::to_string(stack.brokerPort());
  }
  std::unique_ptr<ChildProcess> startEcho(const std::string& prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args{MQTT_ECHO_BIN, "--uri", uri, "--prefix", prefix};
    args.insert(args.end(), more.begin(), more.end());
    auto echo = std::make_unique<ChildProcess>("mqtt_echo", args, stack.dir().path());
    // EXPECT rather than ASSERT, because the fatal macros cannot be used in a function that
    // returns a value. Waiting for the ready line keeps the load from starting before the
    // responder has announced itself.
    EXPECT_TRUE(echo->waitForOutput("mqtt_echo ready", 15s)) << echo->errTail();
    return echo;
  }
  // Runs mqtt_load to its end (bounded) and returns its result fields.
  std::map<std::string, std::string> load(std::vector<std::string> args, int* status = nullptr,
                                          std::string* err = nullptr) {
    std::vector<std::string> all{MQTT_LOAD_BIN, "--uri", uri};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess run("mqtt_load", all, stack.dir().path());
    EXPECT_TRUE(run.waitForExit(60s)) << run.errTail();
    if (status) *status = run.stop(9, 0ms);
    if (err) *err = run.err();
    // Without a result line the map is empty, which the tests check before they read numbers from
    // it.
    return resultOf(run.out());
  }

  Stack stack;
  std::string uri;
};

// Runs the same responder under both QoS levels; SCOPED_TRACE names the level in a failure
// message.
TEST_F(BenchTools, EveryRequestToTheEchoIsAnsweredAndCounted) {
  auto echo = startEcho("echo");
  for (const char* qos : {"0", "1"}) {
    SCOPED_TRACE(qos);
    // The name given to --watch comes back inside a field name: echo=<pid> yields the
    // rss_echo_end_kb checked below.
    const auto r = load({"--nodes", "echo", "--qos", qos, "--inflight", "8", "--procs", "2", "--connections", "2",
                         "--warmup", "0.2", "--duration", "1", "--watch", "echo=" + std::to_string(echo->pid())});
    // Stops here when there is no result, since each number below would only read as -1.
    ASSERT_FALSE(r.empty());
    EXPECT_GT(number(r, "completed"), 0);
    EXPECT_EQ(number(r, "errors"), 0);
    EXPECT_EQ(number(r, "lost"), 0);
    EXPECT_EQ(number(r, "late"), 0);
    EXPECT_GT(number(r, "p50_us"), 0);
    EXPECT_GE(number(r, "p99_us"), number(r, "p50_us"));
    EXPECT_GT(number(r, "rss_echo_end_kb"), 0);
  }
}

TEST_F(BenchTools, ACountRunSendsExactlyThatManyRequestsOverSeveralNodes) {
  auto a = startEcho("a");
  auto b = startEcho("b", {"--workers", "2"}); // replies from threads of its own
  // --requests is the total for the run, not a share per process or node: two processes and two
  // nodes still give 500 sent, not 1000 or 2000.
  const auto r = load({"--nodes", "a,b", "--qos", "1", "--inflight", "3", "--procs", "2", "--requests", "500"});
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(number(r, "sent"), 500);
  EXPECT_EQ(number(r, "completed"), 500);
  EXPECT_EQ(number(r, "lost"), 0);
  EXPECT_EQ(number(r, "nodes"), 2);
}

TEST_F(BenchTools, TheHostAnswersTheLoadClient) {
  // No echo is started here: the host itself answers, with the emulator brought up before it. The
  // longer ready limit leaves the host up to 15 s to give its first answer.
  stack.startEmulator();
  Stack::HostOptions options;
  options.logLevel = "warning";
  stack.startHost(options);
  const auto r = load({"--qos", "0", "--inflight", "4", "--requests", "200", "--ready-ms", "15000"});
  ASSERT_FALSE(r.empty()) << stack.logs();
  EXPECT_EQ(number(r, "completed"), 200);
  EXPECT_EQ(number(r, "errors"), 0);
  EXPECT_EQ(number(r, "lost"), 0);
}

TEST_F(BenchTools, RepliesThatStopComingAreCountedLostWithinTheTimeLimit) {
  // the responder answers 60 messages (the readiness probe among them), then none
  ChildProcess echo("mqtt_echo", {MQTT_ECHO_BIN, "--uri", uri, "--prefix", "echo", "--max-replies", "60"},
                    stack.dir().path());
  ASSERT_TRUE(echo.waitForOutput("mqtt_echo ready", 15s)) << echo.errTail();
  // Taken after the responder is ready, so its start-up time does not count against the limit
  // below.
  const auto started = std::chrono::steady_clock::now();
  const auto r =
      load({"--nodes", "echo", "--inflight", "4", "--warmup", "0", "--duration", "1", "--timeout-ms", "300"});
  ASSERT_FALSE(r.empty());
  EXPECT_GT(number(r, "completed"), 0);
  // The readiness probe uses up at least one of the 60 replies, so at most 59 requests can
  // complete.
  EXPECT_LT(number(r, "completed"), 60);
  EXPECT_GE(number(r, "lost"), 4); // at least those in flight when it fell silent
  EXPECT_EQ(number(r, "errors"), 0);
  // With no errors, each request sent must end up as completed or lost; one missing from both
  // counts would break the sum.
  EXPECT_EQ(number(r, "sent"), number(r, "completed") + number(r, "lost"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// No responder is started, so the readiness probe gets no answer. The run must then end with a
// non-zero status and no result line, and name the topic it tried on stderr.
TEST_F(BenchTools, ANodeThatNeverAnswersEndsTheRunWithinTheReadyLimit) {
  int status = 0;
  std::string err;
  const auto started = std::chrono::steady_clock::now();
  const auto r = load({"--nodes", "nobody", "--ready-ms", "500", "--duration", "1"}, &status, &err);
  EXPECT_TRUE(r.empty());
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("no answer on nobody/kxsms/isOnline"), std::string::npos) << err;
  // Far more than the 500 ms ready limit, to allow for a slow machine, yet well under the 60 s
  // that load() would wait for a hung process.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

} // namespace
