// kavix-host's HTTP server in process, on a real loopback socket, with a
// registry of test routes in place of a plugin.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include "Metrics.h"
#include "config/host_settings.h"
#include "events/event_hub.h"
#include "host_log.h"
#include "http/server.h"
#include "probes.h"
#include "raw_http.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;
using e2e::Gate;
using e2e::httpGet;
using e2e::httpRequest;
using e2e::RawHttpConnection;

// Fixture that runs one HttpFront on a free loopback port. A test fills in its settings, calls
// start(), then talks to `port` as a client. Handlers and hooks run on the server's threads while
// the test body runs on its own, so what they share is behind `mutex`, atomic or inside the Gate.
// TearDown ends the server, so a test stops it itself only when stopping is what it checks.
class HttpFrontTest : public ::testing::Test {
protected:
  // Takes the settings by value and overwrites address and port, so a test can change any limit
  // but never the place it listens on. Routes and hooks are set up first, then hub, front and
  // registry are joined, and `port` is valid only after this returns.
  void start(HttpSettings settings = {}) {
    settings.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // number picked is read back from front->port() at the end.
    settings.port = 0;
    HostHooks hooks;
    // Returns the current value at each call instead of a copy made here, which lets
    // PushNeedsTheSecret change it while the server runs.
    hooks.secret = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return secret;
    };
    // Stands in for the plugins: an empty name is accepted as "no particular plugin", "known" is
    // the one name that exists, and any other gives noPlugin and records nothing.
    hooks.push = [this](const std::string& plugin, std::string message) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!plugin.empty() && plugin != "known") return PushResult::noPlugin;
      pushed.push_back(message);
      return PushResult::queued;
    };
    hooks.health = [] { return HostReply{200, "application/json", R"({"code":0,"msg":"ok"})"}; };
    hooks.ready = [] { return HostReply{200, "application/json", R"({"code":0,"msg":"ready"})"}; };
    hooks.metrics = [] { return HostReply{200, "text/plain; version=0.0.4", "# no metrics\n"}; };
    registry = std::make_shared<kvx::WebApiBasic>();
    // The routes write their body the way the plugin does: send() and nothing else.
    registry->apiRegist("/echo", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                    const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                                    const Poco::JSON::Object& params) { response.send() << e2e::compact(params); });
    // Returns without calling send(), the case AHandlerThatSendsNothingGetsAnEmptyReply needs.
    registry->apiRegist("/silent", [](auto&, auto&, const auto&, auto&, const auto&) {});
    registry->apiRegist(
        "/throw", [](auto&, auto&, const auto&, auto&, const auto&) { throw std::runtime_error("handler failed"); });
    // Blocks in the gate until the test releases it, so a test can hold as many handlers inside a
    // route as it wants and knows from waitForWaiting() when they are there.
    registry->apiRegist("/slow",
                        [this](auto&, Poco::Net::HTTPServerResponse& response, const auto&, auto&, const auto&) {
                          gate.pass();
                          response.send() << "{}";
                        });
    // Counts its calls, so a test can prove that a request did or did not reach a plugin route.
    // The `code` in its body is also what the request metrics and the log line are checked
    // against.
    registry->apiRegist("/count",
                        [this](auto&, Poco::Net::HTTPServerResponse& response, const auto&, auto&, const auto&) {
                          ++counted;
                          response.send() << R"({"code":0,"msg":"success"})";
                        });
    // a handler that sets its own status and headers, as a served file does
    registry->apiRegist("/", [](auto&, Poco::Net::HTTPServerResponse& response, const auto&, auto&, const auto&) {
      response.setContentType("text/html; charset=utf-8");
      response.set("Content-Security-Policy", "default-src 'self'");
      response.set("Cache-Control", "no-cache");
      response.send() << "<!doctype html><p>console</p>";
    });
    registry->apiRegist("/gone", [](auto&, Poco::Net::HTTPServerResponse& response, const auto&, auto&, const auto&) {
      response.setStatus(Poco::Net::HTTPResponse::HTTP_GONE);
      response.set("Cache-Control", "max-age=60");
      response.send() << "gone";
    });
    // The hub runs before the front accepts anything and is stopped after it in TearDown, so no
    // request meets a hub that is not running.
    hub.start();
    front = std::make_unique<HttpFront>(settings, hooks, hub);
    // Added before start(), so the routes exist when the first connection comes in.
    front->addRegistry(registry);
    front->start();
    port = front->port();
  }
  void TearDown() override {
    // Released first: front->stop() waits for running handlers, and one still held in /slow would
    // keep it waiting for good.
    gate.release();
    // Null when the test never got as far as building the server. After
    // StopWaitsForRunningHandlersAndEndsTheStreams this is a second stop(), so stop() has to bear
    // being called twice.
    if (front) front->stop();
    hub.stop();
  }

  // Guards secret and pushed, which the hooks use on server threads. Never hold it across a
  // request that reaches those hooks: they take the same mutex and the request would not finish.
  std::mutex mutex;
  std::atomic<int> counted{0};
  std::string secret = "s3cret";
  std::vector<std::string> pushed;
  Gate gate;
  // Declared before `front`, so it is destroyed after it; the front is built on this hub and must
  // not outlive it.
  events::EventHub hub{events::HubSettings{}, Poco::Logger::get(hostLoggerName())};
  std::shared_ptr<kvx::WebApiBasic> registry;
  std::unique_ptr<HttpFront> front;
  std::uint16_t port = 0;
};

