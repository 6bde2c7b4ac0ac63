#pragma once
// The standard process_* series of this process, read from Linux /proc when
// the registry is rendered (inside KavixCommon; not part of the SDK headers).
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace kvx::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and
// process_start_time_seconds, under the names and help texts that other
// Prometheus clients use. A value that cannot be read is left out.
class ProcessSeries : public prometheus::Collectable {
public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

} // namespace kvx::metrics
