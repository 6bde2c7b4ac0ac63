#include "http_front.h"

#include "http/cors.h"
#include "reply_code.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <thread>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "Metrics.h"
#include "config/startup_error.h"
#include "host_log.h"
#include "http_adapters.h"
#include "http_parser.h"
#include "http_workers.h"
#include "request_params.h"

namespace kavix_host {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

constexpr auto sweepPeriod = std::chrono::milliseconds(250);
// an event stream with nothing to say sends a comment this often
constexpr auto streamPing = std::chrono::seconds(10);
// a peer that takes no part of a write for this long is dropped
constexpr auto writeLimit = std::chrono::seconds(10);
// after a last reply, input is read and dropped this long before closing, so
// that unread input does not reset the connection under the reply
constexpr auto lingerLimit = std::chrono::seconds(2);
// a body over the limit by at most this much is read and dropped, keeping
// the connection; a larger one ends it
constexpr std::uint64_t tooLargeDrain = 4 * 1024 * 1024;
constexpr std::size_t smallReadBuffer = 4096;
constexpr std::size_t largeReadBuffer = 64 * 1024;
// descriptors kept for everything that is not an HTTP connection
constexpr std::size_t reservedFiles = 128;
// new connections kept waiting for room at the cap, at most, and how long
constexpr std::size_t maxPending = 64;
constexpr auto pendingLimit = std::chrono::milliseconds(500);

const std::string jsonType = "application/json";

Poco::Logger& log() {
  static Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  return logger;
}

// One server-sent event per message; each line of the text gets its own "data:".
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

// The reply's "code" member for the metrics: "0", "-1", "other" or "none";
// only a JSON object has one.
std::string codeLabel(const std::string& contentType, const std::string& body) {
  if (contentType.compare(0, jsonType.size(), jsonType) != 0) return "none";
  const std::size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || body[i] != '{') return "none";
  return replyCodeLabel(body);
}

std::string contentTypeOf(const ReplyHead& head) {
  for (const auto& field : head.fields) {
    if (Poco::icompare(field.first, "Content-Type") == 0) return field.second;
  }
  return "";
}

