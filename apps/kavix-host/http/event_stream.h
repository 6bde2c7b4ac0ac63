#pragma once
// The chunks of a server-sent event stream (GET /host/messages), and its
// readers' gauge; the records are framed by events/event_record.
#include <string>

#include "Metrics.h"

namespace kavix_host {

// One chunk of a chunked body.
void appendChunk(std::string& out, const std::string& data);
// Open GET /host/messages streams.
kvx::metrics::Gauge& streamReaders();

} // namespace kavix_host
