#pragma once
// The host's HTTP server: plugin routes from their registries, plus
//   GET  /host/health    state of the host and of each plugin's media link
//   GET  /host/ready     whether the host has started
//   GET  /metrics        metrics in the Prometheus text format
//   POST /host/push      a JSON body pushed into a plugin (needs the secret)
//   GET  /host/messages  plugin messages as server-sent events
// Poco runs each connection on a thread of `pool_`; an idle keep-alive
// connection holds its thread until the keep-alive timeout, so the pool is
// sized for the connections, not for the CPUs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include "KavixCommon.h"
#include "event_hub.h"

namespace kavix_host {

struct HttpSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t maxBody = 1024 * 1024;
  int threads = 512;
  int keepAliveSeconds = 5;
  int maxKeepAliveRequests = 1000;
  int maxStreams = 64;
};

// A reply the host builds itself (health, readiness, metrics).
struct HostReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

enum class PushResult { queued, noPlugin, full };

// What the host routes need from the rest of the host; every function may
// be called on any HTTP thread, several at once.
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

class HttpFront {
public:
  // Binds the listening socket at once, so that a port in use is reported
  // before anything else starts. Throws StartupError.
  HttpFront(HttpSettings settings, HostHooks hooks, EventHub& events);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Before start(): requests whose path a registry knows go to it (the
  // registries are searched in the order added).
  void addRegistry(std::shared_ptr<kvx::WebApiBasic> registry);
  void start();
  std::uint16_t port() const;

  // Stops accepting, closes the connections, withdraws every route (waiting
  // for running handlers), ends the event streams and waits until no request
  // thread runs. Host thread only; later calls do nothing.
  void stop();

  class Handler;

private:
  friend class Handler;
  const HttpSettings settings_;
  const HostHooks hooks_;
  EventHub& events_;
  std::vector<std::shared_ptr<kvx::WebApiBasic>> registries_; // fixed once started
  std::atomic<int> streams_{0};
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  // pool_ outlives server_, whose connections run on it.
  Poco::ThreadPool pool_;
  Poco::Net::ServerSocket socket_; // shared with server_; closed by stop()
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

} // namespace kavix_host
