// kavix-host's HTTP front against hostile and broken clients, on the real
// stack (mosquitto, sms-emulator or the fake media service, kavix-host with
// the plugin): one table of raw exchanges with the status and body each must
// get, a crowd of idle and slow connections beside a well-behaved client, and
// crowds of callers against a silent service, at shutdown, with big bodies,
// behind a flood of new connections and in busy keep-alive use.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "certificates.h"
#include "fake_media_service.h"
#include "probes.h"
#include "raw_http.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// `extra` holds whole header lines, each with its own CRLF, because the blank line that ends the
// head follows it directly. With `extra` empty, the CRLF after the Host line and the last one form
// that blank line.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Content-Length is taken from the body's real size, so the framing is right however odd the body
// is. A case that needs wrong framing has to spell out its bytes instead.
std::string post(const std::string& target, const std::string& type, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The error envelope as the host must send it, compared byte for byte, so the member order counts.
// The message goes in unescaped and must therefore hold no quote or backslash.
std::string refusal(const std::string& message) { return R"({"code":-1,"msg":")" + message + "\"}"; }

// One reply a case must get, with `body` matched in full and not as a part.
struct Expected {
  int status;
  std::string body;
};

// One row of the tables: the bytes to send as they stand, whether the client then ends its sending
// side, and the replies due in order. An empty `replies` means that the connection must end
// without any HTTP reply.
struct HostileCase {
  const char* what;
  std::string bytes;
  bool halfClose;
  std::vector<Expected> replies;
  bool closes; // the server ends the connection after its replies
};

// Each test of this fixture gets a stack of its own, so settings changed by one test cannot show
// up in another. Within a test the cases share one host, and damage done by one case shows in
// those after it.
class HostileHttp : public ::testing::Test {
protected:
  void SetUp() override { stack.startAll(); }
  // Many cases carry the secret in the query or a header, so a log line that copied a request
  // target whole would fail here. The check runs before HasFailure() is asked, so its own failure
  // prints the logs too.
  void TearDown() override {
    EXPECT_EQ(stack.host().err().find(stack.secret()), std::string::npos) << "the secret appears in the host's log";
    if (HasFailure()) std::cerr << stack.logs();
  }
  Stack stack;
};

// Works in two parts: first each row's replies and the fate of its connection are compared, then
// the settings that the refused calls tried to change are read back. The second part shows that a
// refusal was more than a reply.
TEST_F(HostileHttp, EachCaseGetsItsStatusAndBodyAndReachesNoOperation) {
  const std::string s = stack.secret();
  const std::string api = "/index/api/sms/";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const std::string online = R"({"code":0,"msg":"success","online":true})";
  // The length is given because the bytes contain NULs: built from the bare literal, the string
  // would stop at the first of them and hold 4 bytes instead of 15.
  const std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a\x5a", 15);
  // The brackets balance, so the text is well-formed JSON, and its depth of 100,000 arrays is the
  // only ground for refusing it.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";

  // The numbers sit just past a limit. The form body is 23 bytes, so a Content-Length of 40 leaves
  // 17 missing, while the chunk size 17 is hexadecimal for exactly 23 and only the last chunk is
  // absent. The integers are one below the signed 64-bit minimum, 2^70, and 2^64 for the length.
  // `closes` is true where the host cannot tell or will not read to where the request ends, since
  // a next request could not be found; a request that was framed well but refused for its content
  // leaves the connection open.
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
    // A wrong number of replies ends this case only, so the rest of the table still runs. It also
    // guards what follows: the loop indexes both lists with the same i, and back() needs at least
    // one reply, which each row of this table has.
    if (result.replies.size() != c.replies.size()) {
      ADD_FAILURE() << result.replies.size() << " replies, " << c.replies.size() << " expected";
      continue;
    }
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(result.replies[i].status, c.replies[i].status) << result.replies[i].head;
      EXPECT_EQ(result.replies[i].body, c.replies[i].body);
    }
    // Only the last reply is asked, as it is the one after which the connection may end. The
    // leading CRLF ties the match to the start of a header line.
    const bool saysClose = result.replies.back().head.find("\r\nConnection: close") != std::string::npos;
    EXPECT_EQ(saysClose, c.closes) << result.replies.back().head;
    // After a half-close the client has already ended its own side, so the end of the connection
    // says little about the host's choice; there the Connection header alone is checked.
    if (!c.halfClose) {
      EXPECT_EQ(result.closedByServer, c.closes);
    }
  }
  // none of the refused setConfig calls reached the service
  const auto value = [&](const std::string& key) {
    // Asks with the right secret and through the same host, so the value is the one the service
    // holds after all the cases have run.
    return httpGet(stack.httpPort(), api + "getConfig?secret=" + s + "&key=" + key).body;
  };
  // These are the three keys named by the refused setConfig rows, which tried abc, integers out of
  // range and 1e999. Had one got through, the value here would differ from the emulator's own.
  EXPECT_EQ(value("server_id"), R"({"code":0,"key":"server_id","msg":"success","value":"sms-emulator"})");
  EXPECT_EQ(value("max_streams"), R"({"code":0,"key":"max_streams","msg":"success","value":64})");
  EXPECT_EQ(value("hls_segment_sec"), R"({"code":0,"key":"hls_segment_sec","msg":"success","value":2})");
  // a refused framing is logged
  EXPECT_NE(stack.host().err().find("malformed Content-Length"), std::string::npos);
}

