// The HTTP server: its event loops, the accepting socket, the connection
// cap, and the order of its shutdown.
#include "http/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <asio/post.hpp>

#include <Poco/Logger.h>

#include "config/startup_error.h"
#include "host_log.h"
#include "http/connection.h"
#include "http/host_routes.h"
#include "http/plugin_calls.h"
#include "http/tls_context.h"

namespace kavix_host {

namespace {

constexpr auto sweepPeriod = std::chrono::milliseconds(250);
// descriptors kept for everything that is not an HTTP connection
constexpr std::size_t reservedFiles = 128;
// new connections kept waiting for room at the cap, at most, and how long
constexpr std::size_t maxPending = 64;
constexpr auto pendingLimit = std::chrono::milliseconds(500);

Poco::Logger& log() {
  static Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  return logger;
}

RepeatedLog acceptLog("HTTP accepts failed");
// how often the drain at shutdown looks whether every reply is out
constexpr auto drainPoll = std::chrono::milliseconds(20);
// Memory given back after a burst of connections has closed: at least this
// many fewer than at the peak, at most this often.
constexpr std::size_t trimAfterClosed = 1000;
constexpr auto trimPeriod = std::chrono::seconds(10);

} // namespace

std::size_t raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

class HttpFront::Impl {
public:
  Impl(HttpSettings settingsIn, HostHooks hooksIn, events::EventHub& eventsIn);

  void start();
  void beginStop();
  void stop();
  // Runs `task` on every loop and waits (bounded) for the sum of what it returns.
  std::size_t onEveryLoop(const std::function<std::size_t(Loop&, bool first)>& task);
  // Loop: drains each connection; returns how many still have a reply to deliver.
  std::size_t drainLoop(Loop& loop);

  // Accepting loop only.
  void accept();
  // First loop's sweep.
  void giveBackMemory(Clock::time_point now);
  // The loop's own thread: enforces its connections' deadlines, and again
  // a moment later.
  void sweep(Loop& loop);
  // The socket's own loop.
  void adopt(Loop& loop, tcp::socket socket);
  // Loop: takes in what waits in `pending` once there is room (soon after,
  // never from inside a connection's own call).
  void adoptPendingSoon(Loop& loop);