// Series of one route, looked up once per thread: the registry's lookup
// takes its lock.
class RouteMetrics {
public:
  void record(const std::string& route, int status, const std::string& code, double seconds) {
    Entry& entry = entries_[route];
    if (!entry.duration) {
      entry.duration = &kvx::metrics::registry().histogram(
          "kavix_http_request_duration_seconds", "HTTP request duration, from the complete request to its reply",
          {{"route", route}});
    }
    entry.duration->observe(seconds);
    for (auto& counter : entry.counters) {
      if (counter.status == status && counter.code == code) {
        counter.counter->inc();
        return;
      }
    }
    auto& counter =
        kvx::metrics::registry().counter("kavix_http_requests_total", "HTTP requests answered",
                                         {{"route", route}, {"status", std::to_string(status)}, {"code", code}});
    entry.counters.push_back({status, code, &counter});
    counter.inc();
  }

private:
  struct Counter {
    int status;
    std::string code;
    kvx::metrics::Counter* counter;
  };
  struct Entry {
    kvx::metrics::Histogram* duration = nullptr;
    std::vector<Counter> counters;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Metrics and the access log line of one answered request. `path` is the
// raw path (never the query, which may hold the secret).
void recordRequest(const std::string& route, const std::string& method, const std::string& path, int status,
                   const std::string& code, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  thread_local RouteMetrics metrics;
  metrics.record(route, status, code, seconds);
  Poco::Logger& logger = log();
  if (!logger.information()) return;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds * 1000.0);
  const std::string shownPath = path.size() > 200 ? path.substr(0, 200) + "..." : path;
  const std::string statusText = std::to_string(status);
  Poco::Message message(logger.name(),
                        method + " " + shownPath + " " + statusText + " code=" + code + " " + duration + " ms",
                        Poco::Message::PRIO_INFORMATION);
  message.set("method", method);
  message.set("path", shownPath);
  message.set("status", statusText);
  message.set("code", code);
  message.set("duration_ms", duration);
  logger.log(message);
}

kvx::metrics::Gauge& streamReaders() {
  static kvx::metrics::Gauge& gauge =
      kvx::metrics::registry().gauge("kavix_event_stream_readers", "Open GET /host/messages streams");
  return gauge;
}

ReplyHead jsonHead(int status) {
  ReplyHead head;
  head.status = status;
  head.fields.emplace_back("Content-Type", jsonType);
  return head;
}

struct Target {
  std::string rawPath; // as sent, for the log
  std::string path;    // percent-decoded, for routing
  std::string query;
};

// False for a target whose path cannot be decoded.
bool splitTarget(const std::string& target, Target& out) {
  std::string_view view(target);
  if (!view.empty() && view[0] != '/' && view != "*") {
    // absolute form (a proxy's request): only the path and query matter
    try {
      Poco::URI uri(target);
      out.rawPath = uri.getPath().empty() ? "/" : uri.getPath();
      out.path = out.rawPath;
      out.query = uri.getRawQuery();
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }
  const std::size_t hash = view.find('#');
  if (hash != std::string_view::npos) view = view.substr(0, hash);
  const std::size_t mark = view.find('?');
  out.rawPath = std::string(view.substr(0, mark));
  out.query = mark == std::string_view::npos ? std::string() : std::string(view.substr(mark + 1));
  if (out.rawPath.find('%') == std::string::npos) {
    out.path = out.rawPath;
    return true;
  }
  try {
    out.path.clear();
    Poco::URI::decode(out.rawPath, out.path);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

struct Refusal {
  int status;
  const char* message;
};

Refusal refusalOf(ParseFailure failure, bool headerDone) {
  switch (failure) {
  case ParseFailure::badVersion:
    return {505, "HTTP version not supported"};
  case ParseFailure::headerTooLarge:
    return {431, "request header too large"};
  case ParseFailure::badContentLength:
    return {400, "malformed Content-Length"};
  case ParseFailure::badTransferEncoding:
    return {400, "unsupported Transfer-Encoding"};
  case ParseFailure::badChunk:
    return {400, "malformed chunked body"};
  case ParseFailure::bodyTooLarge:
    return {413, "request body too large"};
  case ParseFailure::incomplete:
    return {400, headerDone ? "request body incomplete" : "request head incomplete"};
  case ParseFailure::malformed:
  case ParseFailure::none:
    break;
  }
  return {400, "malformed request"};
}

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

class Connection;

// One event loop: its thread, its connections and the sweep that enforces
// every deadline of theirs. Members below `thread` belong to the loop thread.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer sweep{io};
  std::thread thread;
  std::size_t cap = 0; // connections this loop keeps at most
  std::list<std::shared_ptr<Connection>> all;
  // Connections waiting for a request head (idle or part-way), the one
  // waiting longest first: closed first when the cap is reached.
  std::list<Connection*> waiting;
  // New connections that came at the cap while every connection was busy:
  // taken in when one is given back or closed, turned away after a moment.
  struct Pending {
    tcp::socket socket;
    Clock::time_point since;
  };
  std::deque<Pending> pending;
  bool pendingPosted = false;
};

// What a worker needs to answer a request, taken from the connection.
struct Job {
  ParsedRequest request;
  Target target;
  std::string route;                          // metric label
  std::shared_ptr<kvx::WebApiBasic> registry; // null: the push route
  ReplyHead::FieldList cors;
  bool keepAlive = true;
  bool headOnly = false;
  bool direct = true; // the worker writes the reply itself
  Clock::time_point start;
};

// What becomes of a request once it is parsed.
struct Decision {
  enum class Kind { reply, work, stream };
  Kind kind = Kind::reply;
  std::string bytes; // reply: the whole response, counted and logged already
  bool keepAlive = true;
  Job job; // work; stream: its request, target, CORS fields and keepAlive
};

// How a worker gives its connection back to the loop.
struct HandBack {
  enum class Kind { write, close, abort, idle, stream };
  Kind kind;
  std::string bytes; // write: what is left to send
  bool close;        // write: close after it
  Job job;           // stream: the request
};

class HttpFront::Impl {
public:
  Impl(HttpSettings settingsIn, HostHooks hooksIn, EventHub& eventsIn);

  void start();
  void stop();

  // Accepting loop only.
  void accept();
  // The loop's own thread: enforces its connections' deadlines, and again
  // a moment later.
  void sweep(Loop& loop);
  // The socket's own loop.
  void adopt(Loop& loop, tcp::socket socket);
  // Loop: takes in what waits in `pending` once there is room (soon after,
  // never from inside a connection's own call).
  void adoptPendingSoon(Loop& loop);

  // Worker threads.
  std::string runApi(Job& job, const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server);
  std::string runPush(Job& job);

  enum class Admission { admitted, missing, invalid };
  Admission admit(const Poco::JSON::Object& params) const;
  std::shared_ptr<kvx::WebApiBasic> registryFor(const std::string& path) const;
  ReplyHead::FieldList corsFor(const ParsedRequest& request, bool preflight) const;

  const HttpSettings settings;
  const HostHooks hooks;
  EventHub& events;
  std::vector<std::shared_ptr<kvx::WebApiBasic>> registries; // fixed once started
  Poco::Net::HTTPServerParams::Ptr serverParams;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
  // the loops outlive the connections (theirs and those in workers' hands)
  std::vector<std::unique_ptr<Loop>> loops;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  std::size_t nextLoop = 0; // accepting loop only
  WorkerPool workers;
  std::uint16_t port = 0;
  bool started = false;
  bool stopped = false;
};

// One client connection, owned by one thread at a time. Its loop owns it,
// except from toWorker() to resume(): then the worker running its request
// owns the parser, the input and the descriptor's reads and writes, and the
// loop touches nothing of it but its place in the loop's list (abort() then
// only shuts the socket down, so that the worker's calls fail at once).
// Hand-overs go through the worker pool's queue and asio::post, which order
// the two threads' accesses.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(HttpFront::Impl& front, Loop& loop, tcp::socket socket);

  void start();
  // Closes at once (shutdown, eviction, errors, idle deadline).
  void abort();
  void sweep(Clock::time_point now);
  void pumpStream();

  std::list<std::shared_ptr<Connection>>::iterator allPos;

private:
  enum class State { waitingHead, readingBody, handling, responding, streaming, lingering, closed };

  void read();
  void onRead(const asio::error_code& ec, std::size_t n);
  void onEof();
  void consume(const char* data, std::size_t n);
  void parseInput();
  void refuseParse();
  void dispatch();
  void act(Decision decision);
  void toWorker(Job job);

  // Run by whichever thread owns the connection: the loop, or the worker
  // that holds it between toWorker() and resume().
  Decision takeRequest();
  Decision decide(ParsedRequest request, Target target, bool keepAlive);
  Decision answer(const ParsedRequest& request, const Target& target, const std::string& route, ReplyHead head,
                  const std::string& body, bool keepAlive);
  Decision refusal(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                   const std::string& message, bool keepAlive, ReplyHead::FieldList fields = {});
  void compactInput();

  // Worker only. `keeper` is the worker's reference, handed to the loop
  // with the connection.
  void serve(Job job, std::shared_ptr<Connection>& keeper);
  bool sendOnWorker(const std::string& bytes, bool keepAlive, std::shared_ptr<Connection>& keeper);
  bool nextOnWorker();
  void handBack(std::shared_ptr<Connection>& keeper, HandBack::Kind kind, std::string bytes = {}, bool close = false,
                Job job = {});
  // Loop: the connection is back from its worker.
  void resume(HandBack back);
  void startStream(const ParsedRequest& request, const Target& target, ReplyHead::FieldList cors, bool keepAlive);

  // Replies built on the loop; `route` is the metric label.
  void reply(const ParsedRequest& request, const Target& target, const std::string& route, ReplyHead head,
             const std::string& body, bool keepAlive);
  void replyError(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                  const std::string& message, bool keepAlive, ReplyHead::FieldList fields = {});

  void queueWrite(std::string bytes);
  void startWrite();
  void onWrite(const asio::error_code& ec);
  void writeIdle();
  void becomeIdle();
  void linger();
  void enterWaiting();
  void leaveWaiting();
  const std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>& addresses();

  HttpFront::Impl& front_;
  Loop& loop_;
  tcp::socket socket_;
  State state_ = State::waitingHead;
  std::vector<char> readBuffer_;
  std::string in_; // received, not yet parsed; in_[inStart_..] is unread
  std::size_t inStart_ = 0;
  RequestParser parser_;
  Clock::time_point deadline_ = Clock::time_point::max(); // of the current state
  Clock::time_point requestStart_{};
  bool reading_ = false;
  bool writing_ = false;
  std::string out_;     // being written; stays alive until the write completes
  std::string nextOut_; // queued behind it
  Clock::time_point writeDeadline_{};
  bool closeAfterWrite_ = false;
  std::uint64_t drainLeft_ = 0;
  bool continueSent_ = false;
  int served_ = 0;
  std::shared_ptr<EventStream> stream_;
  bool streamChunked_ = false;
  bool streamEnding_ = false;
  Clock::time_point lastStreamWrite_{};
  bool inWaiting_ = false;
  std::list<Connection*>::iterator waitingPos_;
  bool workerOwned_ = false; // loop only: a worker holds the connection
  std::unique_ptr<std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>> addresses_;
};

// ---------------------------------------------------------------- Connection

Connection::Connection(HttpFront::Impl& front, Loop& loop, tcp::socket socket)
    : front_(front), loop_(loop), socket_(std::move(socket)), readBuffer_(smallReadBuffer),
      parser_(RequestParser::Limits{front.settings.maxHeader, front.settings.maxBody}) {}

void Connection::start() {
  // a fresh connection gets a whole request time for its first request
  deadline_ = Clock::now() + front_.settings.requestTimeout;
  enterWaiting();
  read();
}

void Connection::enterWaiting() {
  if (inWaiting_) return;
  waitingPos_ = loop_.waiting.insert(loop_.waiting.end(), this);
  inWaiting_ = true;
}

void Connection::leaveWaiting() {
  if (!inWaiting_) return;
  loop_.waiting.erase(waitingPos_);
  inWaiting_ = false;
}

const std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>& Connection::addresses() {
  if (!addresses_) {
    asio::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    const auto local = socket_.local_endpoint(ec);
    auto make = [](const tcp::endpoint& endpoint) {
      try {
        return Poco::Net::SocketAddress(endpoint.address().to_string(), endpoint.port());
      } catch (const Poco::Exception&) {
        return Poco::Net::SocketAddress();
      }
    };
    addresses_ =
        std::make_unique<std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>>(make(remote), make(local));
  }
  return *addresses_;
}

void Connection::abort() {
  if (state_ == State::closed) return;
  auto self = shared_from_this(); // the loop's list may hold the last reference
  state_ = State::closed;
  leaveWaiting();
  if (stream_) {
    front_.events.closeStream(stream_);
    stream_.reset();
    front_.streams.fetch_sub(1);
    streamReaders().dec();
  }
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  // A worker using the descriptor keeps it until it hands the connection
  // back (then closed in resume), so that its number is not reused under it.
  if (!workerOwned_) socket_.close(ec);
  loop_.all.erase(allPos);
  front_.adoptPendingSoon(loop_);
}

void Connection::read() {
  if (reading_ || state_ == State::closed) return;
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(readBuffer_),
      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const asio::error_code& ec, std::size_t n) {
  reading_ = false;
  if (state_ == State::closed) return;
  if (ec == asio::error::eof) {
    onEof();
    return;
  }
  if (ec) {
    abort();
    return;
  }
  if (state_ == State::streaming || state_ == State::lingering) {
    read(); // whatever the peer sends now is dropped
    return;
  }
  // a body arriving in full reads goes faster through a larger buffer
  if (n == readBuffer_.size() && readBuffer_.size() < largeReadBuffer) readBuffer_.resize(largeReadBuffer);
  consume(readBuffer_.data(), n);
}

void Connection::consume(const char* data, std::size_t n) {
  if (drainLeft_ > 0) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(drainLeft_, n));
    drainLeft_ -= dropped;
    data += dropped;
    n -= dropped;
    in_.append(data, n);
    if (drainLeft_ > 0) {
      read();
    } else if (!writing_) {
      becomeIdle();
    }
    return;
  }
  in_.append(data, n);
  parseInput();
}