// Sends each case to /echo, which returns the merged parameters as JSON. Body values replace query
// values of the same name: "/echo?a=1" with the form "b=2&a=3" gives a=3. Query and form values
// arrive as strings, while a JSON body keeps its types, so its a stays the number 7 and c="q" is
// still taken from the query.
TEST_F(HttpFrontTest, ParametersComeFromTheQueryThenAFormOrJsonBody) {
  start();
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::string contentType;
    const char* params;
  };
  const Case cases[] = {
      {"query", "/echo?a=1&b=x+y", "", "", R"({"a":"1","b":"x y"})"},
      {"form body", "/echo?a=1", "b=2&a=3", "application/x-www-form-urlencoded", R"({"a":"3","b":"2"})"},
      {"JSON body wins", "/echo?a=1&c=q", R"({"a":7,"b":{"n":[true]}})", "application/json; charset=utf-8",
       R"({"a":7,"b":{"n":[true]},"c":"q"})"},
      {"other body ignored", "/echo?a=1", "a=9", "text/plain", R"({"a":"1"})"},
      {"percent-encoded path", "/ec%68o?a=%C3%A9", "", "", R"({"a":"é"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The method follows from the body: an empty one makes the case a GET, anything else a POST.
    const auto reply = httpRequest(port, c.body.empty() ? "GET" : "POST", c.target, c.body, c.contentType);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, c.params);
  }
}

// Each refusal has to come with its own HTTP status, reason phrase and a JSON body with code -1,
// whatever content type the client sent.
TEST_F(HttpFrontTest, RefusalsAreJsonWithTheirStatus) {
  HttpSettings settings;
  // Small enough to test both sides of the limit: 101 bytes are refused with 413, exactly 100 are
  // accepted. Both are sent as text/plain so that no parser can reject them for another reason.
  settings.maxBody = 100;
  start(settings);
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    const char* contentType;
    int status;
    const char* reason;
    const char* reply;
  };
  const Case cases[] = {
      {"unknown path", "GET", "/index/api/sms/none", "", "", 404, "Not Found", R"({"code":-1,"msg":"not found"})"},
      {"malformed JSON", "POST", "/echo", "{\"a\":", "application/json", 400, "Bad Request",
       R"({"code":-1,"msg":"malformed JSON body"})"},
      {"JSON array", "POST", "/echo", "[1]", "application/json", 400, "Bad Request",
       R"({"code":-1,"msg":"JSON body must be an object"})"},
      {"bad escape", "GET", "/echo?a=%zz", "", "", 400, "Bad Request",
       R"({"code":-1,"msg":"malformed url-encoded parameters"})"},
      {"body too large", "POST", "/echo", std::string(101, 'x'), "text/plain", 413, "Request Entity Too Large",
       R"({"code":-1,"msg":"request body too large"})"},
      {"push with GET", "GET", "/host/push", "", "", 405, "Method Not Allowed",
       R"({"code":-1,"msg":"method not allowed"})"},
      {"handler throws", "GET", "/throw", "", "", 500, "Internal Server Error",
       R"({"code":-1,"msg":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = httpRequest(port, c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, c.reply);
  }
  // a body at the limit passes
  EXPECT_EQ(httpRequest(port, "POST", "/echo", std::string(100, 'x'), "text/plain").status, 200);
}

// Collects the text of log messages for a test to search. Server threads write while the test
// thread reads, hence the lock and the copy returned by all().
class CaptureChannel : public Poco::Channel {
public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    text += message.getText() + "\n";
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }

private:
  std::mutex mutex;
  std::string text;
};

