// The plugin's own series and their Prometheus text.
#include "plugin/RpcMetrics.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "rpc/errors.h"

namespace kvx {

namespace plugin_series {

// An observation lands in at most one bucket, the first whose bound is not below it: 0.003 s
// passes 0.0005, 0.001 and 0.0025 and is counted at index 3 (0.005). One above 10 s lands in none
// and shows only in the sum and the count, which is why the +Inf line is rendered from count().
void Histogram::observe(double seconds) {
  // Written as a negated comparison because every comparison with NaN is false; `seconds < 0`
  // would let NaN through to llround.
  if (!(seconds >= 0)) seconds = 0; // negative or NaN: a clock step, count it as instant
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (seconds <= bounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // The cap of 1e9 s gives at most 1e18 ns, which llround can still return in a 64-bit long long;
  // an infinite duration is capped too.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::llround(std::min(seconds, 1e9) * 1e9)),
                      std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::sum() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

// Adds up the separate buckets on each read, so observe() needs only one bucket increment. With
// one observation each at indexes 0, 3 and 5, cumulative(3) is 2. An index past the last bound
// gives the total of all buckets.
std::uint64_t Histogram::cumulative(std::size_t i) const {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k <= i && k < bounds.size(); ++k) n += buckets_[k].load(std::memory_order_relaxed);
  return n;
}

} // namespace plugin_series

namespace {

// Indexed by the same position as RpcSeries::calls, so the order must stay that of the RpcOutcome
// enumerators or counts are rendered under the wrong label.
constexpr const char* outcomes[] = {"ok", "error", "timeout", "broken"};

struct AllSeries {
  // Indexed by the numeric OperationId; the lookups use at(), so an id of 12 or more throws
  // std::out_of_range instead of touching other memory.
  std::array<RpcSeries, 12> operations;
  RpcSeries hello;
  plugin_series::Gauge pending;
  plugin_series::Gauge linkUp;
  plugin_series::Counter reconnections;
};

// Built on the first call, which C++ makes thread-safe, so there is no initialization order to
// respect between files.
AllSeries& all() {
  static AllSeries series;
  return series;
}

// Fifteen significant digits keep the bucket labels short: 0.1 prints as "0.1", where seventeen
// would give "0.10000000000000001".
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

void head(std::string& out, const char* name, const char* help, const char* type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Operation names are table constants: nothing in them needs escaping.
template <class Each> void eachOperation(Each&& each) {
  for (const OperationRow& row : operationTable())
    each(std::string(row.name), all().operations.at(static_cast<std::size_t>(row.id)));
  // The probe has no row in the operation table, so its series is added by hand after the rows.
  each(std::string("hello"), all().hello);
}

} // namespace

RpcSeries& rpcSeries(OperationId op) { return all().operations.at(static_cast<std::size_t>(op)); }
RpcSeries& helloSeries() { return all().hello; }
plugin_series::Gauge& pendingCallsGauge() { return all().pending; }
plugin_series::Gauge& linkUpGauge() { return all().linkUp; }
plugin_series::Counter& reconnectionsCounter() { return all().reconnections; }

std::string renderPluginMetrics() {
  std::string out;
  out.reserve(std::size_t{32} * 1024);
  head(out, "kavix_media_link_reconnections_total", "Links to the media service made again after they were lost",
       "counter");
  out.append("kavix_media_link_reconnections_total{plugin=\"sms\"} ")
      .append(std::to_string(all().reconnections.value()))
      .append("\n");
  head(out, "kavix_media_link_up", "1 while the link to the media service is up", "gauge");
  out.append("kavix_media_link_up{plugin=\"sms\"} ").append(std::to_string(all().linkUp.value())).append("\n");
  head(out, "kavix_rpc_call_duration_seconds", "Time from an RPC call to its answer or failure", "histogram");
  eachOperation([&](const std::string& op, const RpcSeries& s) {
    const std::string labels = "plugin=\"sms\",operation=\"" + op + "\"";
    for (std::size_t i = 0; i < plugin_series::Histogram::bounds.size(); ++i) {
      out.append("kavix_rpc_call_duration_seconds_bucket{")
          .append(labels)
          .append(",le=\"")
          .append(number(plugin_series::Histogram::bounds[i]))
          .append("\"} ")
          .append(std::to_string(s.duration.cumulative(i)))
          .append("\n");
    }
    // Read once, so that the +Inf bucket and the _count line agree even while other threads record
    // calls.
    const std::uint64_t count = s.duration.count();
    out.append("kavix_rpc_call_duration_seconds_bucket{").append(labels).append(",le=\"+Inf\"} ");
    out.append(std::to_string(count)).append("\n");
    out.append("kavix_rpc_call_duration_seconds_sum{").append(labels).append("} ");
    out.append(number(s.duration.sum())).append("\n");
    out.append("kavix_rpc_call_duration_seconds_count{").append(labels).append("} ");
    out.append(std::to_string(count)).append("\n");
  });
  head(out, "kavix_rpc_calls_total", "RPC calls to the media service, by outcome", "counter");
  // A second pass over the operations, because the text format wants all lines of one metric
  // together under its HELP and TYPE lines.
  eachOperation([&](const std::string& op, const RpcSeries& s) {
    for (std::size_t i = 0; i < s.calls.size(); ++i) {
      out.append("kavix_rpc_calls_total{plugin=\"sms\",operation=\"")
          .append(op)
          .append("\",outcome=\"")
          .append(outcomes[i])
          .append("\"} ")
          .append(std::to_string(s.calls[i].value()))
          .append("\n");
    }
  });
  head(out, "kavix_rpc_pending_calls", "RPC calls waiting for their answer", "gauge");
  out.append("kavix_rpc_pending_calls{plugin=\"sms\"} ").append(std::to_string(all().pending.value())).append("\n");
  return out;
}

RpcOutcome outcomeOfCurrentException() {
  const std::optional<sms_rpc::failure> f = sms_rpc::failure_of_current();
  // An exception that yields no RPC failure, such as one thrown by other code inside the call,
  // still counts as an error.
  if (!f) return RpcOutcome::error;
  switch (f->code) {
  case sms_rpc::errc::timeout:
    return RpcOutcome::timeout;
  case sms_rpc::errc::link_closed:
    return RpcOutcome::broken;
  default:
    return RpcOutcome::error;
  }
}

} // namespace kvx
