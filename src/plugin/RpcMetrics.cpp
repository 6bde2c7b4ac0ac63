// The plugin's series in the metrics registry, looked up once.
#include "plugin/RpcMetrics.h"

#include <optional>
#include <string>

#include "rpc/errors.h"

namespace kvx {

namespace {

constexpr const char* pluginLabel = "sms";

RpcSeries lookUp(const std::string& operation) {
  metrics::Registry& registry = metrics::registry();
  static const char* const outcomes[] = {"ok", "error", "timeout", "broken"};
  RpcSeries series;
  for (std::size_t i = 0; i < series.calls.size(); ++i) {
    series.calls[i] = &registry.counter("kavix_rpc_calls_total", "RPC calls to the media service, by outcome",
                                        {{"plugin", pluginLabel}, {"operation", operation}, {"outcome", outcomes[i]}});
  }
  series.duration =
      &registry.histogram("kavix_rpc_call_duration_seconds", "Time from an RPC call to its answer or failure",
                          {{"plugin", pluginLabel}, {"operation", operation}});
  return series;
}

struct AllSeries {
  std::array<RpcSeries, 12> operations;
  RpcSeries hello;
  metrics::Gauge* pending;
  metrics::Gauge* linkUp;
  metrics::Counter* reconnections;

  AllSeries() {
    for (const OperationRow& row : operationTable()) {
      operations.at(static_cast<std::size_t>(row.id)) = lookUp(std::string(row.name));
    }
    hello = lookUp("hello");
    metrics::Registry& registry = metrics::registry();
    pending =
        &registry.gauge("kavix_rpc_pending_calls", "RPC calls waiting for their answer", {{"plugin", pluginLabel}});
    linkUp = &registry.gauge("kavix_media_link_up", "1 while the link to the media service is up",
                             {{"plugin", pluginLabel}});
    reconnections =
        &registry.counter("kavix_media_link_reconnections_total",
                          "Links to the media service made again after they were lost", {{"plugin", pluginLabel}});
  }
};

const AllSeries& all() {
  static const AllSeries series;
  return series;
}

} // namespace

void registerRpcSeries() { (void)all(); }
const RpcSeries& rpcSeries(OperationId op) { return all().operations.at(static_cast<std::size_t>(op)); }
const RpcSeries& helloSeries() { return all().hello; }
metrics::Gauge& pendingCallsGauge() { return *all().pending; }
metrics::Gauge& linkUpGauge() { return *all().linkUp; }
metrics::Counter& reconnectionsCounter() { return *all().reconnections; }

RpcOutcome outcomeOfCurrentException() {
  const std::optional<sms_rpc::failure> f = sms_rpc::failure_of_current();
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
