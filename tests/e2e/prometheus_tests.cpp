// kavix-host's /metrics checked by the real tools: promtool's linter on the
// output after traffic, and a Prometheus server that scrapes the host and
// answers a query for one of its counters and for the process series.
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>

#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

// The value of the series `series` (name and labels as rendered) in a
// text-format body; -1 when it is absent.
double seriesValue(const std::string& body, const std::string& series) {
  // The space ends the name, so asking for "process_open_fds" cannot match a longer name that
  // starts the same way. HELP and TYPE lines begin with '#' and are passed over.
  const std::string start = series + " ";
  for (std::size_t pos = 0; pos < body.size();) {
    // A last line without a newline gives npos, which is cut down to the size of the body. The
    // next pos then lies past the end and the loop stops.
    const std::size_t end = std::min(body.find('\n', pos), body.size());
    if (body.compare(pos, start.size(), start) == 0) return std::stod(body.substr(pos + start.size(), end - pos));
    pos = end + 1;
  }
  return -1;
}

// The value of the first sample of an instant query; -1 when there is none.
double queryValue(std::uint16_t port, const std::string& promql) {
  // Every failure, from a refused connection to a malformed answer, becomes -1, so the function
  // can be polled while no sample exists yet.
  try {
    const HttpReply reply = httpGet(port, "/api/v1/query?" + query({{"query", promql}}));
    auto object = parseObject(reply.body);
    if (reply.status != 200 || !object || object->getValue<std::string>("status") != "success") return -1;
    auto result = object->getObject("data")->getArray("result");
    if (!result || result->size() == 0) return -1;
    // A sample's value is a pair of timestamp and number, the number being sent as text:
    // [1700000000.5, "42"] gives 42.
    return std::stod(result->getObject(0)->getArray("value")->getElement<std::string>(1));
  } catch (const std::exception&) {
    return -1;
  }
}

// Sends a fixed mix of good and bad requests over HTTP, MQTT and push, so that the counters have
// something to show. The test calls it twice: before the linter and again while Prometheus is
// scraping.
void traffic(Stack& stack, MqttProbe& probe) {
  const std::string isOnline =
      "/index/api/sms/isOnline?" + query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(stack.httpPort(), isOnline).status, 200);
  EXPECT_EQ(httpGet(stack.httpPort(), "/index/api/sms/nope").status, 404);
  // Unlike the unknown path above, a wrong secret is still answered with HTTP status 200.
  EXPECT_EQ(httpGet(stack.httpPort(), "/index/api/sms/isOnline?secret=wrong").status, 200);
  EXPECT_TRUE(probe.request("/kxsms/isOnline", R"({"app":"live","stream":"demo"})"));
  EXPECT_TRUE(probe.request("/kxsms/startRecord", "{}"));
  const std::string push = "/host/push?" + query({{"secret", stack.secret()}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(httpRequest(stack.httpPort(), "POST", push, R"({"interface":"isOnline","app":"live","stream":"demo"})",
                          "application/json")
                  .status,
              200);
  }
}