void Connection::parseInput() {
  while (state_ == State::waitingHead || state_ == State::readingBody) {
    const std::size_t available = in_.size() - inStart_;
    if (available == 0) break;
    const bool wasStarted = parser_.started();
    const std::size_t used = parser_.feed(in_.data() + inStart_, available);
    inStart_ += used;
    if (!wasStarted && parser_.started()) {
      deadline_ = Clock::now() + front_.settings.requestTimeout;
    }
    if (parser_.failure() != ParseFailure::none) {
      refuseParse();
      return;
    }
    if (parser_.headerDone() && state_ == State::waitingHead) {
      state_ = State::readingBody;
      leaveWaiting();
    }
    if (parser_.complete()) {
      dispatch();
      return;
    }
    if (state_ == State::readingBody && !continueSent_ && parser_.request().expectContinue &&
        parser_.request().version == 11) {
      continueSent_ = true;
      queueWrite("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (used == 0) break;
  }
  compactInput();
  if (state_ == State::waitingHead || state_ == State::readingBody) read();
}

void Connection::onEof() {
  switch (state_) {
  case State::waitingHead:
  case State::readingBody:
    if (!parser_.started()) {
      abort();
      return;
    }
    parser_.finish();
    if (parser_.failure() != ParseFailure::none) {
      refuseParse();
    } else if (parser_.complete()) {
      closeAfterWrite_ = true;
      dispatch();
    } else {
      abort();
    }
    return;
  case State::responding:
    // the peer stopped sending (a body being dropped): answer, then close
    closeAfterWrite_ = true;
    drainLeft_ = 0;
    if (!writing_) abort();
    return;
  default:
    abort();
    return;
  }
}

void Connection::refuseParse() {
  ParsedRequest& request = parser_.request();
  const ParseFailure failure = parser_.failure();
  const Refusal refusal = refusalOf(failure, parser_.headerDone());
  Target target;
  if (!request.target.empty()) splitTarget(request.target, target);
  if (request.method.empty()) request.method = "-";
  if (target.rawPath.empty()) target.rawPath = "-";
  if (request.version != 10) request.version = 11;
  bool keepAlive = false;
  if (failure == ParseFailure::bodyTooLarge && !request.chunked && !request.expectContinue) {
    // Drop a moderate rest so the client reads the refusal and the
    // connection stays usable; a larger one ends the connection instead.
    const auto declared = parser_.contentLength().value_or(0);
    if (declared <= front_.settings.maxBody + tooLargeDrain && request.keepAlive) {
      const std::uint64_t buffered = in_.size() - inStart_;
      const std::uint64_t dropped = std::min(declared, buffered);
      inStart_ += static_cast<std::size_t>(dropped);
      drainLeft_ = declared - dropped;
      keepAlive = true;
    }
  }
  if (failure != ParseFailure::bodyTooLarge) {
    log().warning("refused a request from %s: %s", addresses().first.toString(), std::string(refusal.message));
  }
  requestStart_ = Clock::now();
  leaveWaiting();
  const std::string route = "other";
  in_.erase(0, inStart_);
  inStart_ = 0;
  if (!keepAlive) in_.clear();
  ParsedRequest copy = request; // the parser is reset for what follows
  parser_.reset();
  replyError(copy, target, route, refusal.status, refusal.message, keepAlive);
  if (keepAlive && drainLeft_ > 0) read();
}

void Connection::dispatch() {
  leaveWaiting();
  state_ = State::handling;
  act(takeRequest());
}

Decision Connection::takeRequest() {
  requestStart_ = Clock::now();
  ParsedRequest request = std::move(parser_.request());
  parser_.reset();
  continueSent_ = false;
  ++served_;
  const bool keepAlive = request.keepAlive && !closeAfterWrite_ && served_ < front_.settings.maxKeepAliveRequests &&
                         !front_.stopping.load(std::memory_order_relaxed);
  Target target;
  if (!splitTarget(request.target, target)) {
    target.rawPath = "-";
    return refusal(request, target, "other", 400, "malformed request target", keepAlive);
  }
  return decide(std::move(request), std::move(target), keepAlive);
}

Decision Connection::decide(ParsedRequest request, Target target, bool keepAlive) {
  const std::string& method = request.method;
  const std::string& path = target.path;
  const bool preflight =
      method == "OPTIONS" && request.field("Origin") && request.field("Access-Control-Request-Method");
  const bool hostRoute = path == "/host/health" || path == "/host/ready" || path == "/metrics" ||
                         path == "/host/messages" || path == "/host/push";
  std::shared_ptr<kvx::WebApiBasic> registry = hostRoute ? nullptr : front_.registryFor(path);
  const std::string route = hostRoute || registry ? path : std::string("other");

  if (!hostRoute && !registry) {
    return refusal(request, target, "other", 404, "not found", keepAlive, front_.corsFor(request, false));
  }
  // The host answers preflights itself: no plugin sees them.
  if (preflight) {
    ReplyHead head;
    head.status = 204;
    head.fields = front_.corsFor(request, true);
    return answer(request, target, route, std::move(head), "", keepAlive);
  }
  auto work = [&](Decision::Kind kind) {
    Decision decision;
    decision.kind = kind;
    Job& job = decision.job;
    job.route = route;
    job.registry = std::move(registry);
    job.cors = front_.corsFor(request, false);
    job.keepAlive = keepAlive;
    job.headOnly = method == "HEAD";
    job.start = requestStart_;
    job.request = std::move(request);
    job.target = std::move(target);
    return decision;
  };
  if (registry) return work(Decision::Kind::work);

  const char* allowed = path == "/host/push" ? "POST" : "GET";
  const bool allowedMethod = method == allowed || (allowed[0] == 'G' && method == "HEAD");
  if (!allowedMethod) {
    ReplyHead::FieldList fields = front_.corsFor(request, false);
    fields.emplace_back("Allow", allowed);
    return refusal(request, target, route, 405, "method not allowed", keepAlive, std::move(fields));
  }
  const std::function<HostReply()>* hook = path == "/host/health"  ? &front_.hooks.health
                                           : path == "/host/ready" ? &front_.hooks.ready
                                           : path == "/metrics"    ? &front_.hooks.metrics
                                                                   : nullptr;
  if (hook) {
    HostReply reply = *hook ? (*hook)() : HostReply{503, jsonType, makeJsonDefault(-1, "not available")};
    ReplyHead head;
    head.status = reply.status;
    head.fields = front_.corsFor(request, false);
    head.fields.emplace_back("Content-Type", reply.contentType);
    return answer(request, target, route, std::move(head), reply.body, keepAlive);
  }
  return work(path == "/host/messages" ? Decision::Kind::stream : Decision::Kind::work);
}

Decision Connection::answer(const ParsedRequest& request, const Target& target, const std::string& route,
                            ReplyHead head, const std::string& body, bool keepAlive) {
  Decision decision;
  decision.keepAlive = keepAlive;
  decision.bytes.reserve(256 + body.size());
  appendResponse(decision.bytes, request.version, head, body, keepAlive, request.method == "HEAD");
  recordRequest(route, request.method, target.rawPath, head.status, codeLabel(contentTypeOf(head), body),
                requestStart_);
  return decision;
}

Decision Connection::refusal(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                             const std::string& message, bool keepAlive, ReplyHead::FieldList fields) {
  ReplyHead head = jsonHead(status);
  head.fields.insert(head.fields.end(), fields.begin(), fields.end());
  return answer(request, target, route, std::move(head), makeJsonDefault(-1, message), keepAlive);
}

void Connection::act(Decision decision) {
  switch (decision.kind) {
  case Decision::Kind::reply:
    state_ = State::responding;
    if (!decision.keepAlive) closeAfterWrite_ = true;
    queueWrite(std::move(decision.bytes));
    return;
  case Decision::Kind::work:
    toWorker(std::move(decision.job));
    return;
  case Decision::Kind::stream: {
    Job& job = decision.job;
    startStream(job.request, job.target, std::move(job.cors), job.keepAlive);
    return;
  }
  }
}

void Connection::reply(const ParsedRequest& request, const Target& target, const std::string& route, ReplyHead head,
                       const std::string& body, bool keepAlive) {
  act(answer(request, target, route, std::move(head), body, keepAlive));
}

void Connection::replyError(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                            const std::string& message, bool keepAlive, ReplyHead::FieldList fields) {
  act(refusal(request, target, route, status, message, keepAlive, std::move(fields)));
}

void Connection::toWorker(Job job) {
  addresses(); // made here, on the loop: the worker only reads them
  // a 100 Continue still being written keeps the writing on the loop
  job.direct = !writing_;
  workerOwned_ = true;
  auto shared = std::make_shared<Job>(std::move(job));
  const bool queued = front_.workers.post([self = shared_from_this(), shared]() mutable {
    Connection& connection = *self;
    connection.serve(std::move(*shared), self);
  });
  if (!queued) {
    workerOwned_ = false;
    abort();
  }
}

void Connection::serve(Job job, std::shared_ptr<Connection>& keeper) {
  for (;;) {
    std::string bytes = job.registry ? front_.runApi(job, addresses_->first, addresses_->second) : front_.runPush(job);
    if (!job.direct) {
      handBack(keeper, HandBack::Kind::write, std::move(bytes), !job.keepAlive);
      return;
    }
    if (!sendOnWorker(bytes, job.keepAlive, keeper)) return;
    // The client's next request, when it comes at once, is served here too:
    // a busy keep-alive client costs no hand-over between threads.
    for (;;) {
      if (!nextOnWorker()) {
        handBack(keeper, HandBack::Kind::idle);
        return;
      }
      Decision decision = takeRequest();
      if (decision.kind == Decision::Kind::work) {
        job = std::move(decision.job);
        job.direct = true;
        break;
      }
      if (decision.kind == Decision::Kind::stream) {
        handBack(keeper, HandBack::Kind::stream, {}, false, std::move(decision.job));
        return;
      }
      if (!sendOnWorker(decision.bytes, decision.keepAlive, keeper)) return;
    }
  }
}

bool Connection::sendOnWorker(const std::string& bytes, bool keepAlive, std::shared_ptr<Connection>& keeper) {
  const int fd = socket_.native_handle(); // non-blocking: asio made it so for its first read
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      handBack(keeper, HandBack::Kind::abort);
      return false;
    }
  }
  // A reader that does not keep up gets the rest from the loop: a worker
  // never waits for a client.
  if (sent < bytes.size()) {
    handBack(keeper, HandBack::Kind::write, bytes.substr(sent), !keepAlive);
    return false;
  }
  if (!keepAlive) {
    handBack(keeper, HandBack::Kind::close);
    return false;
  }
  return true;
}

