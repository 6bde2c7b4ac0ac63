#pragma once
// Process-wide metrics in the Prometheus text format (0.0.4), shared by the
// host and the plugins it loads (library KavixCommon). The series are kept and
// written by prometheus-cpp's core registry and text serializer; this header
// only names them, so that users of the SDK need no prometheus-cpp headers.
// Series live in the registry, not in their users: a plugin may be unloaded
// while its counters stay. Counters and gauges update without a lock, a
// histogram under its own short lock; looking a series up takes the
// registry's lock, so hot paths keep the reference they got.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
} // namespace prometheus

namespace kvx::metrics {

// Label names and values. The text shows them sorted by name, whatever the
// order given here.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
  void inc(std::uint64_t n = 1);
  std::uint64_t value() const;

private:
  friend class Registry;
  explicit Counter(prometheus::Counter& series) : series_(series) {}
  prometheus::Counter& series_;
};

// Whole numbers (exact up to 2^53).
class Gauge {
public:
  void set(std::int64_t v);
  void inc(std::int64_t n = 1);
  void dec(std::int64_t n = 1);
  std::int64_t value() const;

private:
  friend class Registry;
  explicit Gauge(prometheus::Gauge& series) : series_(series) {}
  prometheus::Gauge& series_;
};

// Durations in seconds, fixed buckets from 0.5 ms to 10 s.
class Histogram {
public:
  static constexpr std::array<double, 14> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
  // A negative or NaN duration (a clock step) counts as 0.
  void observe(double seconds);
  std::uint64_t count() const;
  double sum() const;

private:
  friend class Registry;
  explicit Histogram(prometheus::Histogram& series) : series_(series) {}
  prometheus::Histogram& series_;
};

class Registry {
public:
  // With processSeries, render() also writes the standard process_* series
  // of this process (CPU time, memory, descriptors, start time; Linux /proc).
  explicit Registry(bool processSeries = false);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The same name and labels give the same series, for the registry's life;
  // the first help given for a name stays. A name used with another type
  // throws std::invalid_argument (a std::logic_error), and so do names and
  // label names outside [a-zA-Z_:][a-zA-Z0-9_:]* (no colon, no leading "__"
  // in a label name), a label named twice, and a histogram label "le".
  Counter& counter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& histogram(const std::string& name, const std::string& help, const Labels& labels = {});

  // Every family in name order, each series in label order, in the text format.
  std::string render() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's registry (one per process, shared through KavixCommon), with
// the process_* series.
Registry& registry();

} // namespace kvx::metrics