// Puts a capture channel on the host's logger, makes a route throw and checks that the log names
// the method, path and exception text but not the query, which may carry the secret.
TEST_F(HttpFrontTest, AFailingRouteIsLoggedWithoutItsQuery) {
  start();
  auto& logger = Poco::Logger::get(hostLoggerName());
  // Poco channels are reference counted. The AutoPtr takes over the first reference and keeps the
  // channel alive for all() after the logger has been given its old one back.
  Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
  Poco::Channel::Ptr previous = logger.getChannel();
  const int level = logger.getLevel();
  logger.setChannel(capture);
  // The lowest level needed here, so a message that leaks the query at debug level would be caught
  // too.
  logger.setLevel(Poco::Message::PRIO_DEBUG);
  EXPECT_EQ(httpGet(port, "/throw?secret=top-secret-value&a=1").status, 500);
  // The logger is shared by the whole process, so channel and level are put back before the checks
  // that follow.
  logger.setChannel(previous);
  logger.setLevel(level);
  const std::string log = capture->all();
  EXPECT_NE(log.find("GET /throw failed: handler failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("top-secret-value"), std::string::npos) << log;
}

// The 5000 bytes are far over the limit of 100, and the next request uses the same connection. It
// can only be understood if the refused body was read off the stream and not taken for the start
// of a new request.
TEST_F(HttpFrontTest, ARefusedLargeBodyLeavesTheConnectionUsable) {
  HttpSettings settings;
  settings.maxBody = 100;
  start(settings);
  RawHttpConnection c(port);
  EXPECT_EQ(c.request("POST", "/echo", std::string(5000, 'x'), "text/plain").status, 413);
  EXPECT_EQ(c.request("GET", "/echo?a=1").body, R"({"a":"1"})");
}

// A handler that never calls send() must still produce a complete reply, status 200 with an empty
// body. The requests that follow on the same connection show that the client could tell where that
// reply ended.
TEST_F(HttpFrontTest, AHandlerThatSendsNothingGetsAnEmptyReply) {
  start();
  RawHttpConnection c(port);
  const auto reply = c.request("GET", "/silent");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // plugin replies are chunked, so the connection stays open for more
  EXPECT_EQ(c.request("GET", "/echo?x=1").body, R"({"x":"1"})");
  EXPECT_EQ(c.request("GET", "/echo?x=2").body, R"({"x":"2"})");
}

// Refusals here come back as HTTP 200 with code -1 in the body, so the body and the list of pushed
// messages tell the cases apart, not the status. The wrong value "s3cre" is a prefix of the right
// one, so a comparison that stops at the shorter length would fail the test.
TEST_F(HttpFrontTest, PushNeedsTheSecret) {
  start();
  struct Case {
    const char* what;
    std::string configured;
    std::string target;
    const char* reply;
    bool pushes;
  };
  const Case cases[] = {
      {"missing", "s3cret", "/host/push", R"({"code":-1,"msg":"secret parameter must provide"})", false},
      {"wrong", "s3cret", "/host/push?secret=s3cre", R"({"code":-1,"msg":"secret parameter is invalid"})", false},
      {"none configured", "", "/host/push?secret=", R"({"code":-1,"msg":"secret parameter is invalid"})", false},
      {"unknown plugin", "s3cret", "/host/push?secret=s3cret&plugin=other", R"({"code":-1,"msg":"plugin not found"})",
       false},
      {"right", "s3cret", "/host/push?secret=s3cret", R"({"code":0,"msg":"queued"})", true},
      {"right, named plugin", "s3cret", "/host/push?secret=s3cret&plugin=known", R"({"code":0,"msg":"queued"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The block ends the lock before the request is sent, because the secret and push hooks lock
      // the same mutex on a server thread.
      std::lock_guard<std::mutex> lock(mutex);
      secret = c.configured;
      pushed.clear();
    }
    const auto reply = httpRequest(port, "POST", c.target, R"({"interface":"isOnline"})", "application/json");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    std::lock_guard<std::mutex> lock(mutex);
    // An accepted push hands over the request body byte for byte, exactly once; a refused one must
    // leave the list empty.
    EXPECT_EQ(pushed, c.pushes ? std::vector<std::string>{R"({"interface":"isOnline"})"} : std::vector<std::string>{});
  }
}

// Each of the 24 clients sends two requests on one connection, so 48 right answers are expected.
// Every client asks for its own number, which would also show a reply delivered to the wrong
// connection.
TEST_F(HttpFrontTest, MoreConnectionsThanThreadsAreAllServed) {
  HttpSettings settings;
  settings.threads = 4;
  settings.maxStreams = 1;
  settings.keepAlive = std::chrono::seconds(1);
  start(settings);
  // 24 clients on 4 threads: the waiting connections are queued, not
  // refused, and idle keep-alive connections give their thread back after 1 s
  constexpr int clients = 24;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        // A long client timeout, since waiting for a turn is allowed here and must not count as a
        // failure.
        RawHttpConnection c(port, 60s);
        for (int r = 0; r < 2; ++r) {
          // An exception must not leave a std::thread, as that would end the process. The catch
          // below swallows it, and the missing count makes the final check fail instead.
          if (c.request("GET", "/echo?n=" + std::to_string(i)).body == "{\"n\":\"" + std::to_string(i) + "\"}") ++good;
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2 * clients);
}

// 256 connections finish a request and stay open, fewer than the 300 threads allowed. The fresh
// client gives up after 10 s, well under the 60 s keep-alive, so waiting for an idle connection to
// expire cannot pass as success.
TEST_F(HttpFrontTest, IdleKeepAliveConnectionsDoNotStarveNewOnes) {
  HttpSettings settings;
  settings.threads = 300;
  settings.keepAlive = std::chrono::seconds(60); // starvation would show as a minute-long wait
  start(settings);
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(port));
    ASSERT_EQ(idle.back()->request("GET", "/host/health").status, 200) << "connection " << i;
  }
  // all 256 hold a thread now; more work still gets through at once
  RawHttpConnection fresh(port, 10s);
  EXPECT_EQ(fresh.request("GET", "/echo?a=1").body, R"({"a":"1"})");
  // The idle connections must still be usable as well: making room for new work may not have
  // closed them.
  for (auto& c : idle) EXPECT_EQ(c->request("GET", "/echo?b=2").body, R"({"b":"2"})");
}

