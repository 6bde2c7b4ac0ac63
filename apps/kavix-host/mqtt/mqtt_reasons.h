#pragma once
// Why the broker refused us, in words: MQTT 5 reason codes by name, and the
// verification error of a TLS handshake that failed (expired, unknown CA,
// host-name mismatch), found by one handshake of our own.
#include <chrono>
#include <string>

namespace kavix_host {

// "not authorized" for 0x87; "reason 0x.." for a code without a name.
std::string reasonName(int code);

struct TlsEndpoint {
  std::string host;
  unsigned port = 0;
  std::string caFile;   // empty: the system's trust store
  std::string certFile; // optional client certificate and key
  std::string keyFile;
};

// One TLS handshake with the broker, verifying its certificate as paho
// does (chain and host name). Empty when it verifies; otherwise the
// reason ("certificate expired", "unknown CA", "host name mismatch", or
// OpenSSL's words for any other, or the socket's error). Bounded
// by `limit` as a whole.
std::string diagnoseTls(const TlsEndpoint& endpoint, std::chrono::milliseconds limit);

} // namespace kavix_host