// The same kind of table on a port that speaks TLS only: what is not a TLS
// handshake is refused and closed at once (a plain HTTP request is told why,
// in plain HTTP), and a client speaking TLS is served between the cases.
TEST(HostileHttps, WhatIsNoTlsHandshakeIsRefusedAndClosedAtOnce) {
  TempDir certs;
  ASSERT_TRUE(makeCa(certs, "ca"));
  ASSERT_TRUE(makeCertificate(certs, "ca", "server", "subjectAltName=IP:127.0.0.1"));
  // The paths are pasted into the JSON without escaping, which holds as long as the temporary
  // directory's name has no quote or backslash.
  const std::string config = R"({"http":{"tls_cert_file":")" + certs.file("server.crt") + R"(","tls_key_file":")" +
                             certs.file("server.key") + "\"}}";
  Stack stack;
  stack.startEmulator();
  Stack::HostOptions options;
  options.mqtt = false;
  options.configJson = config;
  stack.startHost(options);
  const std::string plain = refusal("this port speaks HTTPS only");
  // The same bytes that the plain port answers with a 400. Here they are the start of a handshake,
  // and the half-close in the table cuts it off. The explicit length keeps the NULs.
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x5a\x5a\x5a", 15);
  // Only what reads as an ordinary HTTP request gets the explanation in plain HTTP; the last four
  // rows expect an end without an HTTP reply. The lengths 14 and 7 are given because those
  // literals contain a NUL, in the first one as its very first byte.
  const HostileCase cases[] = {
      {"a plain HTTP request", get("/host/ready"), false, {{400, plain}}, true},
      {"a plain request with a body",
       post("/host/push?secret=" + stack.secret(), "application/json", R"({"interface":"isOnline"})"),
       false,
       {{400, plain}},
       true},
      {"a proxy's CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\n", false, {{400, plain}}, true},
      {"garbage bytes", std::string("\x00\xff\x13garbage\r\n\r\n", 14), false, {}, true},
      {"an HTTP/2 preface in clear", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, {}, true},
      {"a TLS alert instead of a handshake", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false, {}, true},
      {"a handshake cut short by a half-close", helloStart, true, {}, true},
  };
  // The well-behaved client verifies the certificate against the test's CA, so status 0 means a
  // full handshake and not just an open port. Its limit of 5 s lies below the 10 s the test waits
  // for the process, so curl reports its own time-out.
  const std::string served = "curl -sS --max-time 5 --cacert " + certs.file("ca.crt") +
                             " https://127.0.0.1:" + std::to_string(stack.httpPort()) + "/host/ready";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the connection is made, so the bound of 1 s below covers connecting, sending
    // and the host's closing.
    const auto start = Clock::now();
    const Exchange result = exchange(stack.httpPort(), c.bytes, c.halfClose, c.replies.size(), 3s);
    std::vector<RawReply> http;
    for (const auto& reply : result.replies) {
      // Status -1 marks bytes that are not HTTP. They are dropped before counting, so a row with
      // no expected reply passes whether or not the host sends an alert before it closes.
      if (reply.status != -1) http.push_back(reply); // a TLS alert is no reply
    }
    // Stops the whole test at the first mismatch, and keeps the indexing below within both lists.
    ASSERT_EQ(http.size(), c.replies.size());
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(http[i].status, c.replies[i].status) << http[i].head;
      EXPECT_EQ(http[i].body, c.replies[i].body);
      EXPECT_NE(http[i].head.find("\r\nConnection: close"), std::string::npos);
    }
    EXPECT_TRUE(result.closedByServer);
    EXPECT_LT(Clock::now() - start, 1s);
    // a client speaking TLS is answered between them
    ChildProcess curl("curl", {"/bin/sh", "-c", served}, certs.path());
    ASSERT_TRUE(curl.waitForExit(10s));
    EXPECT_EQ(curl.status(), 0) << curl.err();
    EXPECT_EQ(curl.out(), R"({"code":0,"msg":"ready"})");
  }
  // The refusals must also leave a trace for the operator, naming the peer. The port is left out
  // of the match because it changes with each connection.
  EXPECT_NE(stack.host().err().find("TLS with 127.0.0.1:"), std::string::npos) << stack.host().errTail();
  EXPECT_EQ(stack.stopHost(SIGTERM), 0);
}