  const HttpSettings settings;
  // set when the port speaks HTTPS (then it speaks nothing else)
  const std::unique_ptr<TlsContext> tls;
  const HostHooks hooks;
  events::EventHub& events;
  PluginCalls calls;
  const HostRoutes routes;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
  std::atomic<std::size_t> held{0};
  // the loops outlive the connections (theirs and those in workers' hands)
  std::vector<std::unique_ptr<Loop>> loops;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  std::size_t nextLoop = 0; // accepting loop only
  // first loop only: connections open at the peak since memory was last given back
  std::size_t openPeak = 0;
  Clock::time_point lastTrim{};
  kvx::WorkerPool workers;
  ConnectionShared shared;
  std::uint16_t port = 0;
  bool started = false;
  bool stopped = false;
};

HttpFront::Impl::Impl(HttpSettings settingsIn, HostHooks hooksIn, events::EventHub& eventsIn)
    : settings(std::move(settingsIn)),
      tls(settings.tlsCertFile.empty() ? nullptr
                                       : std::make_unique<TlsContext>(TlsContext::Files{
                                             settings.tlsCertFile, settings.tlsKeyFile, settings.tlsCaFile})),
      hooks(std::move(hooksIn)), events(eventsIn), calls(settings, hooks), routes(settings, hooks, calls), loops([&] {
        std::vector<std::unique_ptr<Loop>> made;
        for (int i = 0; i < std::max(1, settings.ioThreads); ++i) made.push_back(std::make_unique<Loop>());
        return made;
      }()),
      acceptor(loops[0]->io), acceptPause(loops[0]->io),
      workers(std::min<std::size_t>(4, static_cast<std::size_t>(std::max(1, settings.threads))),
              static_cast<std::size_t>(std::max(1, settings.threads)), settings.workerIdle),
      shared{settings, routes, calls,
             workers,  events, stopping,
             streams,  held,   [this](Loop& loop) { adoptPendingSoon(loop); }} {
  const std::string where = settings.address + ":" + std::to_string(settings.port);
  try {
    asio::error_code ec;
    auto address = asio::ip::make_address(settings.address, ec);
    tcp::endpoint endpoint;
    if (!ec) {
      endpoint = tcp::endpoint(address, settings.port);
    } else {
      tcp::resolver resolver(loops[0]->io);
      auto results = resolver.resolve(settings.address, std::to_string(settings.port));
      if (results.empty()) throw StartupError("cannot listen on " + where + ": unknown address");
      endpoint = results.begin()->endpoint();
    }
    acceptor.open(endpoint.protocol());
    // No SO_REUSEPORT: a second server on the same port must fail, not share it.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
  } catch (const asio::system_error& e) {
    throw StartupError("cannot listen on " + where + ": " + e.code().message());
  }
  const std::size_t files = raiseFileLimit();
  const std::size_t room = files > reservedFiles * 2 ? files - reservedFiles : files / 2;
  const std::size_t total = std::min(static_cast<std::size_t>(std::max(1, settings.maxConnections)), room);
  for (auto& loop : loops) loop->cap = std::max<std::size_t>(1, total / loops.size());
}

void HttpFront::Impl::start() {
  if (started || stopped) return;
  started = true;
  for (auto& loopPtr : loops) {
    Loop* loop = loopPtr.get();
    asio::post(loop->io, [this, loop] { sweep(*loop); });
    loop->thread = std::thread([loop] {
      for (;;) {
        try {
          loop->io.run();
          return;
        } catch (const std::exception& e) {
          log().error("HTTP event loop: %s", std::string(e.what()));
        }
      }
    });
  }
  asio::post(loops[0]->io, [this] { accept(); });
}

void HttpFront::Impl::adoptPendingSoon(Loop& loop) {
  if (loop.pending.empty() || loop.pendingPosted) return;
  loop.pendingPosted = true;
  asio::post(loop.io, [this, &loop] {
    loop.pendingPosted = false;
    while (!loop.pending.empty() && !stopping &&
           (loop.all.size() < loop.cap || !loop.fresh.empty() || !loop.waiting.empty())) {
      tcp::socket socket = std::move(loop.pending.front().socket);
      loop.pending.pop_front();
      adopt(loop, std::move(socket));
    }
  });
}

void HttpFront::Impl::sweep(Loop& loop) {
  const auto now = Clock::now();
  while (!loop.pending.empty() && now - loop.pending.front().since >= pendingLimit) {
    asio::error_code ec;
    loop.pending.front().socket.close(ec); // no room came: turned away
    loop.pending.pop_front();
  }
  adoptPendingSoon(loop);
  tickRepeatedLogs();
  loop.open.store(loop.all.size(), std::memory_order_relaxed);
  if (&loop == loops[0].get()) giveBackMemory(now);
  for (auto it = loop.all.begin(); it != loop.all.end();) {
    auto connection = *it++; // sweep() may take it off the list
    connection->sweep(now);
  }
  loop.sweep.expires_after(sweepPeriod);
  loop.sweep.async_wait([this, &loop](const asio::error_code& ec) {
    if (!ec) sweep(loop);
  });
}

void HttpFront::Impl::giveBackMemory(Clock::time_point now) {
  std::size_t open = 0;
  for (const auto& each : loops) open += each->open.load(std::memory_order_relaxed);
  openPeak = std::max(openPeak, open);
  // What closed connections held is freed, but in small pieces spread over
  // the loops' heaps among what lives on, which the allocator gives back to
  // the system only from a heap's end. After a burst (thousands of
  // connections come and gone) the free pages are handed back.
  if (openPeak - open < trimAfterClosed || now - lastTrim < trimPeriod) return;
  openPeak = open;
  lastTrim = now;
  ::malloc_trim(0);
}

void HttpFront::Impl::accept() {
  if (stopping) return;
  Loop& target = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(target.io, [this, &target](const asio::error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on the error.
      acceptLog.write("HTTP accept failed: " + ec.message());
      acceptPause.expires_after(std::chrono::milliseconds(100));
      acceptPause.async_wait([this](const asio::error_code& waited) {
        if (!waited) accept();
      });
      return;
    }
    if (&target == loops[0].get()) {
      adopt(target, std::move(socket));
    } else {
      asio::post(target.io, [this, &target, s = std::move(socket)]() mutable { adopt(target, std::move(s)); });
    }
    accept();
  });
}