bool Connection::nextOnWorker() {
  const auto until = Clock::now() + front_.settings.workerKeep;
  const int fd = socket_.native_handle();
  thread_local std::vector<char> buffer(largeReadBuffer);
  for (;;) {
    if (inStart_ < in_.size()) {
      const bool wasStarted = parser_.started();
      inStart_ += parser_.feed(in_.data() + inStart_, in_.size() - inStart_);
      if (!wasStarted && parser_.started()) {
        deadline_ = Clock::now() + front_.settings.requestTimeout;
      }
      // failures, and 100 Continue, are the loop's business
      if (parser_.failure() != ParseFailure::none) return false;
      if (parser_.complete()) {
        compactInput();
        return true;
      }
      if (parser_.headerDone() && parser_.request().expectContinue) return false;
    }
    compactInput();
    if (front_.settings.workerKeep.count() <= 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      in_.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Clock::now() >= until) return false;
    } else {
      return false; // an end or an error: the loop's read sees it again
    }
  }
}

void Connection::handBack(std::shared_ptr<Connection>& keeper, HandBack::Kind kind, std::string bytes, bool close,
                          Job job) {
  HandBack back{kind, std::move(bytes), close, std::move(job)};
  Loop& loop = loop_;
  // the reference goes with it: the loop releases it
  asio::post(loop.io, [self = std::move(keeper), back = std::move(back)]() mutable { self->resume(std::move(back)); });
}

