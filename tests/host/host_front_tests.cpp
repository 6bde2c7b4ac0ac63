// kavix-host's HTTP server in process, on a real loopback socket, with a
// registry of test routes in place of a plugin.
#include <atomic>
#include <condition_variable>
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

#include "event_hub.h"
#include "host_config.h"
#include "host_log.h"
#include "http_front.h"
#include "probes.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;
using e2e::httpGet;
using e2e::httpRequest;
using e2e::RawHttpConnection;
using e2e::Gate;


class HttpFrontTest : public ::testing::Test {
protected:
  void start(HttpSettings settings = {}) {
    settings.address = "127.0.0.1";
    settings.port = 0;
    HostHooks hooks;
    hooks.secret = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return secret;
    };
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
    registry->apiRegist("/silent", [](auto&, auto&, const auto&, auto&, const auto&) {});
    registry->apiRegist("/throw", [](auto&, auto&, const auto&, auto&, const auto&) {
      throw std::runtime_error("handler failed");
    });
    registry->apiRegist("/slow", [this](auto&, Poco::Net::HTTPServerResponse& response, const auto&, auto&, const auto&) {
      gate.pass();
      response.send() << "{}";
    });
    hub.start();
    front = std::make_unique<HttpFront>(settings, hooks, hub);
    front->addRegistry(registry);
    front->start();
    port = front->port();
  }
  void TearDown() override {
    gate.release();
    if (front) front->stop();
    hub.stop();
  }

  std::mutex mutex;
  std::string secret = "s3cret";
  std::vector<std::string> pushed;
  Gate gate;
  EventHub hub;
  std::shared_ptr<kvx::WebApiBasic> registry;
  std::unique_ptr<HttpFront> front;
  std::uint16_t port = 0;
};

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
    const auto reply = httpRequest(port, c.body.empty() ? "GET" : "POST", c.target, c.body, c.contentType);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, c.params);
  }
}

TEST_F(HttpFrontTest, RefusalsAreJsonWithTheirStatus) {
  HttpSettings settings;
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
      {"push with GET", "GET", "/host/push", "", "", 405, "Method Not Allowed", R"({"code":-1,"msg":"method not allowed"})"},
      {"handler throws", "GET", "/throw", "", "", 500, "Internal Server Error", R"({"code":-1,"msg":"internal error"})"},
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

TEST_F(HttpFrontTest, AFailingRouteIsLoggedWithoutItsQuery) {
  start();
  auto& logger = Poco::Logger::get(hostLoggerName());
  Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
  Poco::Channel::Ptr previous = logger.getChannel();
  const int level = logger.getLevel();
  logger.setChannel(capture);
  logger.setLevel(Poco::Message::PRIO_DEBUG);
  EXPECT_EQ(httpGet(port, "/throw?secret=top-secret-value&a=1").status, 500);
  logger.setChannel(previous);
  logger.setLevel(level);
  const std::string log = capture->all();
  EXPECT_NE(log.find("GET /throw failed: handler failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("top-secret-value"), std::string::npos) << log;
}

TEST_F(HttpFrontTest, ARefusedLargeBodyLeavesTheConnectionUsable) {
  HttpSettings settings;
  settings.maxBody = 100;
  start(settings);
  RawHttpConnection c(port);
  EXPECT_EQ(c.request("POST", "/echo", std::string(5000, 'x'), "text/plain").status, 413);
  EXPECT_EQ(c.request("GET", "/echo?a=1").body, R"({"a":"1"})");
}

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
      std::lock_guard<std::mutex> lock(mutex);
      secret = c.configured;
      pushed.clear();
    }
    const auto reply = httpRequest(port, "POST", c.target, R"({"interface":"isOnline"})", "application/json");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(pushed, c.pushes ? std::vector<std::string>{R"({"interface":"isOnline"})"} : std::vector<std::string>{});
  }
}

TEST_F(HttpFrontTest, MoreConnectionsThanThreadsAreAllServed) {
  HttpSettings settings;
  settings.threads = 4;
  settings.maxStreams = 1;
  settings.keepAliveSeconds = 1;
  start(settings);
  // 24 clients on 4 threads: the waiting connections are queued, not
  // refused, and idle keep-alive connections give their thread back after 1 s
  constexpr int clients = 24;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        RawHttpConnection c(port, 60s);
        for (int r = 0; r < 2; ++r) {
          if (c.request("GET", "/echo?n=" + std::to_string(i)).body == "{\"n\":\"" + std::to_string(i) + "\"}") ++good;
        }
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2 * clients);
}

TEST_F(HttpFrontTest, IdleKeepAliveConnectionsDoNotStarveNewOnes) {
  HttpSettings settings;
  settings.threads = 300;
  settings.keepAliveSeconds = 60; // starvation would show as a minute-long wait
  start(settings);
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(port));
    ASSERT_EQ(idle.back()->request("GET", "/host/health").status, 200) << "connection " << i;
  }
  // all 256 hold a thread now; more work still gets through at once
  RawHttpConnection fresh(port, 10s);
  EXPECT_EQ(fresh.request("GET", "/echo?a=1").body, R"({"a":"1"})");
  for (auto& c : idle) EXPECT_EQ(c->request("GET", "/echo?b=2").body, R"({"b":"2"})");
}

TEST_F(HttpFrontTest, EventStreamsCarryEveryMessageAndRefuseBeyondTheirNumber) {
  HttpSettings settings;
  settings.maxStreams = 2;
  start(settings);
  e2e::EventReader first(port, secret);
  e2e::EventReader second(port, secret);
  EXPECT_EQ(httpGet(port, "/host/messages?secret=" + secret).status, 503);
  hub.post("test", R"({"event":"a"})");
  hub.post("test", "two\nlines");
  for (auto* reader : {&first, &second}) {
    EXPECT_TRUE(reader->waitForText(R"({"event":"a"})", 5s));
    EXPECT_TRUE(reader->waitForText("two\nlines", 5s));
  }
}

TEST_F(HttpFrontTest, StopWaitsForRunningHandlersAndEndsTheStreams) {
  start();
  e2e::EventReader events(port, secret);
  auto slow = std::async(std::launch::async, [&] {
    try {
      return httpGet(port, "/slow").status;
    } catch (const std::exception&) {
      return -1;
    }
  });
  ASSERT_TRUE(gate.waitForWaiting(1));
  auto stopped = std::async(std::launch::async, [&] { front->stop(); });
  // the stream ends at once; stop() waits for the handler inside the route
  EXPECT_TRUE(events.waitForEnd(5s));
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  slow.wait_for(10s);
  EXPECT_TRUE(registry->paths().empty());
  EXPECT_FALSE(e2e::acceptsConnections(port));
}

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

} // namespace
} // namespace kavix_host