void HttpFront::Impl::adopt(Loop& loop, tcp::socket socket) {
  asio::error_code ec;
  if (stopping) {
    socket.close(ec);
    return;
  }
  if (loop.all.size() >= loop.cap) {
    if (loop.fresh.empty() && loop.waiting.empty()) {
      // Every connection is busy; a worker may give one back in a moment.
      if (loop.pending.size() < maxPending) {
        loop.pending.push_back(Loop::Pending{std::move(socket), Clock::now()});
      } else {
        socket.close(ec);
      }
      return;
    }
    // The one that has waited longest for a request makes room, among those
    // that never had one taken first: a flood of new connections cannot
    // push out the clients being served.
    auto& from = loop.fresh.empty() ? loop.waiting : loop.fresh;
    auto oldest = from.front()->shared_from_this();
    oldest->abort();
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(shared, loop, std::move(socket), tls ? tls->current() : nullptr);
  connection->allPos = loop.all.insert(loop.all.end(), connection);
  connection->start();
}

std::size_t HttpFront::Impl::onEveryLoop(const std::function<std::size_t(Loop&, bool first)>& task) {
  std::vector<std::future<std::size_t>> results;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    results.push_back(done->get_future());
    Loop* loop = loops[i].get();
    // a copy of the task: a loop that answers late must not find it gone
    asio::post(loop->io, [loop, first = i == 0, done, task] { done->set_value(task(*loop, first)); });
  }
  std::size_t sum = 0;
  for (auto& result : results) {
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      log().warning("an HTTP event loop did not answer in time");
      continue;
    }
    sum += result.get();
  }
  return sum;
}

void HttpFront::Impl::beginStop() {
  if (stopping.exchange(true) || !started) return;
  // Stop accepting; a request not taken yet is closed, one queued for a
  // worker refused with 503; the rest are answered (drain).
  onEveryLoop([this](Loop& loop, bool first) {
    asio::error_code ec;
    if (first) {
      acceptor.close(ec);
      acceptPause.cancel();
    }
    for (auto& pending : loop.pending) pending.socket.close(ec);
    loop.pending.clear();
    return drainLoop(loop);
  });
}

std::size_t HttpFront::Impl::drainLoop(Loop& loop) {
  std::size_t busy = 0;
  for (auto it = loop.all.begin(); it != loop.all.end();) {
    auto connection = *it++; // drain() may take it off the list
    busy += connection->drain() ? 1 : 0;
  }
  return busy;
}

void HttpFront::Impl::stop() {
  if (stopped) return;
  stopped = true;
  beginStop();
  if (started) {
    // Every reply taken is delivered, within the answer limit (the calls'
    // own limit and a margin); then whatever is left is closed.
    const auto until = Clock::now() + settings.answerLimit + std::chrono::milliseconds(500);
    std::size_t busy = 0;
    while ((busy = onEveryLoop([this](Loop& loop, bool) { return drainLoop(loop); })) > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(drainPoll);
    }
    if (busy > 0) log().warning("%z HTTP replies were not out when the drain ended", busy);
    onEveryLoop([](Loop& loop, bool) {
      while (!loop.all.empty()) {
        auto connection = loop.all.front();
        connection->abort();
      }
      return std::size_t{0};
    });
  } else {
    asio::error_code ec;
    acceptor.close(ec);
  }
  // 3. withdraw the routes, waiting for running handlers
  for (const auto& registry : calls.registries()) {
    if (!registry->clear()) log().warning("a plugin's HTTP handlers were still running at shutdown");
  }
  // 4. end the event streams
  events.closeStreams();
  // 5. join the loops, then the workers (what they still hold is released
  //    here, with no loop running)
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
  workers.stop();
  for (auto& loop : loops) loop->all.clear();
}

// ---------------------------------------------------------------- HttpFront

HttpFront::HttpFront(HttpSettings settings, HostHooks hooks, events::EventHub& events)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(hooks), events)) {}

HttpFront::~HttpFront() { stop(); }

void HttpFront::addRegistry(std::shared_ptr<kvx::WebApiBasic> registry) {
  impl_->calls.addRegistry(std::move(registry));
}

void HttpFront::start() { impl_->start(); }

std::uint16_t HttpFront::port() const { return impl_->port; }

bool HttpFront::tls() const { return impl_->tls != nullptr; }

void HttpFront::reloadTls() {
  if (!impl_->tls) return;
  const auto& files = impl_->tls->files();
  std::string why;
  if (impl_->tls->reload(why)) {
    log().notice("SIGHUP: read the TLS certificate %s and key %s again; new connections use them", files.cert,
                 files.key);
  } else {
    log().error("SIGHUP: %s; the TLS certificate and key in force stay", why);
  }
}

void HttpFront::beginStop() { impl_->beginStop(); }

void HttpFront::stop() { impl_->stop(); }

} // namespace kavix_host