// With two streams allowed and both taken, a third request gets 503 even though its secret is
// right. Both readers then have to see both messages, since a post goes to every stream and is not
// shared out among them.
TEST_F(HttpFrontTest, EventStreamsCarryEveryMessageAndRefuseBeyondTheirNumber) {
  HttpSettings settings;
  settings.maxStreams = 2;
  start(settings);
  e2e::EventReader first(port, secret);
  e2e::EventReader second(port, secret);
  EXPECT_EQ(httpGet(port, "/host/messages?secret=" + secret).status, 503);
  hub.post("test", R"({"event":"a"})");
  // In an event stream a line break ends a field, so a message that contains one has to be split
  // for sending and joined again by the reader. The check is that it arrives unchanged.
  hub.post("test", "two\nlines");
  for (auto* reader : {&first, &second}) {
    EXPECT_TRUE(reader->waitForText(R"({"event":"a"})", 5s));
    EXPECT_TRUE(reader->waitForText("two\nlines", 5s));
  }
}

// One client is held inside /slow and one event stream is open when stop() runs on another thread.
// The stream must end while the handler is still held, stop() must not return before the handler
// does, and afterwards the routes are gone and the port is closed.
TEST_F(HttpFrontTest, StopWaitsForRunningHandlersAndEndsTheStreams) {
  start();
  e2e::EventReader events(port, secret);
  auto slow = std::async(std::launch::async, [&] {
    try {
      return httpGet(port, "/slow").status;
    } catch (const std::exception&) {
      // The server is being stopped under this client, so a broken connection is an acceptable
      // end. The status is not checked.
      return -1;
    }
  });
  // Without this wait stop() could run before the request reached the route, and there would be no
  // handler to wait for.
  ASSERT_TRUE(gate.waitForWaiting(1));
  auto stopped = std::async(std::launch::async, [&] { front->stop(); });
  // the stream ends at once; stop() waits for the handler inside the route
  EXPECT_TRUE(events.waitForEnd(5s));
  // Proves a wait by its absence of a result: after 300 ms with the gate still shut, stop() must
  // not have returned.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  slow.wait_for(10s);
  // Stopping also empties the registry, so no handler can be looked up in it any more.
  EXPECT_TRUE(registry->paths().empty());
  EXPECT_FALSE(e2e::acceptsConnections(port));
}

// The constructor itself has to throw, because the test never calls start() on the second server;
// the port is therefore claimed during construction. Empty hooks are enough for a server that
// never handles a request. The last check shows that the first server is not disturbed.
TEST_F(HttpFrontTest, APortInUseIsAStartupError) {
  start();
  HttpSettings same;
  same.address = "127.0.0.1";
  same.port = port;
  try {
    HttpFront second(same, HostHooks{}, hub);
    FAIL() << "a second server bound the same port";
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(httpGet(port, "/host/health").status, 200);
}

// Thread count of this process from Linux's /proc. For a line such as "Threads:\t12", substr(8)
// drops the label and stoul skips the tab, giving 12. Returns 0 when the file or the line is
// absent.
std::size_t processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Builds a GET request as raw bytes. Each header in `fields` must bring its own "\r\n", as in
// "Connection: close\r\n"; the "\r\n" added at the end then forms the blank line that closes the
// head.
std::string rawGet(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// Fills the cap of four with idle connections and opens a fifth. It is served, the one idle for
// longest is closed, and the other three go on working. After the first round the waiting order is
// 0, 1, 2, 3; the second round moves 1, 2 and 3 behind 0, so 0 is the one that has to go.
TEST_F(HttpFrontTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  HttpSettings settings;
  settings.maxConnections = 4;
  settings.ioThreads = 1; // the cap is kept per loop: one loop, one order
  // each connection goes back to the loop right after its reply, so the
  // order in which they began to wait is the order of their requests
  settings.workerKeep = std::chrono::microseconds(0);
  start(settings);
  std::vector<std::unique_ptr<RawHttpConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawHttpConnection>(port, 5s));
    ASSERT_EQ(open.back()->request("GET", "/echo?i=" + std::to_string(i)).status, 200);
  }
  // A worker hands its connection back after the client has its reply: a
  // second round on the others leaves no doubt which has waited longest.
  for (int i = 1; i < 4; ++i) ASSERT_EQ(open[i]->request("GET", "/echo?round=2").status, 200) << i;
  RawHttpConnection fifth(port, 5s);
  EXPECT_EQ(fifth.request("GET", "/echo?i=4").body, R"({"i":"4"})");
  // The close reaches the client on its own time, so up to 2 s are allowed for it.
  EXPECT_TRUE(open[0]->closedByPeer(2000ms));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(open[i]->request("GET", "/echo?again=1").status, 200) << i;
}

// The counterpart of the test before: all four connections are inside a handler, so none can be
// closed to make room. The new one is closed without any reply, and the four running requests must
// still finish with 200.
TEST_F(HttpFrontTest, AtTheCapWithEveryConnectionBusyANewOneIsTurnedAwayAfterAMoment) {
  HttpSettings settings;
  settings.maxConnections = 4;
  settings.ioThreads = 1; // the cap is kept per loop: one loop, one order
  start(settings);
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return httpGet(port, "/slow").status; }));
  }
  ASSERT_TRUE(gate.waitForWaiting(4));
  const e2e::Exchange turnedAway = e2e::exchange(port, rawGet("/host/health"), false, 1, 2000ms);
  EXPECT_TRUE(turnedAway.replies.empty());
  EXPECT_TRUE(turnedAway.closedByServer);
  gate.release();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

