// The SDK's metrics registry: the text it writes, what it refuses, and the
// process_* series of the process's registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Metrics.h"

namespace {

using kvx::metrics::Registry;

// The value of a series (name and labels as written) in a text; -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  // The trailing space makes the whole series match: "t_depth" does not find "t_depth_max 1".
  // Matching at line starts also skips the HELP and TYPE lines.
  const std::string start = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    // A last line without a newline gives npos, which is cut to the text's size; pos then moves
    // past the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (text.compare(pos, start.size(), start) == 0) return std::stod(text.substr(pos + start.size(), end - pos));
    pos = end + 1;
  }
  // A gauge may itself be -1, so the negative gauge below is checked against the text and not
  // through this function.
  return -1;
}

TEST(Metrics, TextHasSortedFamiliesSortedLabelsAndEscapes) {
  Registry r;
  auto& requests = r.counter("t_requests_total", "Requests, by \"route\".\nSecond line \\ here.",
                             {{"route", "/a\"b\\c\nd"}, {"code", "0"}});
  requests.inc();
  requests.inc(2);
  // Labels identify a series whatever order they are given in, and the empty help text of a later
  // lookup does not matter. A different label value gives another counter.
  EXPECT_EQ(&requests, &r.counter("t_requests_total", "", {{"code", "0"}, {"route", "/a\"b\\c\nd"}}));
  EXPECT_NE(&requests, &r.counter("t_requests_total", "", {{"code", "-1"}, {"route", "/x"}}));
  r.gauge("t_depth", "Depth.").set(-7);
  auto& duration = r.histogram("t_seconds", "Durations.", {{"route", "/x"}});
  duration.observe(0.0007);
  duration.observe(3);
  duration.observe(-1); // a clock step: counted as 0
  EXPECT_EQ(duration.count(), 3u);
  // 0.0007 + 3 + 0, as the negative observation adds nothing to the sum but still counts.
  EXPECT_DOUBLE_EQ(duration.sum(), 3.0007);

  const std::string text = r.render();
  // Families are sorted by name and not by registration: t_depth was added after t_requests_total
  // but is written first.
  EXPECT_LT(text.find("# HELP t_depth "), text.find("# HELP t_requests_total "));
  EXPECT_LT(text.find("# HELP t_requests_total "), text.find("# HELP t_seconds "));
  // Help text escapes backslashes and newlines but keeps its quotes; label values escape quotes
  // too. Code "-1" sorts before "0" and shows 0 because it was only looked up, while the other has
  // 1 + 2 = 3.
  EXPECT_NE(text.find("# HELP t_requests_total Requests, by \"route\".\\nSecond line \\\\ here.\n"
                      "# TYPE t_requests_total counter\n"
                      "t_requests_total{code=\"-1\",route=\"/x\"} 0\n"
                      "t_requests_total{code=\"0\",route=\"/a\\\"b\\\\c\\nd\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE t_depth gauge\nt_depth -7\n"), std::string::npos) << text;
  // Buckets are cumulative. The clamped 0 is within 0.0005, giving 1; 0.0007 is within 0.001,
  // giving 2; 3 is above 2.5, so the count stays at 2 until the 5 bucket makes it 3. The +Inf
  // bucket equals the count.
  const std::vector<std::pair<std::string, double>> histogram{{R"(t_seconds_bucket{route="/x",le="0.0005"})", 1},
                                                              {R"(t_seconds_bucket{route="/x",le="0.001"})", 2},
                                                              {R"(t_seconds_bucket{route="/x",le="2.5"})", 2},
                                                              {R"(t_seconds_bucket{route="/x",le="5"})", 3},
                                                              {R"(t_seconds_bucket{route="/x",le="10"})", 3},
                                                              {R"(t_seconds_bucket{route="/x",le="+Inf"})", 3},
                                                              {R"(t_seconds_count{route="/x"})", 3},
                                                              {R"(t_seconds_sum{route="/x"})", 3.0007}};
  for (const auto& [series, value] : histogram) EXPECT_DOUBLE_EQ(valueOf(text, series), value) << series;
  EXPECT_EQ(text.find("process_"), std::string::npos) << "a plain registry has no process series";
}

TEST(Metrics, RefusesBadNamesAndClashes) {
  Registry r;
  r.counter("t_used_total", "");
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"another type", [&] { r.gauge("t_used_total", ""); }},
      {"bad metric name", [&] { r.counter("1st_total", ""); }},
      {"bad label name",
       [&] {
         r.counter("t_total", "", {{"a-b", "x"}});
       }},
      {"reserved label name",
       [&] {
         // The characters are all valid here; the leading double underscore is what gets refused.
         r.counter("t_total", "", {{"__name", "x"}});
       }},
      {"label named twice",
       [&] {
         r.counter("t_total", "", {{"a", "x"}, {"a", "y"}});
       }},
      {"histogram label le",
       [&] {
         // The histogram writes its bucket bounds under this label, so a caller's own le would
         // clash with them.
         r.histogram("t_seconds", "", {{"le", "1"}});
       }},
  };
  for (const auto& [what, call] : cases) EXPECT_THROW(call(), std::invalid_argument) << what;
}

TEST(Metrics, TheProcessRegistryWritesTheProcessSeries) {
  // A name with spaces and parentheses must not shift the fields of /proc/self/stat.
  char saved[32] = {};
  // The name belongs to the thread and would outlast this test, so it is saved here and put back
  // afterwards.
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c"), 0);
  const std::string before = kvx::metrics::registry().render();
  std::vector<int> fds;
  // The eight descriptors stay open until the second text is written, so that its count includes
  // them.
  for (int i = 0; i < 8; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::string after = kvx::metrics::registry().render();
  for (int fd : fds) ::close(fd);
  ::prctl(PR_SET_NAME, saved);

  for (const char* type :
       {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n",
        "# TYPE process_max_fds gauge\n", "# TYPE process_virtual_memory_bytes gauge\n",
        "# TYPE process_resident_memory_bytes gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(before.find(type), std::string::npos) << type << before;
  }
  // At least 8 more, not exactly 8, so other descriptors opened in between do no harm.
  EXPECT_GE(valueOf(after, "process_open_fds"), valueOf(before, "process_open_fds") + 8);
  EXPECT_GT(valueOf(before, "process_max_fds"), valueOf(after, "process_open_fds"));
  // More than 1 MiB, which a value given in pages instead of bytes would hardly reach: 1 MiB is
  // only 256 pages of 4 KiB.
  EXPECT_GT(valueOf(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(valueOf(before, "process_virtual_memory_bytes"), valueOf(before, "process_resident_memory_bytes"));
  EXPECT_GE(valueOf(before, "process_cpu_seconds_total"), 0);
  const double now = static_cast<double>(std::time(nullptr));
  const double started = valueOf(before, "process_start_time_seconds");
  // time() drops the fraction of a second, so a start time just before now could look later; two
  // seconds of slack allow for that.
  EXPECT_LE(started, now + 2);
  EXPECT_GT(started, now - 3600) << "this test process started within the hour";
}

} // namespace
