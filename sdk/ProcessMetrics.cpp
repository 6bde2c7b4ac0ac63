// The process_* series, read from /proc/self at each scrape.
#include "ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kvx::metrics {
namespace {

// Builds the process_* families afresh on each Collect() and keeps nothing between calls. CPU
// time, memory and start time come from one parse of the process's stat line, the start being
// added to the boot time from /proc/stat; descriptors are counted from a directory listing and
// their limit comes from getrlimit. A file that cannot be opened reads as empty text, which the
// parsers turn into no value, and only the families that depend on it are left out.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Stat {
  double cpuSeconds = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
  double startSeconds = 0; // since boot
};

// /proc/self/stat: "pid (comm) state ppid ..."; comm may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<Stat> readStat() {
  const std::string text = readFile("/proc/self/stat");
  const std::size_t close = text.rfind(')');
  // Empty text from a failed read ends here as well.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f; // f[0] is field 3 (state)
  for (std::string field; fields >> field;) f.push_back(field);
  // f[n] is field n + 3, so the last one used, f[21], is field 24 and needs 22 entries.
  if (f.size() < 22) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;
  try {
    Stat s;
    // CPU times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
    // seconds.
    s.cpuSeconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(ticks);
    s.startSeconds = static_cast<double>(std::stoull(f[19])) / static_cast<double>(ticks);
    s.virtualBytes = static_cast<double>(std::stoull(f[20]));
    // Counted in pages, unlike the virtual size: 1000 pages of 4096 bytes give 4096000.
    s.residentBytes = static_cast<double>(std::stoll(f[21])) * static_cast<double>(page);
    return s;
  } catch (const std::exception&) {
    // A field that is no number or out of range drops the whole result, not just that value.
    return std::nullopt;
  }
}

// Seconds since the epoch at boot ("btime" in /proc/stat).
std::optional<double> bootTime() {
  std::istringstream lines(readFile("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the start of the line; substr(6) then
    // skips the prefix.
    if (line.rfind("btime ", 0) == 0) {
      try {
        return static_cast<double>(std::stoull(line.substr(6)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the entries "." and "..".
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return n - 1; // the descriptor of the listing itself
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily f{name, help, type, {}};
  prometheus::ClientMetric m;
  // The value must sit in the member that matches the family's type, since the serializer picks
  // the member by type.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

} // namespace

std::vector<prometheus::MetricFamily> ProcessSeries::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  if (const auto stat = readStat()) {
    out.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::Counter, stat->cpuSeconds));
    out.push_back(
        family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, stat->virtualBytes));
    out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                         stat->residentBytes));
    // Needs both sources: boot at 1000 and a start 50 seconds later give 1050.
    if (const auto boot = bootTime()) {
      out.push_back(family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + stat->startSeconds));
    }
  }
  if (const auto fds = openFds()) {
    out.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  rlimit limit{};
  // The soft limit; an unlimited one is left out, as its marker value would read as a real number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.push_back(family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

} // namespace kvx::metrics