// Sends a request head one byte at a time. A timeout per read would never fire, so only a deadline
// for the request as a whole can end it. The client must get a complete 408 reply and then see the
// connection close.
TEST_F(HttpFrontTest, AHeadThatNeverEndsIsCutAtTheRequestDeadline) {
  HttpSettings settings;
  settings.requestTimeout = std::chrono::seconds(1);
  start(settings);
  const int fd = e2e::connectLoopback(port);
  const std::string head = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto started = std::chrono::steady_clock::now();
  std::string in;
  bool closed = false;
  // a byte every 100 ms: each read is quick, the whole head never comes
  for (std::size_t i = 0; !closed && std::chrono::steady_clock::now() - started < 5s; ++i) {
    // After the head's 45 bytes it goes on with 'a', which only lengthens the last header value,
    // so the head stays unfinished however long the loop runs.
    const char byte = i < head.size() ? head[i] : 'a';
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
    // The poll also sets the pace: it waits up to 100 ms for an answer before the next byte is
    // sent.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value a reset; either way the server has ended the
      // connection.
      if (n <= 0) closed = true;
      if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
    }
    // Some 400 ms in, before the deadline of 1 s, another client has to be served while this head
    // is still incomplete.
    if (i == 3) {
      EXPECT_EQ(httpGet(port, "/echo?meanwhile=1").body, R"({"meanwhile":"1"})");
    }
  }
  ::close(fd);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed);
  // The deadline is 1 s. The lower bound shows that the connection was not cut early, the upper
  // one leaves room for a slow machine yet stays below the loop's own limit of 5 s.
  EXPECT_GT(took, 900ms);
  EXPECT_LT(took, 4s);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(in.rfind("HTTP/1.1 408 ", 0), 0u) << in;
  EXPECT_NE(in.find("\r\n\r\n"
                    R"({"code":-1,"msg":"request timed out"})"),
            std::string::npos)
      << in;
}

// Holds 32 handlers at once so that the server has to add workers, then lets them go and waits for
// the thread count to fall back. Threads are counted for the whole process, so the checks allow a
// margin of 4 for those not under the test's control.
TEST_F(HttpFrontTest, WorkerThreadsEndAfterABurstOfSlowHandlers) {
  HttpSettings settings;
  settings.threads = 64;
  settings.workerIdle = std::chrono::milliseconds(200);
  start(settings);
  // One request before the first count, so that threads the server starts on first use are already
  // part of `before`.
  EXPECT_EQ(httpGet(port, "/echo").status, 200);
  const std::size_t before = processThreads();
  constexpr int burst = 32;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < burst; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return httpGet(port, "/slow").status; }));
  }
  ASSERT_TRUE(gate.waitForWaiting(burst));
  // the test's 32 client threads, and a worker for each running handler
  EXPECT_GE(processThreads(), before + 2 * burst - 4);
  gate.release();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
  // Drops the finished futures, so that the client side of the burst has no part in the count that
  // follows.
  slow.clear();
  // Workers end after 200 ms without work, not at once, so the count is polled instead of read a
  // single time.
  EXPECT_TRUE(sms_test::wait_until([&] { return processThreads() <= before + 4; }, 10s))
      << processThreads() << " threads, " << before << " before the burst";
}

