#pragma once
// What the plugin records of its RPC calls and its link, kept by the plugin
// itself (no host registry) and rendered as Prometheus text for the host
// that asks (KavixPluginExtras). Recording a call touches only atomics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "plugin/OperationTable.h"

namespace kvx::plugin_series {

class Counter {
public:
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in seconds, fixed buckets from 0.5 ms to 10 s (those of the host's own series).
class Histogram {
public:
  static constexpr std::array<double, 14> bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
  void observe(double seconds);
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const;
  std::uint64_t cumulative(std::size_t i) const; // observations at or below bounds[i]

private:
  std::array<std::atomic<std::uint64_t>, bounds.size()> buckets_{}; // not cumulative
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanos_{0};
};

} // namespace kvx::plugin_series

namespace kvx {

enum class RpcOutcome : int { ok, error, timeout, broken };

// kavix_rpc_calls_total{plugin="sms",operation,outcome} and
// kavix_rpc_call_duration_seconds{plugin="sms",operation} of one operation.
struct RpcSeries {
  std::array<plugin_series::Counter, 4> calls; // by RpcOutcome
  plugin_series::Histogram duration;

  void count(RpcOutcome outcome) { calls[static_cast<std::size_t>(outcome)].inc(); }
};

// The library's series; they live as long as the library.
RpcSeries& rpcSeries(OperationId op);
RpcSeries& helloSeries();                       // the "hello" probe
plugin_series::Gauge& pendingCallsGauge();      // kavix_rpc_pending_calls{plugin="sms"}
plugin_series::Gauge& linkUpGauge();            // kavix_media_link_up{plugin="sms"}
plugin_series::Counter& reconnectionsCounter(); // kavix_media_link_reconnections_total{plugin="sms"}

// Every series of the library, HELP and TYPE lines included.
std::string renderPluginMetrics();

// Inside a catch block: the outcome that the exception being handled stands
// for, read from the RPC client's error kind (sms_rpc::failure_of_current):
// timeout, the link closed under the call (broken), anything else an error.
RpcOutcome outcomeOfCurrentException();

// Runs `call`, one RPC call, and records it: pending while it runs (in the
// gauge and in `pending`, the plugin object's own count), then its duration
// and its outcome. What `call` returns or throws passes unchanged.
template <class Call> auto recordCall(RpcSeries& series, std::atomic<std::int64_t>& pending, Call&& call) {
  struct Pending {
    std::atomic<std::int64_t>& count;
    explicit Pending(std::atomic<std::int64_t>& c) : count(c) {
      count.fetch_add(1, std::memory_order_relaxed);
      pendingCallsGauge().add(1);
    }
    ~Pending() {
      count.fetch_sub(1, std::memory_order_relaxed);
      pendingCallsGauge().add(-1);
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto finish = [&](RpcOutcome outcome) {
    series.duration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    series.count(outcome);
  };
  Pending inFlight(pending);
  try {
    auto result = call();
    finish(RpcOutcome::ok);
    return result;
  } catch (...) {
    finish(outcomeOfCurrentException());
    throw;
  }
}

} // namespace kvx
