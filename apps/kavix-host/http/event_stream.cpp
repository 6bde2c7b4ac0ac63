// The chunks of a server-sent event stream, and its readers' gauge (the
// records themselves are framed by events/event_record).
#include "http/event_stream.h"

#include <cstdio>

namespace kavix_host {

void appendChunk(std::string& out, const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out += size;
  out += data;
  out += "\r\n";
}

kvx::metrics::Gauge& streamReaders() {
  static kvx::metrics::Gauge& gauge =
      kvx::metrics::registry().gauge("kavix_event_stream_readers", "Open GET /host/messages streams");
  return gauge;
}

} // namespace kavix_host