void Connection::resume(HandBack back) {
  workerOwned_ = false;
  front_.adoptPendingSoon(loop_); // this one may be idle now, or gone
  if (state_ == State::closed) {
    asio::error_code ec;
    socket_.close(ec);
    return;
  }
  switch (back.kind) {
  case HandBack::Kind::write:
    state_ = State::responding;
    if (back.close) closeAfterWrite_ = true;
    queueWrite(std::move(back.bytes));
    return;
  case HandBack::Kind::close:
    state_ = State::responding;
    linger();
    return;
  case HandBack::Kind::abort:
    abort();
    return;
  case HandBack::Kind::idle:
    becomeIdle();
    return;
  case HandBack::Kind::stream:
    startStream(back.job.request, back.job.target, std::move(back.job.cors), back.job.keepAlive);
    return;
  }
}

void Connection::compactInput() {
  if (inStart_ == in_.size()) {
    in_.clear();
    inStart_ = 0;
  } else if (inStart_ > 0) {
    in_.erase(0, inStart_);
    inStart_ = 0;
  }
}

void Connection::startStream(const ParsedRequest& request, const Target& target, ReplyHead::FieldList cors,
                             bool keepAlive) {
  Poco::JSON::Object params;
  try {
    addUrlEncoded(target.query, params);
  } catch (const BadRequest& e) {
    replyError(request, target, "/host/messages", 400, e.what(), false, cors);
    return;
  }
  const std::string* header = request.field("X-Api-Secret");
  if (!params.has("secret") && header) params.set("secret", *header);
  const auto admission = front_.admit(params);
  if (admission != HttpFront::Impl::Admission::admitted) {
    ReplyHead head = jsonHead(200);
    head.fields.insert(head.fields.end(), cors.begin(), cors.end());
    reply(request, target, "/host/messages", std::move(head),
          makeJsonDefault(-1, admission == HttpFront::Impl::Admission::missing ? "secret parameter must provide"
                                                                               : "secret parameter is invalid"),
          keepAlive);
    return;
  }
  if (front_.streams.fetch_add(1) >= front_.settings.maxStreams) {
    front_.streams.fetch_sub(1);
    replyError(request, target, "/host/messages", 503, "too many event streams", false, cors);
    return;
  }
  stream_ = front_.events.openStream();
  if (!stream_) {
    front_.streams.fetch_sub(1);
    replyError(request, target, "/host/messages", 503, "shutting down", false, cors);
    return;
  }
  streamReaders().inc();
  state_ = State::streaming;
  streamChunked_ = request.version == 11;
  std::string bytes = request.version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  bytes += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  for (const auto& field : cors) bytes += field.first + ": " + field.second + "\r\n";
  bytes += "Date: " + httpDate() + "\r\nServer: kavix-host\r\nConnection: close\r\n";
  if (streamChunked_) bytes += "Transfer-Encoding: chunked\r\n";
  bytes += "\r\n";
  recordRequest("/host/messages", request.method, target.rawPath, 200, "none", requestStart_);
  if (request.method == "HEAD") {
    streamEnding_ = true;
    queueWrite(std::move(bytes));
    return;
  }
  // a comment first: the reader knows that it is registered
  const std::string hello = ": connected\n\n";
  if (streamChunked_) {
    appendChunk(bytes, hello);
  } else {
    bytes += hello;
  }
  std::weak_ptr<Connection> weak = shared_from_this();
  asio::io_context* io = &loop_.io;
  stream_->setNotify([weak, io] {
    asio::post(*io, [weak] {
      if (auto self = weak.lock()) self->pumpStream();
    });
  });
  queueWrite(std::move(bytes));
  read(); // to see the reader go
}