// All eight workers are held in /slow. The host's own routes must still answer within a second, so
// a health check does not fail just because plugin handlers are slow.
TEST_F(HttpFrontTest, HostRoutesAnswerAtOnceWhileEveryWorkerIsBlocked) {
  HttpSettings settings;
  settings.threads = 8;
  settings.maxStreams = 2;
  start(settings);
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return httpGet(port, "/slow").status; }));
  }
  ASSERT_TRUE(gate.waitForWaiting(8));
  for (const char* target : {"/host/health", "/host/ready", "/metrics"}) {
    SCOPED_TRACE(target);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(port, target).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  e2e::EventReader events(port, secret); // a stream needs no worker either
  gate.release();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

// Status, headers and body set by a handler must reach the client as they are. The length is added
// for it: "<!doctype html><p>console</p>" is 29 bytes, though the handler only called send().
TEST_F(HttpFrontTest, HandlerStatusAndHeadersReachTheClientWithALength) {
  start();
  const auto root = e2e::exchange(port, rawGet("/"), false, 1);
  ASSERT_EQ(root.replies.size(), 1u);
  EXPECT_EQ(root.replies[0].status, 200);
  EXPECT_EQ(root.replies[0].field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.replies[0].field("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(root.replies[0].field("Cache-Control"), "no-cache");
  EXPECT_EQ(root.replies[0].field("Content-Length"), "29");
  EXPECT_EQ(root.replies[0].body, "<!doctype html><p>console</p>");
  // The two ways of marking the end of a body exclude each other: with a Content-Length there may
  // be no Transfer-Encoding.
  EXPECT_FALSE(root.replies[0].has("Transfer-Encoding"));
  const auto gone = e2e::exchange(port, rawGet("/gone"), false, 1);
  ASSERT_EQ(gone.replies.size(), 1u);
  // Everything up to the first "\r\n" of the head is the status line.
  EXPECT_EQ(gone.replies[0].head.substr(0, gone.replies[0].head.find("\r\n")), "HTTP/1.1 410 Gone");
  EXPECT_EQ(gone.replies[0].field("Cache-Control"), "max-age=60");
  EXPECT_EQ(gone.replies[0].body, "gone");
  // "/" is an exact path
  EXPECT_EQ(httpGet(port, "/index.html").status, 404);
  // HEAD: the length of the body, not the body; the next reply follows the head
  const std::string both =
      e2e::rawExchange(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + rawGet("/gone", "Connection: close\r\n"));
  const auto end = both.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << both;
  EXPECT_NE(both.substr(0, end).find("\r\nContent-Length: 29"), std::string::npos) << both;
  // end + 4 skips the blank line that closes the HEAD reply's head, and 17 is the length of
  // "HTTP/1.1 410 Gone". Had the server sent the page's body after all, its text would stand here
  // instead.
  EXPECT_EQ(both.substr(end + 4, 17), "HTTP/1.1 410 Gone") << both;
}

// The host answers preflights itself with 204, for listed and unlisted origins alike; the
// difference is whether Access-Control headers are present. A browser enforces the refusal when it
// finds none.
TEST_F(HttpFrontTest, CorsHeadersGoToListedOriginsOnlyAndPreflightsReachNoPlugin) {
  HttpSettings settings;
  settings.corsOrigins = {"http://console.test:8080"};
  start(settings);
  const std::string allowed = "Origin: http://console.test:8080\r\n";
  const std::string other = "Origin: http://evil.test\r\n";
  const std::string preflight =
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-api-secret\r\n";
  // GoogleTest's ASSERT macros return without a value and cannot be used in a lambda that returns
  // a reply, so a missing reply is thrown and fails the test that way.
  auto one = [&](const std::string& bytes) {
    const auto result = e2e::exchange(port, bytes, false, 1);
    if (result.replies.size() != 1) throw std::runtime_error("no reply");
    return result.replies[0];
  };
  const auto ok = one("OPTIONS /count HTTP/1.1\r\nHost: x\r\n" + allowed + preflight + "\r\n");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.field("Access-Control-Allow-Origin"), "http://console.test:8080");
  EXPECT_NE(ok.field("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  // The client asked for "x-api-secret" in lower case. Header names ignore case, and the reply is
  // expected to use the host's own spelling.
  EXPECT_NE(ok.field("Access-Control-Allow-Headers").find("X-Api-Secret"), std::string::npos);
  EXPECT_NE(ok.field("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
  EXPECT_FALSE(ok.field("Access-Control-Max-Age").empty());
  const auto refused = one("OPTIONS /count HTTP/1.1\r\nHost: x\r\n" + other + preflight + "\r\n");
  EXPECT_EQ(refused.status, 204);
  EXPECT_EQ(refused.head.find("Access-Control-"), std::string::npos) << refused.head;
  // Neither preflight may have reached the plugin's route.
  EXPECT_EQ(counted.load(), 0);

  const auto simple = one(rawGet("/count", allowed));
  EXPECT_EQ(simple.field("Access-Control-Allow-Origin"), "http://console.test:8080");
  EXPECT_EQ(simple.body, R"({"code":0,"msg":"success"})");
  EXPECT_EQ(one(rawGet("/count", other)).head.find("Access-Control-"), std::string::npos);
  EXPECT_EQ(one(rawGet("/host/health", allowed)).field("Access-Control-Allow-Origin"), "http://console.test:8080");
  // Both GETs on /count ran, the one from the unlisted origin too: its request is carried out and
  // only the headers that would let a page read the reply are left out. /host/health is not
  // counted.
  EXPECT_EQ(counted.load(), 2);
}

// With no origins configured, neither a normal request nor a preflight gets any Access-Control
// header.
TEST_F(HttpFrontTest, WithoutCorsOriginsThereAreNoCorsHeadersAtAll) {
  start();
  for (const std::string& bytes : {rawGet("/count", "Origin: http://console.test\r\n"),
                                   std::string("OPTIONS /count HTTP/1.1\r\nHost: x\r\nOrigin: http://console.test\r\n"
                                               "Access-Control-Request-Method: GET\r\n\r\n")}) {
    const auto result = e2e::exchange(port, bytes, false, 1);
    ASSERT_EQ(result.replies.size(), 1u);
    EXPECT_EQ(result.replies[0].head.find("Access-Control-"), std::string::npos) << result.replies[0].head;
  }
  EXPECT_EQ(counted.load(), 1); // the preflight stayed with the host
}

// X-Api-Secret is handed to the plugin as the parameter `secret`, but only if the request has none
// of its own: "from-query" wins over "from-header". A plugin can thus read it in one place,
// however the client sent it.
TEST_F(HttpFrontTest, TheSecretHeaderIsCopiedUnlessTheRequestCarriesOne) {
  start();
  const auto header = e2e::exchange(port, rawGet("/echo?a=1", "X-Api-Secret: from-header\r\n"), false, 1);
  ASSERT_EQ(header.replies.size(), 1u);
  EXPECT_EQ(header.replies[0].body, R"({"a":"1","secret":"from-header"})");
  const auto query = e2e::exchange(port, rawGet("/echo?secret=from-query", "X-Api-Secret: from-header\r\n"), false, 1);
  ASSERT_EQ(query.replies.size(), 1u);
  EXPECT_EQ(query.replies[0].body, R"({"secret":"from-query"})");
  // the event stream takes it from the header as well
  e2e::EventReader events(port, secret);
  EXPECT_EQ(httpGet(port, "/host/messages?secret=" + secret + "x").body,
            R"({"code":-1,"msg":"secret parameter is invalid"})");
}

// The client sends only the head and holds back its three body bytes until the interim reply
// arrives. A server that waited for the body first would leave both sides waiting.
TEST_F(HttpFrontTest, AClientAskingFor100ContinueSendsItsBodyAfterIt) {
  start();
  const int fd = e2e::connectLoopback(port);
  const std::string body = "b=2";
  const std::string head = "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string in;
  std::vector<e2e::RawReply> replies;
  // Reads until `count` replies in all are complete, or for 5 s at most. The buffer and the list
  // live outside the lambda, so the second call continues where the first stopped and the interim
  // reply is counted in its 2.
  auto readUntil = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      e2e::takeReplies(in, replies);
    }
  };
  readUntil(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 100);
  // Sent only after the 100 has been seen, which is the order the test is about.
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), 3);
  readUntil(2);
  ::close(fd);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, R"({"a":"1","b":"2"})");
}

// Three requests go out in one write on a connection limited to three. The replies must come in
// order, and the last one announces the close before the server carries it out, so a client knows
// not to send a fourth.
TEST_F(HttpFrontTest, AConnectionEndsAfterItsLastKeepAliveRequest) {
  HttpSettings settings;
  settings.maxKeepAliveRequests = 3;
  start(settings);
  const auto result = e2e::exchange(port, rawGet("/echo?n=1") + rawGet("/echo?n=2") + rawGet("/echo?n=3"), false, 3);
  ASSERT_EQ(result.replies.size(), 3u);
  EXPECT_FALSE(result.replies[1].has("Connection"));
  EXPECT_EQ(result.replies[2].field("Connection"), "close");
  EXPECT_EQ(result.replies[2].body, R"({"n":"3"})");
  EXPECT_TRUE(result.closedByServer);
}

// Keeps whole messages where CaptureChannel keeps only their text, so a test can also check
// priority and the named fields such as "path" and "duration_ms".
class LogCapture : public Poco::Channel {
public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
  }
  std::vector<Poco::Message> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

private:
  std::mutex mutex;
  std::vector<Poco::Message> messages;
};

