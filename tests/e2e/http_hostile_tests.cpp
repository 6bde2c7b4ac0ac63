// kavix-host's HTTP front against hostile and broken clients, on the real
// stack (mosquitto, sms-emulator, kavix-host with the plugin): one table of
// raw exchanges with the status and body each must get, and a crowd of
// idle and slow connections beside a well-behaved client.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probes.h"
#include "raw_http.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string post(const std::string& target, const std::string& type, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string refusal(const std::string& message) { return R"({"code":-1,"msg":")" + message + "\"}"; }

struct Expected {
  int status;
  std::string body;
};

struct HostileCase {
  const char* what;
  std::string bytes;
  bool halfClose;
  std::vector<Expected> replies;
  bool closes; // the server ends the connection after its replies
};

class HostileHttp : public ::testing::Test {
protected:
  void SetUp() override { stack.startAll(); }
  void TearDown() override {
    EXPECT_EQ(stack.host().err().find(stack.secret()), std::string::npos) << "the secret appears in the host's log";
    if (HasFailure()) std::cerr << stack.logs();
  }
  Stack stack;
};

TEST_F(HostileHttp, EachCaseGetsItsStatusAndBodyAndReachesNoOperation) {
  const std::string s = stack.secret();
  const std::string api = "/index/api/sms/";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const std::string online = R"({"code":0,"msg":"success","online":true})";
  const std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a\x5a", 15);
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";

  const HostileCase cases[] = {
      // the eight mends
      {"Content-Length longer than the body, then a half-close",
       "POST " + api + "setConfig?secret=" + s + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
           "\r\nContent-Length: 40\r\n\r\nkey=server_id&value=abc",
       true,
       {{400, refusal("request body incomplete")}},
       true},
      {"chunked body without its last chunk, then a half-close",
       "POST " + api + "setConfig?secret=" + s + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
           "\r\nTransfer-Encoding: chunked\r\n\r\n17\r\nkey=server_id&value=abc\r\n",
       true,
       {{400, refusal("request body incomplete")}},
       true},
      {"chunked body with a bad chunk-size line",
       "POST " + api + "setConfig?secret=" + s + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + form +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nkey=server_id&value=abc\r\n0\r\n\r\n",
       false,
       {{400, refusal("malformed chunked body")}},
       true},
      {"invalid UTF-8 in a query value",
       get(api + "isOnline?secret=" + s + "&app=%FF%FE&stream=demo"),
       false,
       {{400, refusal("parameter app is not valid UTF-8")}},
       false},
      {"invalid UTF-8 in a form value",
       post(api + "isOnline", form, "secret=" + s + "&app=live&stream=%C0%AF"),
       false,
       {{400, refusal("parameter stream is not valid UTF-8")}},
       false},
      {"integer below the 64-bit range in a JSON body",
       post(api + "setConfig?secret=" + s, json, R"({"key":"max_streams","value":-9223372036854775809})"),
       false,
       {{400, refusal("integer out of the 64-bit range in JSON member value")}},
       false},
      {"2^70 in a JSON body",
       post(api + "setConfig?secret=" + s, json, R"({"key":"max_streams","value":1180591620717411303424})"),
       false,
       {{400, refusal("integer out of the 64-bit range in JSON member value")}},
       false},
      {"Content-Length: abc",
       "POST /host/push HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n{}",
       false,
       {{400, refusal("malformed Content-Length")}},
       true},
      {"Content-Length: 2^64",
       "POST /host/push HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n{}",
       false,
       {{400, refusal("malformed Content-Length")}},
       true},
      {"event stream without the secret",
       get("/host/messages"),
       false,
       {{200, refusal("secret parameter must provide")}},
       false},
      {"event stream with a wrong secret",
       get("/host/messages", "X-Api-Secret: " + s + "x\r\n"),
       false,
       {{200, refusal("secret parameter is invalid")}},
       false},
      {"JSON sent as a form",
       post(api + "isOnline?secret=" + s, form, R"(  {"app":"live","stream":"demo"})"),
       false,
       {{400, refusal("body looks like JSON: send Content-Type: application/json")}},
       false},
      // what held before
      {"header over the limit",
       get("/host/health", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"),
       false,
       {{431, refusal("request header too large")}},
       true},
      {"10 MB body",
       post(api + "isOnline?secret=" + s, form, std::string(10 * 1024 * 1024, 'a')),
       false,
       {{413, refusal("request body too large")}},
       true},
      {"bad percent escape in the query",
       get(api + "isOnline?secret=" + s + "&app=%zz"),
       false,
       {{400, refusal("malformed url-encoded parameters")}},
       false},
      {"bad percent escape in the path",
       get("/index/api/sms/is%zzOnline"),
       false,
       {{400, refusal("malformed request target")}},
       false},
      {"100k-deep JSON",
       post(api + "isOnline?secret=" + s, json, deep),
       false,
       {{400, refusal("malformed JSON body")}},
       false},
      {"lone surrogate escape in JSON",
       post(api + "isOnline?secret=" + s, json, R"({"app":"\ud800","stream":"x"})"),
       false,
       {{400, refusal("malformed JSON body")}},
       false},
      {"number past a double in JSON",
       post(api + "setConfig?secret=" + s, json, R"({"key":"hls_segment_sec","value":1e999})"),
       false,
       {{400, refusal("number out of range in JSON member value")}},
       false},
      {"two pipelined requests",
       get("/host/ready") + get(api + "isOnline?secret=" + s + "&app=live&stream=demo"),
       false,
       {{200, R"({"code":0,"msg":"ready"})"}, {200, online}},
       false},
      {"TLS bytes on the plain port", tls, false, {{400, refusal("malformed request")}}, true},
      {"request line without a version",
       "GET /host/health\r\n\r\n",
       false,
       {{400, refusal("malformed request")}},
       true},
      {"field without a colon",
       "GET /host/health HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n",
       false,
       {{400, refusal("malformed request")}},
       true},
      {"NUL in a field value",
       get("/host/health", std::string("X-A: a") + '\0' + "b\r\n"),
       false,
       {{400, refusal("malformed request")}},
       true},
      {"unknown HTTP version",
       "GET /host/health HTTP/1.2\r\nHost: x\r\n\r\n",
       false,
       {{400, refusal("malformed request")}},
       true},
      {"Content-Length and chunked together",
       "POST /host/push HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       false,
       {{400, refusal("unsupported Transfer-Encoding")}},
       true},
      {"a coding other than chunked",
       "POST /host/push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}",
       false,
       {{400, refusal("unsupported Transfer-Encoding")}},
       true},
      {"head cut short by a half-close",
       "GET /host/health HTTP/1.1\r\nHost: x\r\n",
       true,
       {{400, refusal("request head incomplete")}},
       true},
      {"100-continue with a body over the limit",
       "POST " + api + "isOnline HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n",
       false,
       {{413, refusal("request body too large")}},
       true},
      {"unknown method on a host route",
       "BREW /host/health HTTP/1.1\r\nHost: x\r\n\r\n",
       false,
       {{405, refusal("method not allowed")}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Exchange result = exchange(stack.httpPort(), c.bytes, c.halfClose, c.replies.size());
    if (result.replies.size() != c.replies.size()) {
      ADD_FAILURE() << result.replies.size() << " replies, " << c.replies.size() << " expected";
      continue;
    }
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(result.replies[i].status, c.replies[i].status) << result.replies[i].head;
      EXPECT_EQ(result.replies[i].body, c.replies[i].body);
    }
    const bool saysClose = result.replies.back().head.find("\r\nConnection: close") != std::string::npos;
    EXPECT_EQ(saysClose, c.closes) << result.replies.back().head;
    if (!c.halfClose) {
      EXPECT_EQ(result.closedByServer, c.closes);
    }
  }
  // none of the refused setConfig calls reached the service
  const auto value = [&](const std::string& key) {
    return httpGet(stack.httpPort(), api + "getConfig?secret=" + s + "&key=" + key).body;
  };
  EXPECT_EQ(value("server_id"), R"({"code":0,"key":"server_id","msg":"success","value":"sms-emulator"})");
  EXPECT_EQ(value("max_streams"), R"({"code":0,"key":"max_streams","msg":"success","value":64})");
  EXPECT_EQ(value("hls_segment_sec"), R"({"code":0,"key":"hls_segment_sec","msg":"success","value":2})");
  // a refused framing is logged
  EXPECT_NE(stack.host().err().find("malformed Content-Length"), std::string::npos);
}

std::size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Open descriptors of a process; 0 when it cannot be read.
std::size_t descriptorsOf(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

TEST(HttpCrowd, WellBehavedRequestsAreServedBesideTenThousandIdleAndSlowConnections) {
  constexpr std::size_t idle = 5000, slow = 5000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < idle + slow + 1000) {
    GTEST_SKIP() << "the hard limit of open files (" << limit.rlim_max << ") is below what the test needs";
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  Stack stack;
  stack.startBroker();
  stack.startEmulator();
  Stack::HostOptions options;
  // Long enough that neither crowd is closed by a deadline during the test:
  // room for the well-behaved client comes from the cap alone.
  options.configJson = R"({"http":{"keep_alive_timeout":120,"request_timeout":120,"max_connections":10000}})";
  options.logLevel = "information";
  stack.startHost(options);
  const std::uint16_t port = stack.httpPort();
  const std::size_t threadsBefore = threadsOf(stack.host().pid());
  const std::size_t descriptorsBefore = descriptorsOf(stack.host().pid());

  std::vector<int> crowd;
  crowd.reserve(idle + slow);
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{crowd};
  for (std::size_t i = 0; i < idle + slow; ++i) crowd.push_back(connectLoopback(port));
  for (std::size_t i = idle; i < crowd.size(); ++i) ::fcntl(crowd[i], F_SETFL, O_NONBLOCK);

  // The slow half sends a head that never ends, a byte at a time.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /host/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t at = 0;
    while (!done) {
      const char byte = at < head.size() ? head[at] : 'a';
      ++at;
      for (std::size_t i = idle; i < crowd.size() && !done; ++i) ::send(crowd[i], &byte, 1, MSG_NOSIGNAL);
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      thread.join();
    }
  } join{done, trickle};
  // the host has taken them all in: each holds a descriptor of the host's
  ASSERT_TRUE(sms_test::wait_until([&] { return descriptorsOf(stack.host().pid()) >= descriptorsBefore + idle + slow; },
                                   std::chrono::seconds(30)))
      << descriptorsOf(stack.host().pid()) << " descriptors, " << descriptorsBefore << " before the crowd";

  const std::string target =
      "/index/api/sms/isOnline?" + query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}});
  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const auto started = Clock::now();
    RawHttpConnection client(port, std::chrono::seconds(5));
    const HttpReply reply = client.request("GET", target);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"msg":"success","online":true})");
  }
  std::vector<double> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  std::cout << "requests beside " << idle << " idle and " << slow << " slow connections: p50 " << sorted[10]
            << " ms, max " << sorted.back() << " ms" << std::endl;
  for (double ms : took) EXPECT_LT(ms, 1000.0);
  // no thread per connection
  const std::size_t threadsDuring = threadsOf(stack.host().pid());
  std::cout << "host threads: " << threadsBefore << " before, " << threadsDuring << " with the crowd" << std::endl;
  EXPECT_LT(threadsDuring, threadsBefore + 20);
  EXPECT_TRUE(stack.host().running());
  if (HasFailure()) std::cerr << stack.logs();
}

} // namespace
} // namespace e2e