void Connection::pumpStream() {
  if (state_ != State::streaming || streamEnding_ || !stream_) return;
  if (writing_) {
    // a reader 256 messages behind is not waited for
    if (stream_->finished()) abort();
    return;
  }
  std::vector<std::string> batch;
  const auto status = stream_->take(batch);
  if (status == EventStream::Status::dropped || status == EventStream::Status::closed) {
    if (status == EventStream::Status::dropped) log().warning("event stream reader too slow: dropped");
    streamEnding_ = true;
    queueWrite(streamChunked_ ? "0\r\n\r\n" : "");
    return;
  }
  if (status != EventStream::Status::messages) return;
  std::string text;
  for (const auto& message : batch) appendEvent(text, message);
  std::string bytes;
  if (streamChunked_) {
    appendChunk(bytes, text);
  } else {
    bytes = std::move(text);
  }
  queueWrite(std::move(bytes));
}

void Connection::queueWrite(std::string bytes) {
  if (state_ == State::closed) return;
  if (writing_) {
    nextOut_ += bytes;
    return;
  }
  out_ = std::move(bytes);
  startWrite();
}

void Connection::startWrite() {
  writing_ = true;
  writeDeadline_ = Clock::now() + writeLimit;
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->onWrite(ec); });
}

void Connection::onWrite(const asio::error_code& ec) {
  writing_ = false;
  if (state_ == State::closed) return;
  if (ec) {
    abort();
    return;
  }
  out_.clear();
  if (!nextOut_.empty()) {
    out_.swap(nextOut_);
    startWrite();
    return;
  }
  writeIdle();
}

void Connection::writeIdle() {
  if (state_ == State::streaming) {
    lastStreamWrite_ = Clock::now();
    if (streamEnding_) {
      linger();
    } else {
      pumpStream();
    }
    return;
  }
  if (state_ != State::responding) return; // a 100 Continue went out
  if (closeAfterWrite_) {
    linger();
  } else if (drainLeft_ > 0) {
    read();
  } else {
    becomeIdle();
  }
}