// The value of one series in the registry's text, or -1 when it is absent.
double seriesValue(const std::string& series) {
  // Rendered anew at each call from the registry of the whole process, so values carry over from
  // earlier tests. Callers compare with a value taken before or wait for a change.
  const std::string text = kvx::metrics::registry().render();
  // The line break in front and the space behind make the whole name match, so a longer series
  // that merely starts or ends with it is not taken.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips that line break and space, so stod starts on the number and stops at the end of
  // it.
  return std::stod(text.substr(at + series.size() + 2));
}

// Sends one request that succeeds and one for an unknown path, then checks the counters, the
// duration series and the log lines. The `code` label comes from the reply's JSON and is kept
// apart from the HTTP status. "/nowhere" is counted under route "other", so unknown paths do not
// each create a series.
TEST_F(HttpFrontTest, EachRequestIsCountedTimedAndLoggedWithoutItsQuery) {
  start();
  auto& logger = Poco::Logger::get(hostLoggerName());
  Poco::AutoPtr<LogCapture> capture(new LogCapture);
  Poco::Channel::Ptr previous = logger.getChannel();
  const int level = logger.getLevel();
  logger.setChannel(capture);
  // Messages below this level are filtered out, as the test expects exactly two.
  logger.setLevel(Poco::Message::PRIO_INFORMATION);
  const std::string okSeries = R"(kavix_http_requests_total{code="0",route="/count",status="200"})";
  const std::string missSeries = R"(kavix_http_requests_total{code="-1",route="other",status="404"})";
  // An absent series reads as -1. Taking it as 0 makes "before + 1" right for the first request of
  // its kind as well.
  const double okBefore = std::max(0.0, seriesValue(okSeries));
  const double missBefore = std::max(0.0, seriesValue(missSeries));
  EXPECT_EQ(httpGet(port, "/count?secret=top-secret-value").status, 200);
  EXPECT_EQ(httpGet(port, "/nowhere?secret=top-secret-value").status, 404);
  // a line is written once its reply is out, a moment after the client has it
  sms_test::wait_until([&] { return capture->all().size() >= 2; }, std::chrono::seconds(5));
  // Put back before the checks, so that an ASSERT that returns early cannot leave the capture in
  // place for later tests.
  logger.setChannel(previous);
  logger.setLevel(level);

  EXPECT_EQ(seriesValue(okSeries), okBefore + 1);
  EXPECT_EQ(seriesValue(missSeries), missBefore + 1);
  EXPECT_GE(seriesValue(R"(kavix_http_request_duration_seconds_count{route="/count"})"), 1);
  const auto messages = capture->all();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(messages.size(), 2u);
  const Poco::Message& line = messages[0];
  EXPECT_EQ(line.getPriority(), Poco::Message::PRIO_INFORMATION);
  // The text begins with method, path, status and code, and ends in the duration with its unit.
  // Since the duration varies, only the two ends are compared.
  EXPECT_EQ(line.getText().rfind("GET /count 200 code=0 ", 0), 0u) << line.getText();
  EXPECT_EQ(line.getText().substr(line.getText().size() - 3), " ms") << line.getText();
  EXPECT_EQ(line.get("method"), "GET");
  EXPECT_EQ(line.get("path"), "/count");
  EXPECT_EQ(line.get("status"), "200");
  EXPECT_EQ(line.get("code"), "0");
  EXPECT_GE(std::stod(line.get("duration_ms")), 0.0);
  EXPECT_EQ(messages[1].getText().rfind("GET /nowhere 404 code=-1 ", 0), 0u) << messages[1].getText();
  for (const auto& message : messages) {
    EXPECT_EQ(message.getText().find("top-secret-value"), std::string::npos) << message.getText();
  }
}

