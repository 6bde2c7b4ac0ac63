// The bytes of a server-sent event stream, and its readers' gauge.
#include "http/event_stream.h"

#include <cstdio>

namespace kavix_host {

void appendEvent(std::string& out, const std::string& message) {
  std::size_t pos = 0;
  do {
    std::size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    std::size_t len = end - pos;
    if (len > 0 && message[pos + len - 1] == '\r') --len;
    out += "data: ";
    out.append(message, pos, len);
    out += '\n';
    pos = end + 1;
  } while (pos <= message.size());
  out += '\n';
}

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