void Connection::becomeIdle() {
  state_ = State::waitingHead;
  // a request a worker began to read keeps the deadline of its first byte
  if (!parser_.started()) deadline_ = Clock::now() + front_.settings.keepAlive;
  enterWaiting();
  if (in_.empty()) {
    if (readBuffer_.size() > smallReadBuffer) readBuffer_.assign(smallReadBuffer, 0);
    if (in_.capacity() > largeReadBuffer) std::string().swap(in_);
  }
  parseInput(); // what a pipelining client sent meanwhile, then the next read
}

void Connection::linger() {
  state_ = State::lingering;
  leaveWaiting();
  deadline_ = Clock::now() + lingerLimit;
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    abort();
    return;
  }
  read();
}

void Connection::sweep(Clock::time_point now) {
  if (writing_ && now >= writeDeadline_) {
    abort();
    return;
  }
  switch (state_) {
  case State::waitingHead:
  case State::readingBody:
    if (now < deadline_) return;
    if (!parser_.started()) {
      abort();
      return;
    }
    {
      ParsedRequest request = parser_.request();
      parser_.reset();
      if (request.method.empty()) request.method = "-";
      if (request.version != 10) request.version = 11;
      Target target;
      if (!request.target.empty()) splitTarget(request.target, target);
      if (target.rawPath.empty()) target.rawPath = "-";
      leaveWaiting();
      log().warning("request from %s timed out", addresses().first.toString());
      requestStart_ = now;
      in_.clear();
      inStart_ = 0;
      replyError(request, target, "other", 408, "request timed out", false);
    }
    return;
  case State::responding:
    if (drainLeft_ > 0 && !writing_ && now >= deadline_) abort();
    return;
  case State::streaming:
    if (!writing_ && !streamEnding_ && now - lastStreamWrite_ >= streamPing) {
      const std::string ping = ": keep-alive\n\n";
      std::string bytes;
      if (streamChunked_) {
        appendChunk(bytes, ping);
      } else {
        bytes = ping;
      }
      queueWrite(std::move(bytes));
    }
    return;
  case State::lingering:
    if (now >= deadline_) abort();
    return;
  default:
    return;
  }
}

// ---------------------------------------------------------------- Impl