// Reads the kernel's count from /proc. The 8 skips the label "Threads:", and stoul passes over the
// blanks after it. The result is 0 when the file or the line is missing, for example once the
// process is gone.
std::size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Open descriptors of a process; 0 when it cannot be read.
std::size_t descriptorsOf(pid_t pid) {
  // The overloads with an error code are used because the directory belongs to a live process and
  // can change or vanish while it is read; an error ends the loop instead of throwing.
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The cap equals the size of the crowd, 10,000, so the host is full when the well-behaved client
// arrives and each of its connections needs room made for it.
TEST(HttpCrowd, WellBehavedRequestsAreServedBesideTenThousandIdleAndSlowConnections) {
  constexpr std::size_t idle = 5000, slow = 5000;
  // This process holds the client end of each connection, so its own limit of open files must be
  // raised. It has to happen before the stack starts, because child processes inherit the limit
  // and the host needs as many descriptors.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The extra 1,000 leaves room for all other files: with a crowd of 10,000, a hard limit below
  // 11,000 skips the test, since the connections would fail for reasons that have nothing to do
  // with the host.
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
  // Both counts are taken once the host is up and before the first connection, so that later
  // figures can be read as what the crowd added.
  const std::size_t threadsBefore = threadsOf(stack.host().pid());
  const std::size_t descriptorsBefore = descriptorsOf(stack.host().pid());

  std::vector<int> crowd;
  crowd.reserve(idle + slow);
  // Closes the crowd however the test ends, a failed ASSERT included. It holds a reference, so
  // descriptors added later are covered. It is declared before the trickling thread's guard and so
  // is destroyed after it: the descriptors outlive the thread that writes to them.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{crowd};
  for (std::size_t i = 0; i < idle + slow; ++i) crowd.push_back(connectLoopback(port));
  // Entries from 5,000 on are the slow half. They are made non-blocking because one thread serves
  // them all, and a single full send buffer would otherwise hold up the bytes for the others.
  for (std::size_t i = idle; i < crowd.size(); ++i) ::fcntl(crowd[i], F_SETFL, O_NONBLOCK);

  // The slow half sends a head that never ends, a byte at a time.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /host/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t at = 0;
    while (!done) {
      // Once the prepared head is used up, 'a' follows for ever. As the head stops inside the
      // X-Slow value, the bytes only lengthen that value and the blank line never comes.
      const char byte = at < head.size() ? head[at] : 'a';
      ++at;
      for (std::size_t i = idle; i < crowd.size() && !done; ++i) ::send(crowd[i], &byte, 1, MSG_NOSIGNAL);
      // One byte for each connection about every 200 ms. The pause is cut into ten slices of 20 ms
      // so that the thread notices `done` quickly at the end of the test.
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Needed for each way out of the test: destroying a std::thread that is still joinable ends the
  // program. It runs before the Closer, so no byte is sent to a descriptor number that was closed
  // and perhaps given out again.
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
    // The clock starts before the connection is opened, so the time the host needs to make room
    // for a new client is part of the figure.
    const auto started = Clock::now();
    RawHttpConnection client(port, std::chrono::seconds(5));
    const HttpReply reply = client.request("GET", target);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"code":0,"msg":"success","online":true})");
  }
  // Of the 20 sorted values, index 10 is the eleventh, the upper of the two middle ones.
  std::vector<double> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  std::cout << "requests beside " << idle << " idle and " << slow << " slow connections: p50 " << sorted[10]
            << " ms, max " << sorted.back() << " ms" << std::endl;
  for (double ms : took) EXPECT_LT(ms, 1000.0);
  // no thread per connection
  const std::size_t threadsDuring = threadsOf(stack.host().pid());
  std::cout << "host threads: " << threadsBefore << " before, " << threadsDuring << " with the crowd" << std::endl;
  // The bound of 20 leaves room for the host's pool to grow a little. A thread for each connection
  // would add thousands.
  EXPECT_LT(threadsDuring, threadsBefore + 20);
  EXPECT_TRUE(stack.host().running());
  if (HasFailure()) std::cerr << stack.logs();
}

// ---------------------------------------------------------------- crowds of callers

// What one caller of a crowd got: its first reply, when it came (from the
// request's send) and whether the server ended the connection first.
struct CallerOutcome {
  RawReply reply;
  bool answered = false;
  // Never set together with `answered`, because a caller is no longer polled once either is true.
  // If both are false, the limit passed with neither a reply nor an end.
  bool endedUnanswered = false;
  // Milliseconds from just before the send to the moment the reply or the end was read; stays 0
  // for a caller that got neither.
  double ms = 0;
};

