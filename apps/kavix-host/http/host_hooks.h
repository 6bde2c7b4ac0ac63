#pragma once
// What the HTTP server's own routes need from the rest of the host, and the
// replies it gets back.
#include <functional>
#include <string>

namespace kavix_host {

// A reply the host builds itself (health, readiness, metrics).
struct HostReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

enum class PushResult { queued, noPlugin, full };

// What the host routes need from the rest of the host. `secret`, `health`,
// `ready` and `metrics` run on an event loop (or a worker holding a
// connection) and must return at once; `push` runs on a worker. Several may
// run at once.
struct HostHooks {
  // The configured API secret; empty when none is configured.
  std::function<std::string()> secret;
  // Hands `message` to the plugin named `plugin` (name or GUID; empty: the
  // first plugin).
  std::function<PushResult(const std::string& plugin, std::string message)> push;
  // GET /host/health: never waits for a service (answers within milliseconds).
  std::function<HostReply()> health;
  // GET /host/ready: 200 once the HTTP server and the plugins are started.
  std::function<HostReply()> ready;
  // GET /metrics: the Prometheus text format.
  std::function<HostReply()> metrics;
};

} // namespace kavix_host