HttpFront::Impl::Impl(HttpSettings settingsIn, HostHooks hooksIn, EventHub& eventsIn)
    : settings(std::move(settingsIn)), hooks(std::move(hooksIn)), events(eventsIn), loops([&] {
        std::vector<std::unique_ptr<Loop>> made;
        for (int i = 0; i < std::max(1, settings.ioThreads); ++i) made.push_back(std::make_unique<Loop>());
        return made;
      }()),
      acceptor(loops[0]->io), acceptPause(loops[0]->io),
      workers(std::min<std::size_t>(4, static_cast<std::size_t>(std::max(1, settings.threads))),
              static_cast<std::size_t>(std::max(1, settings.threads)), settings.workerIdle) {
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
  serverParams = new Poco::Net::HTTPServerParams;
  serverParams->setServerName("kavix-host");
  serverParams->setMaxThreads(settings.threads);
  serverParams->setKeepAlive(true);
  serverParams->setKeepAliveTimeout(Poco::Timespan(static_cast<long>(settings.keepAlive.count()), 0));
  serverParams->setMaxKeepAliveRequests(settings.maxKeepAliveRequests);
  serverParams->setTimeout(Poco::Timespan(static_cast<long>(settings.requestTimeout.count()), 0));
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
    while (!loop.pending.empty() && !stopping && (loop.all.size() < loop.cap || !loop.waiting.empty())) {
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
  for (auto it = loop.all.begin(); it != loop.all.end();) {
    auto connection = *it++; // sweep() may take it off the list
    connection->sweep(now);
  }
  loop.sweep.expires_after(sweepPeriod);
  loop.sweep.async_wait([this, &loop](const asio::error_code& ec) {
    if (!ec) sweep(loop);
  });
}

void HttpFront::Impl::accept() {
  if (stopping) return;
  Loop& target = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(target.io, [this, &target](const asio::error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on the error.
      log().warning("HTTP accept failed: %s", ec.message());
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
    if (loop.waiting.empty()) {
      // Every connection is busy; a worker may give one back in a moment.
      if (loop.pending.size() < maxPending) {
        loop.pending.push_back(Loop::Pending{std::move(socket), Clock::now()});
      } else {
        socket.close(ec);
      }
      return;
    }
    // the one that has waited longest for a request makes room
    auto oldest = loop.waiting.front()->shared_from_this();
    oldest->abort();
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(*this, loop, std::move(socket));
  connection->allPos = loop.all.insert(loop.all.end(), connection);
  connection->start();
}

std::shared_ptr<kvx::WebApiBasic> HttpFront::Impl::registryFor(const std::string& path) const {
  for (const auto& registry : registries) {
    if (registry->has(path)) return registry;
  }
  return nullptr;
}

ReplyHead::FieldList HttpFront::Impl::corsFor(const ParsedRequest& request, bool preflight) const {
  if (settings.corsOrigins.empty()) return {};
  return corsFields(settings.corsOrigins, request.field("Origin"), preflight);
}

HttpFront::Impl::Admission HttpFront::Impl::admit(const Poco::JSON::Object& params) const {
  if (!params.has("secret")) return Admission::missing;
  std::string given;
  try {
    given = params.getValue<std::string>("secret");
  } catch (const std::exception&) {
    return Admission::invalid;
  }
  const std::string expected = hooks.secret ? hooks.secret() : std::string();
  if (expected.empty() || !constantTimeEquals(given, expected)) return Admission::invalid;
  return Admission::admitted;
}

std::string HttpFront::Impl::runApi(Job& job, const Poco::Net::SocketAddress& client,
                                    const Poco::Net::SocketAddress& server) {
  ParsedRequest& request = job.request;
  ReplyHead head;
  std::string body;
  Poco::JSON::Object params;
  bool refused = false;
  try {
    const std::string* contentType = request.field("Content-Type");
    addRequestParams(job.target.query, contentType ? *contentType : std::string(), request.body, params);
    const std::string* secret = request.field("X-Api-Secret");
    // A browser client sends the secret in a header, out of URLs and logs; a
    // secret in the query or the body still wins.
    if (!params.has("secret") && secret) {
      if (!isValidUtf8(*secret)) throw BadRequest("header X-Api-Secret is not valid UTF-8");
      params.set("secret", *secret);
    }
  } catch (const BadRequest& e) {
    head = jsonHead(400);
    body = makeJsonDefault(-1, e.what());
    refused = true;
  }
  if (!refused) {
    BufferedResponse response;
    BufferedRequest poco(request, client, server, *serverParams, response);
    std::unordered_map<std::string, std::string> headers;
    for (const auto& field : request.fields) headers[Poco::toLower(field.first)] = field.second;
    Poco::JSON::Object extra;
    // The handler writes the body; status and type are set here first.
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(jsonType);
    bool dispatched = false, failed = false;
    try {
      dispatched = job.registry->dispatch(job.target.path, poco, response, headers, extra, params);
    } catch (const std::exception& e) {
      log().error("%s %s failed: %s", request.method, job.target.rawPath, std::string(e.what()));
      failed = true;
    } catch (...) {
      log().error("%s %s failed", request.method, job.target.rawPath);
      failed = true;
    }
    if (failed) {
      head = jsonHead(500);
      body = makeJsonDefault(-1, "internal error");
    } else if (!dispatched) {
      // withdrawn between the lookup and the call (shutdown)
      head = jsonHead(404);
      body = makeJsonDefault(-1, "not found");
    } else {
      head = headOf(response);
      body = std::move(response.body());
    }
  }
  head.fields.insert(head.fields.end(), job.cors.begin(), job.cors.end());
  std::string bytes;
  bytes.reserve(256 + body.size());
  appendResponse(bytes, request.version, head, body, job.keepAlive, job.headOnly);
  recordRequest(job.route, request.method, job.target.rawPath, head.status, codeLabel(contentTypeOf(head), body),
                job.start);
  return bytes;
}

std::string HttpFront::Impl::runPush(Job& job) {
  ParsedRequest& request = job.request;
  ReplyHead head = jsonHead(200);
  std::string body;
  Poco::JSON::Object params;
  try {
    addUrlEncoded(job.target.query, params);
    const std::string* secret = request.field("X-Api-Secret");
    if (!params.has("secret") && secret) params.set("secret", *secret);
    const Admission admission = admit(params);
    if (admission == Admission::missing) {
      body = makeJsonDefault(-1, "secret parameter must provide");
    } else if (admission == Admission::invalid) {
      body = makeJsonDefault(-1, "secret parameter is invalid");
    } else {
      const std::string plugin = params.optValue<std::string>("plugin", "");
      switch (hooks.push ? hooks.push(plugin, std::move(request.body)) : PushResult::noPlugin) {
      case PushResult::queued:
        body = makeJsonDefault(0, "queued");
        break;
      case PushResult::noPlugin:
        body = makeJsonDefault(-1, "plugin not found");
        break;
      case PushResult::full:
        head = jsonHead(503);
        head.fields.emplace_back("Retry-After", "1");
        body = makeJsonDefault(-1, "push queue full");
        break;
      }
    }
  } catch (const BadRequest& e) {
    head = jsonHead(400);
    body = makeJsonDefault(-1, e.what());
  } catch (const std::exception& e) {
    log().error("%s %s failed: %s", request.method, job.target.rawPath, std::string(e.what()));
    head = jsonHead(500);
    body = makeJsonDefault(-1, "internal error");
  }
  head.fields.insert(head.fields.end(), job.cors.begin(), job.cors.end());
  std::string bytes;
  appendResponse(bytes, request.version, head, body, job.keepAlive, false);
  recordRequest(job.route, request.method, job.target.rawPath, head.status, codeLabel(jsonType, body), job.start);
  return bytes;
}

void HttpFront::Impl::stop() {
  if (stopped) return;
  stopped = true;
  stopping = true;
  // 1. stop accepting and 2. close every connection, each on its own loop
  if (started) {
    std::vector<std::future<void>> closed;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      closed.push_back(done->get_future());
      Loop* loop = loops[i].get();
      const bool first = i == 0;
      asio::post(loop->io, [this, loop, first, done] {
        asio::error_code ec;
        if (first) {
          acceptor.close(ec);
          acceptPause.cancel();
        }
        while (!loop->all.empty()) {
          auto connection = loop->all.front();
          connection->abort();
        }
        for (auto& pending : loop->pending) pending.socket.close(ec);
        loop->pending.clear();
        done->set_value();
      });
    }
    for (auto& future : closed) {
      if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        log().warning("an HTTP event loop did not close its connections in time");
      }
    }
  } else {
    asio::error_code ec;
    acceptor.close(ec);
  }
  // 3. withdraw the routes, waiting for running handlers
  for (const auto& registry : registries) {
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

HttpFront::HttpFront(HttpSettings settings, HostHooks hooks, EventHub& events)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(hooks), events)) {}

HttpFront::~HttpFront() { stop(); }

void HttpFront::addRegistry(std::shared_ptr<kvx::WebApiBasic> registry) {
  impl_->registries.push_back(std::move(registry));
}

void HttpFront::start() { impl_->start(); }

std::uint16_t HttpFront::port() const { return impl_->port; }

void HttpFront::stop() { impl_->stop(); }

} // namespace kavix_host
