#pragma once
// What the plugin records of its RPC calls and its link in the process's
// metrics registry (kvx::metrics::registry(), rendered by the host). The
// series are looked up once; recording a call touches only atomics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "Metrics.h"
#include "plugin/OperationTable.h"

namespace kvx {

enum class RpcOutcome : int { ok, error, timeout, broken };

// kavix_rpc_calls_total{plugin="sms",operation,outcome} and
// kavix_rpc_call_duration_seconds{plugin="sms",operation} of one operation.
struct RpcSeries {
  std::array<metrics::Counter*, 4> calls{}; // by RpcOutcome
  metrics::Histogram* duration = nullptr;

  void count(RpcOutcome outcome) const { calls[static_cast<std::size_t>(outcome)]->inc(); }
};

// Makes every series of the plugin now, so that they show (at 0) before the
// first call; the lookups below make them as well.
void registerRpcSeries();
const RpcSeries& rpcSeries(OperationId op);
const RpcSeries& helloSeries();           // the "hello" probe
metrics::Gauge& pendingCallsGauge();      // kavix_rpc_pending_calls{plugin="sms"}
metrics::Gauge& linkUpGauge();            // kavix_media_link_up{plugin="sms"}
metrics::Counter& reconnectionsCounter(); // kavix_media_link_reconnections_total{plugin="sms"}

// Inside a catch block: the outcome that the exception being handled stands
// for, read from the RPC client's error kind (sms_rpc::failure_of_current):
// timeout, the link closed under the call (broken), anything else an error.
RpcOutcome outcomeOfCurrentException();

// Runs `call`, one RPC call, and records it: pending while it runs (in the
// gauge and in `pending`, the plugin object's own count), then its duration
// and its outcome. What `call` returns or throws passes unchanged.
template <class Call> auto recordCall(const RpcSeries& series, std::atomic<std::int64_t>& pending, Call&& call) {
  struct Pending {
    std::atomic<std::int64_t>& count;
    explicit Pending(std::atomic<std::int64_t>& c) : count(c) {
      count.fetch_add(1, std::memory_order_relaxed);
      pendingCallsGauge().inc();
    }
    ~Pending() {
      count.fetch_sub(1, std::memory_order_relaxed);
      pendingCallsGauge().dec();
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto finish = [&](RpcOutcome outcome) {
    series.duration->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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