// Opens `n` connections, sends `request(i)` on each at once and reads each
// one's first reply, all on this thread; `during` runs once every request
// is sent. Returns once every caller is answered or ended, or `limit` passed.
std::vector<CallerOutcome> callAtOnce(std::uint16_t port, std::size_t n,
                                      const std::function<std::string(std::size_t)>& request,
                                      std::chrono::milliseconds limit, const std::function<void()>& during = {}) {
  std::vector<int> fds;
  std::vector<CallerOutcome> outcomes(n);
  std::vector<std::string> in(n);
  std::vector<Clock::time_point> sent(n);
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};
  // All connections are opened before the first request is sent, so the time spent connecting does
  // not spread the requests out.
  for (std::size_t i = 0; i < n; ++i) fds.push_back(connectLoopback(port));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string bytes = request(i);
    // Taken before the first byte goes out. With a big body the send can block for a while, and
    // that wait counts in the caller's time.
    sent[i] = Clock::now();
    std::size_t at = 0;
    // The socket is still blocking here, so a body larger than the send buffer goes out in several
    // pieces. A failing send only ends the writing: a host that refuses a body early may have
    // closed already, and its reply may still be there to read.
    while (at < bytes.size()) {
      const ssize_t k = ::send(fds[i], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (k <= 0) break;
      at += static_cast<std::size_t>(k);
    }
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
  }
  // No reply has been read yet at this point. Replies that come while `during` runs wait in the
  // socket buffers, so its duration is part of the measured times.
  if (during) during();
  // The limit starts after the last send and after `during`, not with each caller's own request.
  const auto until = Clock::now() + limit;
  std::size_t open = n;
  std::vector<pollfd> polls;
  while (open > 0 && Clock::now() < until) {
    // Rebuilt on each pass from the callers still waiting. A finished connection left in the list
    // would be reported as readable again and again once its peer had closed.
    polls.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!outcomes[i].answered && !outcomes[i].endedUnanswered) polls.push_back({fds[i], POLLIN, 0});
    }
    // The short time-out brings the loop back to its check of the limit even when nothing arrives.
    // An interrupted poll returns a negative value and is simply tried again.
    if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
    for (const auto& p : polls) {
      if (!p.revents) continue;
      // The poll list is shorter than the crowd, so its positions are not the callers' numbers.
      // The descriptor leads back to them, and it is unique because all of them stay open until
      // the function returns.
      const std::size_t i = static_cast<std::size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
      char buffer[65536];
      const ssize_t k = ::recv(p.fd, buffer, sizeof buffer, 0);
      CallerOutcome& outcome = outcomes[i];
      if (k > 0) {
        // Bytes are gathered for each caller because a reply may arrive in several reads, and two
        // callers' replies must not mix.
        in[i].append(buffer, static_cast<std::size_t>(k));
        std::vector<RawReply> replies;
        takeReplies(in[i], replies);
        // interim 100 Continue replies are not the answer
        for (auto& reply : replies) {
          // A negative status stands for bytes that are not HTTP. It counts as an answer too, so
          // that such a caller does not wait until the limit and its test sees what came.
          if (reply.status >= 200 || reply.status < 0) {
            outcome.reply = std::move(reply);
            outcome.answered = true;
            outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count();
            --open;
            break;
          }
        }
      } else if (k == 0 || errno != EAGAIN) {
        // Reached when the peer closed or reset the connection before a final reply. EAGAIN only
        // means that nothing was there to read after all, and such a caller stays in the poll.
        outcome.endedUnanswered = true;
        outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count();
        --open;
      }
    }
  }
  return outcomes;
}

// `field` must include the colon, so that it matches one whole label at the start of a line. The
// number is in kB as /proc gives it; -1 means that the process or the field could not be read.
long rssKbOf(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `what` must not be empty,
// because the search moves forward by its length.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A host with the plugin before the fake media service, without a broker.
struct FakeServiceStack {
  explicit FakeServiceStack(const std::string& configJson = "", std::string logLevel = "information") {
    Stack::HostOptions options;
    options.mqtt = false;
    // The stack's own port flag is turned off, and the fake service's port is passed as an extra
    // argument instead.
    options.smsPortFlag = false;
    options.extra = {"--sms-port", std::to_string(service.port())};
    options.logLevel = std::move(logLevel);
    options.configJson = configJson;
    stack.startHost(options);
    // Waits for the plugin's subscription, so a test may change the service's mode and send calls
    // as soon as the constructor returns. A failure is thrown because ASSERT macros return from
    // the function, which a constructor does not allow.
    if (!service.wait_for([](const sms_test::fake_media_service::seen& s) { return s.subscribers == 1; },
                          std::chrono::seconds(10))) {
      throw std::runtime_error("the plugin did not reach the fake service: " + stack.logs());
    }
  }
  std::string isOnline() const {
    return get("/index/api/sms/isOnline?" + query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}}));
  }
  // Declared before `stack` on purpose of order: the constructor needs its port for the host's
  // arguments, and members are destroyed in reverse, so the service is still there while the stack
  // is taken down.
  sms_test::fake_media_service service;
  Stack stack;
};

// The call limit of the plugin, and what a caller may wait at most for its
// answer or its error: the limit counts from the request's arrival, the wait
// for a worker included.
constexpr double callLimitMs = 5000, answerLimitMs = 5500;
// Instrumented builds run the host several times slower and with an
// allocator of their own: latency bounds get more room and memory bounds
// are printed, not asserted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif
// Slack for a loaded machine (parallel tests): the bound a test asserts is
// loose; the figure it prints is the measurement.
constexpr double slackMs = instrumented ? 4000 : 1500;

// Checks only the replies the host itself refused with 503. `bad++ < 3` comes last in the
// condition, so it counts offending replies alone, and a crowd of hundreds reports at most three.
void expectHostRefusalsCarryRetryAfter(const std::vector<CallerOutcome>& outcomes) {
  std::size_t bad = 0;
  for (const auto& o : outcomes) {
    if (o.answered && o.reply.status == 503 && !o.reply.has("Retry-After") && bad++ < 3)
      ADD_FAILURE() << "503 without Retry-After: " << o.reply.head;
  }
}

