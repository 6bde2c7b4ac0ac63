#pragma once
// Process-wide metrics in the Prometheus text format (0.0.4), shared by the
// host and the plugins it loads (library KavixCommon). Series live in the
// registry, not in their users: a plugin may be unloaded while its counters
// stay. Updating a series is lock-free; looking one up takes the registry's
// lock, so hot paths keep the reference they got.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvx::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void inc(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void dec(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in seconds, fixed buckets from 0.5 ms to 10 s.
class Histogram {
public:
  static constexpr std::array<double, 14> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
  void observe(double seconds);
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const;
  // Observations at or below bounds[i] (cumulative).
  std::uint64_t cumulative(std::size_t i) const;

private:
  std::array<std::atomic<std::uint64_t>, bounds.size()> buckets_{}; // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanos_{0};
};

class Registry {
public:
  // The same name and labels give the same series, for the registry's life.
  // A name used with another type throws std::logic_error; names and label
  // names must match [a-zA-Z_:][a-zA-Z0-9_:]* (std::invalid_argument otherwise).
  Counter& counter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& histogram(const std::string& name, const std::string& help, const Labels& labels = {});

  // Every family, in name order, in the text format.
  std::string render() const;

private:
  enum class Type { counter, gauge, histogram };
  struct Family {
    Type type;
    std::string help;
    // rendered label text ("a=\"b\",c=\"d\"") -> series
    std::map<std::string, std::unique_ptr<Counter>> counters;
    std::map<std::string, std::unique_ptr<Gauge>> gauges;
    std::map<std::string, std::unique_ptr<Histogram>> histograms;
  };
  Family& family(const std::string& name, const std::string& help, Type type);

  mutable std::mutex mutex_; // guards families_ (not the series' values)
  std::map<std::string, Family> families_;
};

// The process's registry (one per process, shared through KavixCommon).
Registry& registry();

// Label text as the format wants it: backslash, quote and newline escaped.
std::string escapeLabelValue(const std::string& value);

} // namespace kvx::metrics
