#pragma once
// The bytes of a server-sent event stream (GET /host/messages), and its
// readers' gauge.
#include <string>

#include "Metrics.h"

namespace kavix_host {

// One server-sent event per message; each line of the text gets its own "data:".
void appendEvent(std::string& out, const std::string& message);
// One chunk of a chunked body.
void appendChunk(std::string& out, const std::string& data);
// Open GET /host/messages streams.
kvx::metrics::Gauge& streamReaders();

} // namespace kavix_host