// Two answers are possible here: the call's own time-out, sent as a 200 with code -1, or the
// host's 503 for a caller it does not take on. Both count as answered; silence and a bare close do
// not.
TEST(HttpDeadlines, EveryCallerOfASilentServiceIsAnsweredWithinTheLimitTheWaitForAWorkerIncluded) {
  FakeServiceStack s;
  s.service.answer_never();
  constexpr std::size_t callers = 1500;
  const std::string request = s.isOnline();
  // The 20 s here lie well above the asserted 7 s (5,500 ms plus a slack of 1,500; 9.5 s when
  // instrumented). A late answer is thus still read and reported as late, not as missing.
  const auto outcomes = callAtOnce(
      s.stack.httpPort(), callers, [&](std::size_t) { return request; }, std::chrono::seconds(20));
  std::size_t answered = 0, refused = 0, timedOut = 0, over = 0;
  double slowest = 0;
  for (const auto& o : outcomes) {
    if (!o.answered) continue;
    ++answered;
    slowest = std::max(slowest, o.ms);
    if (o.reply.status == 503) ++refused;
    if (o.reply.status == 200 && o.reply.body.find("\"code\":-1") != std::string::npos) ++timedOut;
    if (o.ms > answerLimitMs + slackMs) ++over;
  }
  std::cout << callers << " callers of a silent service: " << answered << " answered (" << timedOut
            << " with the call's time-out, " << refused << " refused 503 by the host), slowest " << slowest << " ms"
            << std::endl;
  EXPECT_EQ(answered, callers) << "callers left without an answer or an error";
  EXPECT_EQ(over, 0u) << "callers answered later than " << answerLimitMs << " ms (+ slack)";
  // At least one call must have run into its time-out. Otherwise 503 replies alone could satisfy
  // the checks above and the call limit would not have been tested.
  EXPECT_GT(timedOut, 0u) << "no call ran to its limit";
  expectHostRefusalsCarryRetryAfter(outcomes);
  EXPECT_TRUE(s.stack.host().running());
  // and a clean exit after the storm (an instrumented host reports its findings in its status)
  EXPECT_EQ(s.stack.stopHost(SIGTERM), 0);
  if (::testing::Test::HasFailure()) std::cerr << s.stack.logs();
}