TEST(Prometheus, TheHostsMetricsPassPromtoolAndAreScraped) {
  // The paths are fixed at build time; an empty one means that the tool was not found, and the
  // test is skipped.
  if (std::string(PROMETHEUS_BIN).empty() || std::string(PROMTOOL_BIN).empty()) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/test installs it)";
  }
  Stack stack;
  stack.startAll();
  MqttProbe probe(stack.brokerPort());
  traffic(stack, probe);

  const HttpReply metrics = httpGet(stack.httpPort(), "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  stack.dir().write("metrics.txt", metrics.body);
  // promtool reads the metrics from standard input, so a shell does the redirection. The arguments
  // after the script become $0 and $1, which keeps paths with spaces whole, and exec makes the
  // exit status promtool's own.
  ChildProcess check(
      "promtool",
      {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", PROMTOOL_BIN, stack.dir().file("metrics.txt")},
      stack.dir().path());
  ASSERT_TRUE(check.waitForExit(std::chrono::seconds(60)));
  EXPECT_EQ(check.status(), 0) << check.out() << check.err() << "\n" << metrics.body;
  // promtool can report findings in text, so silence on both streams is required besides status 0.
  EXPECT_EQ(check.out() + check.err(), "") << metrics.body;
  // the standard process series, beside the host's and the plugin's own
  for (const char* series : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"}) {
    // An absent series reads as -1, so "at least 0" is a test of presence.
    EXPECT_GE(seriesValue(metrics.body, series), 0) << series << "\n" << metrics.body;
  }
  // Standard input, output and error make up three descriptors; a host that serves connections
  // must hold more.
  EXPECT_GT(seriesValue(metrics.body, "process_open_fds"), 3);
  EXPECT_GE(seriesValue(metrics.body, R"(kavix_media_link_up{plugin="sms"})"), 0) << "the plugin's series";

  const std::uint16_t promPort = sms_test::free_port();
  // Scraping every second keeps the waits below short.
  stack.dir().write("prometheus.yml", "global:\n"
                                      "  scrape_interval: 1s\n"
                                      "  evaluation_interval: 1s\n"
                                      "scrape_configs:\n"
                                      "  - job_name: kavix-host\n"
                                      "    static_configs:\n"
                                      "      - targets: ['127.0.0.1:" +
                                          std::to_string(stack.httpPort()) + "']\n");
  ChildProcess prometheus("prometheus",
                          {PROMETHEUS_BIN, "--config.file=" + stack.dir().file("prometheus.yml"),
                           "--storage.tsdb.path=" + stack.dir().file("tsdb"),
                           "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
                          stack.dir().path());
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        try {
          // The wait also ends when Prometheus has exited, so a failed start does not use up the
          // 60 s. The assertion after it tells the two outcomes apart.
          return httpGet(promPort, "/-/ready").status == 200 || !prometheus.running();
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(60)))
      << prometheus.errTail();
  ASSERT_TRUE(prometheus.running()) << prometheus.errTail();

  traffic(stack, probe);
  const std::string series = R"(kavix_log_messages_total{level="information"})";
  // The host's value is read first and serves as the lower bound. The counter only grows while the
  // host runs, so a later scrape can show the same or more, hence >= instead of equality.
  const double atHost = seriesValue(httpGet(stack.httpPort(), "/metrics").body, series);
  // Without this check a missing series would pass: -1 at the host and -1 from the query satisfy
  // the comparison below.
  ASSERT_GT(atHost, 0);
  double scraped = -1;
  EXPECT_TRUE(sms_test::wait_until(
      [&] {
        scraped = queryValue(promPort, series);
        return scraped >= atHost;
      },
      std::chrono::seconds(60)))
      << "Prometheus has " << scraped << ", the host had " << atHost << "\n"
      << prometheus.errTail();
  // Prometheus itself sets up to 1 when its latest scrape of the target succeeded.
  EXPECT_EQ(queryValue(promPort, R"(up{job="kavix-host"})"), 1);
  EXPECT_EQ(queryValue(promPort, "kavix_build_info"), 1);
  // 1 << 20 is 1048576 bytes, or 1 MiB, a floor that shows the value is in bytes and not in a
  // larger unit.
  EXPECT_GT(queryValue(promPort, R"(process_resident_memory_bytes{job="kavix-host"})"), 1 << 20);
  std::cout << series << ": " << atHost << " at the host, " << scraped << " through Prometheus" << std::endl;
  // Signal 15 is SIGTERM, on which Prometheus shuts down in order; status 0 within 20 s is
  // expected.
  EXPECT_EQ(prometheus.stop(15, std::chrono::seconds(20)), 0) << prometheus.errTail();
  if (::testing::Test::HasFailure()) std::cerr << stack.logs();
}

} // namespace
} // namespace e2e
