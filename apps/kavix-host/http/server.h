#pragma once
// The host's HTTP server: plugin routes from their registries, plus
//   GET  /host/health    state of the host and of each plugin's media link
//   GET  /host/ready     whether the host has started
//   GET  /metrics        metrics in the Prometheus text format
//   POST /host/push      a JSON body pushed into a plugin (needs the secret)
//   GET  /host/messages  plugin messages as server-sent events (needs the secret)
//
// Threads. Event loops (asio, `ioThreads` of them) own the connections: they
// accept, read and parse requests, answer the host's own routes and
// refusals, feed the event streams and enforce every deadline. What may
// block runs on the worker pool: plugin route handlers (up to the media
// service's time limit) and pushes. The worker writes its reply itself and
// serves the client's next request when it has already come, then gives the
// connection back to its loop: a worker never waits for a client. A reply the
// socket does not take at once is finished by the loop. An idle or slow
// connection therefore costs a socket and a few kilobytes, not a thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KavixCommon.h"
#include "config/host_settings.h"
#include "events/event_hub.h"
#include "http/host_hooks.h"

namespace kavix_host {

// Raises the soft limit of open files to the hard limit, as a server
// expecting many connections would; returns the soft limit now in force.
std::size_t raiseFileLimit();

class HttpFront {
public:
  // Binds the listening socket at once, so that a port in use is reported
  // before anything else starts. Throws StartupError.
  HttpFront(HttpSettings settings, HostHooks hooks, events::EventHub& events);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Before start(): requests whose path a registry knows go to it (the
  // registries are searched in the order added).
  void addRegistry(std::shared_ptr<kvx::WebApiBasic> registry);
  void start();
  std::uint16_t port() const;
  // Whether the port speaks HTTPS.
  bool tls() const;
  // Reads the TLS certificate, its key and the client CA again for the
  // connections accepted from now on; those open keep theirs. A file
  // refused leaves the ones in force, and the log says why. Any thread.
  void reloadTls();

  // Stops accepting at once: a connection with no request taken is closed,
  // a request queued for a worker is refused with 503, the requests being
  // run go on. Returns at once. Host thread only.
  void beginStop();
  // beginStop(), then waits until every request taken is answered and its
  // reply delivered (at most the answer limit and a margin), closes the
  // connections, withdraws every route (waiting for running handlers), ends
  // the event streams and joins the loop and worker threads. Host thread
  // only; later calls do nothing.
  void stop();

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kavix_host