// SIGTERM with calls in flight: the host stops accepting, answers every
// request it has taken (result or error envelope), then exits within the
// call limit and a margin; its access log holds exactly the replies sent.
TEST(HttpDrain, SigtermAnswersEveryTakenRequestThenExitsWithinTheCallLimit) {
  struct Row {
    const char* what;
    std::function<void(sms_test::fake_media_service&)> mode;
    // False for the silent service: its callers get error envelopes, so they are counted as
    // answered, but no result is expected.
    bool results; // the answers are the service's
  };
  const Row rows[] = {
      {"a service answering after 1.5 s", [](sms_test::fake_media_service& f) { f.answer_late(1500ms); }, true},
      {"a silent service", [](sms_test::fake_media_service& f) { f.answer_never(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServiceStack s;
    row.mode(s.service);
    constexpr std::size_t callers = 200;
    const std::string request = s.isOnline();
    Clock::time_point signalled;
    int status = -1;
    bool exited = false;
    bool refusedAfter = false;
    // The signal is sent from the `during` callback, which runs after the last send and before the
    // first read. So all 200 requests are in flight when SIGTERM arrives, and the replies are
    // collected while the host drains.
    const auto outcomes = callAtOnce(
        s.stack.httpPort(), callers, [&](std::size_t) { return request; }, std::chrono::seconds(20),
        [&] {
          // every call has reached the service before the signal
          EXPECT_TRUE(s.service.wait_for([&](const auto& seen) { return seen.calls >= callers; }, 10s));
          signalled = Clock::now();
          ::kill(s.stack.host().pid(), SIGTERM);
        });
    // Waits up to 9.5 s (5,000 + 3 x 1,500), longer than the 6.5 s asserted below, so that an exit
    // that is merely late is measured and printed. Without an exit, `status` keeps -1 and fails
    // its check.
    exited = s.stack.host().waitForExit(std::chrono::milliseconds(static_cast<int>(callLimitMs + 3 * slackMs)));
    const double exitMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    if (exited) status = s.stack.host().status();
    try {
      // connectLoopback throws when the connection is refused, and that is the outcome wanted
      // here: nothing may listen on the port after the exit.
      const int fd = connectLoopback(s.stack.httpPort());
      ::close(fd);
    } catch (const std::exception&) {
      refusedAfter = true;
    }
    std::size_t answered = 0, results = 0;
    for (const auto& o : outcomes) {
      if (!o.answered) continue;
      ++answered;
      // The fake service's plain success has no `online` member, so an exact match tells its
      // result from an error envelope, which also comes with status 200.
      if (o.reply.status == 200 && o.reply.body == R"({"code":0,"msg":"success"})") ++results;
    }
    std::cout << row.what << ": " << answered << " of " << callers << " answered, " << results
              << " with the service's result; exit " << status << " " << exitMs << " ms after SIGTERM" << std::endl;
    EXPECT_EQ(answered, callers) << "callers got an empty reply";
    if (row.results) {
      EXPECT_EQ(results, callers);
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(status, 0);
    EXPECT_LT(exitMs, callLimitMs + slackMs);
    EXPECT_TRUE(refusedAfter) << "the port still accepts after the exit";
    // the access log names each reply the callers got, and no other
    const std::string err = s.stack.host().err();
    // Time-outs are logged as 200 as well, so one pattern covers both rows. The blank after 200
    // closes the match on the status field. The log is read after the wait for the exit, when the
    // last replies have been written.
    EXPECT_EQ(countOf(err, "GET /index/api/sms/isOnline 200 "), answered) << s.stack.host().errTail(20);
    if (::testing::Test::HasFailure()) std::cerr << s.stack.host().errTail(40);
  }
}

// A caller that resets its connection while its call runs: the reply cannot
// be written, and the access log says so instead of logging a 200.
TEST(HttpDrain, AReplyLostWithItsConnectionIsLoggedAsNotDelivered) {
  FakeServiceStack s;
  s.service.answer_late(500ms);
  const std::string request = s.isOnline();
  const int fd = connectLoopback(s.stack.httpPort());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The connection may only be reset once the service has the call. The service then holds its
  // answer back for 500 ms, which leaves time for the reset to arrive before the reply is due.
  ASSERT_TRUE(s.service.wait_for([](const auto& seen) { return seen.calls >= 1; }, 5s));
  // Linger switched on with a time of zero makes close() send a reset instead of an orderly end.
  // After an orderly end the host's write could still succeed, and the loss would go unnoticed.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(sms_test::wait_until([&] { return s.stack.host().err().find("not delivered") != std::string::npos; }, 5s))
      << s.stack.host().errTail(10);
  EXPECT_EQ(countOf(s.stack.host().err(), "GET /index/api/sms/isOnline 200 "), 0u);
  // A reply that could not be written is logged with status 0, so the request still leaves a line
  // and no 200 is claimed for it.
  EXPECT_NE(s.stack.host().err().find("GET /index/api/sms/isOnline 0 "), std::string::npos);
}

TEST(HttpSignals, SighupReloadsTheLogLevelAndKeepsServingThenSigtermStopsCleanly) {
  // The level stands in the configuration and the separate logLevel is left empty, because the
  // reload below works by changing the file.
  FakeServiceStack s(R"({"log":{"level":"information"}})", "");
  const std::string target = "/index/api/sms/isOnline?" + query({{"secret", s.stack.secret()}});
  EXPECT_EQ(httpGet(s.stack.httpPort(), target).status, 200);
  // The access line may be written a moment after the client has its reply. Waiting for it fixes
  // the count at 1 before the level changes; a late line would otherwise look like one logged
  // under the new level.
  ASSERT_TRUE(sms_test::wait_until([&] { return countOf(s.stack.host().err(), "GET /index/api/sms/isOnline") == 1; }));
  s.stack.dir().write("host.json", R"({"log":{"level":"warning"}})");
  ::kill(s.stack.host().pid(), SIGHUP);
  // kill() returns before the host has acted on the signal, so the next request waits until the
  // log mentions the reload.
  EXPECT_TRUE(sms_test::wait_until([&] { return s.stack.host().err().find("SIGHUP") != std::string::npos; }, 5s))
      << s.stack.host().errTail();
  EXPECT_TRUE(s.stack.host().running());
  EXPECT_EQ(httpGet(s.stack.httpPort(), target).status, 200);
  // The count still being 1 means that the second request, although served, left no access line:
  // at level warning such lines are dropped.
  EXPECT_EQ(countOf(s.stack.host().err(), "GET /index/api/sms/isOnline"), 1u) << "the new level is not in force";
  EXPECT_EQ(s.stack.stopHost(SIGTERM), 0);
}

// Bodies behind a wrong secret are refused before they are read or parsed,
// and good bodies beyond what the host holds at once get 503 and Retry-After:
// memory stays bounded and comes back after the burst.
TEST(HttpMemory, BigBodiesAreBoundedByTheSecretAndOneBudgetAndMemoryComesBack) {
  FakeServiceStack s;
  const pid_t pid = s.stack.host().pid();
  const long baseline = rssKbOf(pid);
  // 889 KiB of padding plus 25 bytes of real parameters. 400 such bodies come to about 347 MiB,
  // 160 to about 139 MiB.
  const std::string body = "app=live&stream=demo&pad=" + std::string(889 * 1024, 'a');
  // Instrumented hosts on two cores move a third of a gigabyte too slowly for
  // the full burst; fewer bodies still overrun the budget many times over.
  const std::size_t bodies = instrumented ? 160 : 400;
  const auto answerWithin = instrumented ? std::chrono::seconds(90) : std::chrono::seconds(30);
  struct Row {
    const char* what;
    std::string secret;
    // Chooses where the secret travels: in the X-Api-Secret header or in the query. Either way it
    // stands in the head, so the host can judge it before any of the body.
    bool viaHeader;
  };
  const Row rows[] = {{"a wrong secret in the query", s.stack.secret() + "x", false},
                      {"a wrong secret in X-Api-Secret", s.stack.secret() + "x", true},
                      {"the right secret in the query", s.stack.secret(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string head = std::string("POST /index/api/sms/isOnline") +
                             (row.viaHeader ? "" : "?secret=" + row.secret) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                             (row.viaHeader ? "X-Api-Secret: " + row.secret + "\r\n" : "") +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::atomic<bool> done{false};
    // A plain long is enough: only the watching thread writes it, and the test reads it after
    // join().
    long peak = 0;
    std::thread watch([&] {
      while (!done) {
        // The current size is sampled every 5 ms. The kernel's own peak value would not do,
        // because it never falls and would carry one row's peak into the next.
        peak = std::max(peak, rssKbOf(pid));
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto outcomes = callAtOnce(
        s.stack.httpPort(), bodies, [&](std::size_t) { return head + body; }, answerWithin);
    done = true;
    watch.join();
    std::size_t invalid = 0, ok = 0, busy = 0;
    for (const auto& o : outcomes) {
      if (!o.answered) continue;
      invalid += o.reply.body == refusal("secret parameter is invalid");
      ok += o.reply.status == 200 && o.reply.body == R"({"code":0,"msg":"success"})";
      busy += o.reply.status == 503;
    }
    std::cout << row.what << ": " << bodies << " bodies of 889 KiB, " << invalid << " refused for the secret, " << ok
              << " served, " << busy << " 503; RSS " << baseline / 1024 << " MiB before, peak " << peak / 1024 << " MiB"
              << std::endl;
    if (row.secret != s.stack.secret()) {
      // Each body must be refused for its secret. A 503 would show that the host had counted the
      // body against its budget first, and it fails this check.
      EXPECT_EQ(invalid, bodies);
      if (!instrumented) {
        EXPECT_LT(peak, baseline + 150 * 1024) << "wrong-secret bodies were held";
      }
    } else {
      // With the right secret each caller gets one of two answers, the result or a 503; a lost
      // connection or any other error breaks the sum. The share of each depends on timing, so only
      // `ok` above zero is asked for.
      EXPECT_EQ(ok + busy, bodies);
      EXPECT_GT(ok, 0u);
      expectHostRefusalsCarryRetryAfter(outcomes);
      if (!instrumented) {
        EXPECT_LT(peak, baseline + 400 * 1024) << "held bodies beyond the budget";
      }
    }
  }
  // back near the baseline once the burst is over
  const bool back = sms_test::wait_until([&] { return rssKbOf(pid) < baseline + 48 * 1024; }, 15s);
  std::cout << "RSS after the bursts: " << rssKbOf(pid) / 1024 << " MiB (baseline " << baseline / 1024 << " MiB)"
            << std::endl;
  if (!instrumented) {
    EXPECT_TRUE(back);
  }
  if (::testing::Test::HasFailure()) std::cerr << s.stack.logs();
}

// A flood of new idle connections at the cap closes connections that never
// completed a request first: a client that has been served keeps its
// connection however long it sits idle.
TEST(HttpEviction, AFloodOfNewConnectionsAtTheCapSparesClientsThatHaveBeenServed) {
  FakeServiceStack s(R"({"http":{"max_connections":64,"keep_alive_timeout":60,"request_timeout":60}})");
  const std::string target = "/index/api/sms/isOnline?" + query({{"secret", s.stack.secret()}});
  std::vector<std::unique_ptr<RawHttpConnection>> served;
  for (int i = 0; i < 8; ++i) {
    served.push_back(std::make_unique<RawHttpConnection>(s.stack.httpPort(), std::chrono::seconds(5)));
    // The completed request is what sets these eight apart from the flood, whose connections never
    // send a byte.
    ASSERT_EQ(served.back()->request("GET", target).status, 200);
  }
  std::vector<int> flood;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{flood};
  std::size_t lost = 0, answered = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 400; ++i) flood.push_back(connectLoopback(s.stack.httpPort()));
    std::this_thread::sleep_for(200ms); // the host takes them in
    for (auto& client : served) {
      try {
        // Uses the connection opened before the flood. If the host has closed it, request() throws
        // and the client counts as lost.
        const HttpReply reply = client->request("GET", target);
        answered += reply.status == 200;
      } catch (const std::exception&) {
        ++lost;
      }
    }
    // The descriptors are closed here so that each round starts a new flood, and the list is
    // cleared with them: the Closer would otherwise close the same numbers again, which may belong
    // to other connections by then.
    for (int fd : flood) ::close(fd);
    flood.clear();
  }
  std::cout << "served clients beside a flood of 2,000 idle connections at a cap of 64: " << answered
            << " requests answered, " << lost << " lost" << std::endl;
  EXPECT_EQ(lost, 0u);
  // Five rounds with eight clients each; together with `lost` at 0 it shows that each request got
  // a 200.
  EXPECT_EQ(answered, 40u);
  EXPECT_TRUE(s.stack.host().running());
  EXPECT_EQ(s.stack.stopHost(SIGTERM), 0);
}

// A flood of refused requests writes its warning once per episode, with a
// count when the episode ends, not once a request.
TEST(HttpLogFloods, ARepeatedWarningIsWrittenOncePerEpisodeWithItsCount) {
  FakeServiceStack s;
  constexpr std::size_t bad = 2000;
  const auto outcomes = callAtOnce(
      s.stack.httpPort(), bad, [](std::size_t) { return std::string("GET /host/health\r\n\r\n"); }, 20s);
  std::size_t refused = 0;
  for (const auto& o : outcomes) refused += o.answered && o.reply.status == 400;
  EXPECT_EQ(refused, bad);
  // The count is written when the episode ends, so waiting for it also makes sure that the flood
  // is over before the warning lines are counted.
  EXPECT_TRUE(sms_test::wait_until([&] { return s.stack.host().err().find("more times") != std::string::npos; }, 10s))
      << "no count at the end of the episode: " << s.stack.host().errTail(10);
  const std::size_t lines = countOf(s.stack.host().err(), "refused a request");
  std::cout << bad << " malformed requests: " << lines << " warning lines" << std::endl;
  // The bound is loose because a slow machine can stretch the 2,000 requests over several
  // episodes. The lower bound of 1 proves that the counted text is really in the log.
  EXPECT_LE(lines, 10u);
  EXPECT_GE(lines, 1u);
}

// Busy keep-alive connections, far more than workers could each hold: every
// request is answered, none waits for a worker that waits for another client.
TEST(HttpKeepAlive, ThousandsOfBusyKeepAliveConnectionsAreServedWithoutTimeouts) {
  // 1,024 connections for at most 128 threads make eight for each worker, so workers tied to one
  // connection could serve only an eighth of them at a time.
  FakeServiceStack s(R"({"http":{"max_threads":128}})", "warning");
  constexpr std::size_t connections = 1024;
  constexpr int rounds = 5;
  const std::string request = s.isOnline();
  std::vector<int> fds;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};
  for (std::size_t i = 0; i < connections; ++i) fds.push_back(connectLoopback(s.stack.httpPort()));
  std::vector<double> took;
  std::size_t failures = 0;
  // Each round sends one request on each connection and waits for the replies before the next
  // begins, so a connection never has two requests open. In all that makes 5,120 requests.
  for (int round = 0; round < rounds; ++round) {
    std::vector<Clock::time_point> sent(connections);
    for (std::size_t i = 0; i < connections; ++i) {
      sent[i] = Clock::now();
      if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        ++failures;
    }
    std::vector<std::string> in(connections);
    std::vector<bool> done(connections, false);
    std::size_t left = connections;
    const auto until = Clock::now() + 10s;
    while (left > 0 && Clock::now() < until) {
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < connections; ++i)
        if (!done[i]) polls.push_back({fds[i], POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (const auto& p : polls) {
        if (!p.revents) continue;
        const std::size_t i = static_cast<std::size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
        char buffer[4096];
        // These sockets stay blocking, unlike those in callAtOnce, so this one read is told not to
        // wait; a single quiet connection would otherwise hold up all the others.
        const ssize_t k = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // poll() has just reported this connection, so an end or an error here counts as a
        // failure. It is marked done to keep it out of the next poll.
        if (k <= 0) {
          done[i] = true;
          --left;
          ++failures;
          continue;
        }
        in[i].append(buffer, static_cast<std::size_t>(k));
        std::vector<RawReply> replies;
        takeReplies(in[i], replies);
        if (!replies.empty()) {
          done[i] = true;
          --left;
          if (replies[0].status != 200) ++failures;
          took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
        }
      }
    }
    // Whoever has no reply after 10 s is a failure too.
    failures += left;
  }
  std::sort(took.begin(), took.end());
  // Must come before the figures below: the median, p99 and back() all need at least one value.
  ASSERT_FALSE(took.empty());
  // With all 5,120 answers in, the index is 5,068. The division rounds down, so the index always
  // lies below the size.
  const double p99 = took[took.size() * 99 / 100];
  std::cout << connections << " keep-alive connections, " << rounds << " rounds: " << took.size() << " answered, p50 "
            << took[took.size() / 2] << " ms, p99 " << p99 << " ms, max " << took.back() << " ms, " << failures
            << " failures" << std::endl;
  EXPECT_EQ(failures, 0u);
  EXPECT_LT(took.back(), 5000.0);
  EXPECT_EQ(s.stack.stopHost(SIGTERM), 0);
}

// RSS comes back near its baseline after 10,000 connections have each made
// a request and closed.
TEST(HttpMemory, RssComesBackAfterTenThousandConnectionsClose) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 12000) GTEST_SKIP() << "too few files allowed";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  FakeServiceStack s(R"({"http":{"keep_alive_timeout":120}})", "warning");
  const pid_t pid = s.stack.host().pid();
  // One request before the baseline is taken, so that what the host allocates for its first
  // request does not count as growth.
  EXPECT_EQ(httpGet(s.stack.httpPort(), "/host/health").status, 200);
  const long baseline = rssKbOf(pid);
  const std::string request = get("/host/health");
  long peak = 0;
  // callAtOnce closes its 10,000 connections when it returns, so the second burst starts on new
  // ones. Memory kept for each closed connection would add up over both.
  for (int burst = 0; burst < 2; ++burst) {
    const auto outcomes = callAtOnce(
        s.stack.httpPort(), 10000, [&](std::size_t) { return request; }, 30s);
    std::size_t answered = 0;
    for (const auto& o : outcomes) answered += o.answered && o.reply.status == 200;
    EXPECT_EQ(answered, 10000u);
    peak = std::max(peak, rssKbOf(pid));
  }
  // 16 MiB over 20,000 connections is about 0.8 KiB for each, so even 1 KiB left behind by each
  // one would exceed the bound.
  const bool back = sms_test::wait_until([&] { return rssKbOf(pid) < baseline + 16 * 1024; }, 20s);
  std::cout << "10,000 connections twice: RSS " << baseline / 1024 << " MiB before, " << peak / 1024
            << " MiB with them, " << rssKbOf(pid) / 1024 << " MiB after" << std::endl;
  if (!instrumented) {
    EXPECT_TRUE(back);
  }
}

} // namespace
} // namespace e2e