// The gauge is up by two as soon as both readers are connected. Their end is noticed by the server
// only some time after the sockets close, so the way back down is polled.
TEST_F(HttpFrontTest, TheReadersGaugeFollowsTheEventStreams) {
  start();
  const double before = std::max(0.0, seriesValue("kavix_event_stream_readers"));
  {
    e2e::EventReader first(port, secret);
    e2e::EventReader second(port, secret);
    EXPECT_EQ(seriesValue("kavix_event_stream_readers"), before + 2);
  }
  EXPECT_TRUE(sms_test::wait_until([&] { return seriesValue("kavix_event_stream_readers") == before; }, 5s));
}

// With nothing posted, the stream must open with a ": connected" line and later send ":
// keep-alive". Lines that start with a colon are comments in the event stream format, so a reader
// ignores them while the connection still sees traffic.
TEST_F(HttpFrontTest, AQuietEventStreamSaysItIsAliveEveryTenSeconds) {
  start();
  const int fd = e2e::connectLoopback(port);
  const std::string request = rawGet("/host/messages", "X-Api-Secret: " + secret + "\r\n");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string in;
  const auto started = std::chrono::steady_clock::now();
  // Gives up at 15 s, past the upper bound of 12 s checked below, so a late or absent keep-alive
  // fails the test and does not hang it.
  while (in.find(": keep-alive\n\n") == std::string::npos && std::chrono::steady_clock::now() - started < 15s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(in.find(": connected\n\n"), std::string::npos) << in;
  EXPECT_NE(in.find(": keep-alive\n\n"), std::string::npos) << in;
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 12s);
}

// Two streams get the same 3000 events of about 4 kB, some 12 MB in all, but only one client
// reads. The quick one must receive everything without being slowed by the other, and the server
// must drop the silent one by itself.
TEST_F(HttpFrontTest, AReaderThatStopsReadingHoldsNoOneUpAndGoesWhenItsWritesStall) {
  start();
  auto open = [&] {
    const int fd = e2e::connectLoopback(port);
    const std::string request = rawGet("/host/messages?secret=" + secret);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
    return fd;
  };
  const int slow = open();
  // A small receive buffer, so that the server's writes to this client back up early.
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int quick = open();
  // Posting starts only when both streams are counted as open.
  ASSERT_TRUE(sms_test::wait_until([&] { return seriesValue("kavix_event_stream_readers") >= 2; }, 5s));
  // The quick one reads everything as it comes; the slow one reads nothing.
  std::atomic<int> seen{0};
  std::thread reader([&] {
    std::string tail;
    const auto started = std::chrono::steady_clock::now();
    while (seen < 3000 && std::chrono::steady_clock::now() - started < 30s) {
      pollfd p{quick, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(quick, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      tail.append(buffer, static_cast<std::size_t>(n));
      // A read can end in the middle of an event, so unfinished bytes stay in `tail` for the next
      // one. The marker is "#end" plus the line break that ends the data line, 5 bytes, and is
      // searched for repeatedly as one read may hold several.
      for (std::size_t at; (at = tail.find("#end\n")) != std::string::npos;) {
        ++seen;
        tail.erase(0, at + 5);
      }
    }
  });
  // In rounds, while the slow one reads nothing: a reader is a cursor in the
  // replay window, so the slow one costs its one pending write, not a copy
  // of what it has not read.
  const std::string payload(4000, 'm');
  // 30 rounds of 100 make the 3000. Each round waits until the quick reader has caught up, so it
  // cannot fall far behind the posts; if it does not catch up within 5 s, the loop ends and the
  // count below fails.
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 100; ++i) hub.post("test", payload + "#end");
    if (!sms_test::wait_until([&] { return seen >= 100 * (round + 1); }, 5s)) break;
  }
  reader.join();
  EXPECT_EQ(seen.load(), 3000);
  // the slow one goes once its write has made no progress for 10 s
  EXPECT_TRUE(sms_test::wait_until([&] { return seriesValue("kavix_event_stream_readers") == 1; }, 20s));
  ::close(slow);
  ::close(quick);
}

} // namespace
} // namespace kavix_host
