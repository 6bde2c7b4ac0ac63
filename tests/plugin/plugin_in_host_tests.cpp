// The plugin's optional extras through kavix-host, as real processes: the
// link in /host/health, the plugin's series in /metrics, and the bounded
// push answered with 503 by the host.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace {

using e2e::httpGet;
using e2e::httpRequest;

TEST(PluginInHost, HealthMetricsAndTheBoundedPushComeFromThePluginsExtras) {
  e2e::Stack stack;
  // every call takes 3 s, so pushed messages pile up in the plugin
  stack.startEmulator({"--delay-ms", "3000"});
  e2e::Stack::HostOptions options;
  options.mqtt = false;
  options.logLevel = "information";
  stack.startHost(options);
  const std::uint16_t port = stack.httpPort();

  ASSERT_TRUE(sms_test::wait_until([&] { return httpGet(port, "/host/health").status == 200; })) << stack.logs();
  const std::string health = httpGet(port, "/host/health").body;
  EXPECT_NE(health.find(R"("link":"up")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("pending_calls":0)"), std::string::npos) << health;

  const auto answer = httpGet(port, "/index/api/sms/isOnline?" +
                                        e2e::query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}}));
  EXPECT_EQ(answer.body, R"({"code":0,"msg":"success","online":true})");
  const std::string metrics = httpGet(port, "/metrics").body;
  EXPECT_NE(metrics.find("\nkavix_rpc_calls_total{plugin=\"sms\",operation=\"isOnline\",outcome=\"ok\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("\nkavix_media_link_up{plugin=\"sms\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nkavix_host_uptime_seconds "), std::string::npos); // the host's own series stay

  // 64 MiB of pushed messages fit, about 67 of these; pushed from several
  // clients at once, faster than the tasks end, one is soon refused by the host
  const std::string message =
      R"({"interface":"isOnline","app":"live","stream":"demo","pad":")" + std::string(1000 * 1000, 'p') + R"("})";
  const std::string push = "/host/push?" + e2e::query({{"secret", stack.secret()}});
  std::atomic<int> queued{0}, attempts{0};
  std::mutex m;
  std::vector<e2e::HttpReply> refused;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (attempts.fetch_add(1) < 400) {
        e2e::HttpReply r = httpRequest(port, "POST", push, message, "application/json");
        std::lock_guard<std::mutex> lock(m);
        if (r.status == 200) {
          ++queued;
        } else {
          refused.push_back(r);
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GE(queued.load(), 60);
  ASSERT_FALSE(refused.empty()) << queued.load() << " queued, none refused";
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"code":-1,"msg":"push queue full"})");
  }
  EXPECT_EQ(stack.stopHost(), 0) << stack.logs();
}

} // namespace
