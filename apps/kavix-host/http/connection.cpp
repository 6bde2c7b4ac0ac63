// One client connection's state machine, on its loop and, while a worker
// holds it, on that worker. Over 400 lines: it is one state machine whose
// states share the socket, the buffers and the deadlines, which no other
// part may touch.
#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

#include <asio/post.hpp>

#include <Poco/Logger.h>

#include "host_log.h"
#include "http/access_log.h"
#include "http/event_stream.h"
#include "http/request_params.h"

namespace kavix_host {

namespace {

// an event stream with nothing to say sends a comment this often
constexpr auto streamPing = std::chrono::seconds(10);
// a peer that takes no part of a write for this long is dropped
constexpr auto writeLimit = std::chrono::seconds(10);
// after a last reply, input is read and dropped this long before closing, so
// that unread input does not reset the connection under the reply
constexpr auto lingerLimit = std::chrono::seconds(2);
// a body over the limit by at most this much is read and dropped, keeping
// the connection; a larger one ends it
constexpr std::uint64_t tooLargeDrain = std::uint64_t{4} * 1024 * 1024;
constexpr std::size_t smallReadBuffer = 4096;
constexpr std::size_t largeReadBuffer = std::size_t{64} * 1024;
// A worker waiting for its client's next request looks this often whether
// the pool still has a thread to spare.
constexpr auto keepSlice = std::chrono::milliseconds(5);

// What a flood of bad clients would otherwise write once each.
RepeatedLog timedOutLog("requests timed out");
RepeatedLog busyLog("requests refused with 503: no worker free within the time limit");
RepeatedLog tlsLog("TLS handshakes or sessions failed");
RepeatedLog budgetLog("request bodies refused with 503: the budget of bytes held at once is used up");

// A body is held about four times over while it is run: as received, as
// parsed parameters, and as the call made of them and its frame.
constexpr std::size_t heldPerBodyByte = 4;

ReplyHead::FieldList retryAfter(ReplyHead::FieldList fields) {
  fields.emplace_back("Retry-After", "1");
  return fields;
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

// One episode per reason: a flood of one kind does not hide another.
RepeatedLog& refusedLog(ParseFailure failure) {
  static RepeatedLog logs[] = {
      RepeatedLog("requests refused: malformed"),          RepeatedLog("requests refused: malformed"),
      RepeatedLog("requests refused: HTTP version"),       RepeatedLog("requests refused: header too large"),
      RepeatedLog("requests refused: Content-Length"),     RepeatedLog("requests refused: Transfer-Encoding"),
      RepeatedLog("requests refused: chunk framing"),      RepeatedLog("requests refused: body too large"),
      RepeatedLog("requests refused: incomplete request"),
  };
  const auto index = static_cast<std::size_t>(failure);
  return logs[index < sizeof logs / sizeof logs[0] ? index : 0];
}

} // namespace

Connection::Connection(ConnectionShared& shared, Loop& loop, tcp::socket socket,
                       std::shared_ptr<asio::ssl::context> tls)
    : shared_(shared), loop_(loop), socket_(std::move(socket)), io_(socket_.native_handle(), std::move(tls)),
      parser_(RequestParser::Limits{shared.settings.maxHeader, shared.settings.maxBody}) {}

void Connection::start() {
  // a fresh connection gets a whole request time for its first request
  deadline_ = Clock::now() + shared_.settings.requestTimeout;
  // the loop and the worker read and write the descriptor themselves
  asio::error_code ec;
  socket_.non_blocking(true, ec);
  enterWaiting();
  read();
}

void Connection::enterWaiting() {
  if (inWaiting_) return;
  // a client that has had a request taken is closed at the cap only after
  // every one that never had
  waitingList_ = served_ > 0 ? &loop_.waiting : &loop_.fresh;
  waitingPos_ = waitingList_->insert(waitingList_->end(), this);
  inWaiting_ = true;
}

void Connection::leaveWaiting() {
  if (!inWaiting_) return;
  waitingList_->erase(waitingPos_);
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
    shared_.events.closeStream(stream_);
    stream_.reset();
    shared_.streams.fetch_sub(1);
    streamReaders().dec();
  }
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  // a job no worker has started is taken back: the connection is the loop's again
  if (workerOwned_ && claim_) {
    int queued = 0;
    if (claim_->compare_exchange_strong(queued, 2)) {
      workerOwned_ = false;
      claim_.reset();
      *queuedJob_ = Job{};
      queuedJob_.reset();
    }
  }
  // A worker using the descriptor keeps it until it hands the connection
  // back (then closed in resume), so that its number is not reused under it.
  if (!workerOwned_) {
    socket_.close(ec);
    releaseHeld();
  }
  logReplies(false); // replies not written, or not whole: lost with the connection
  loop_.all.erase(allPos);
  shared_.roomMade(loop_);
}

void Connection::read() {
  if (waiting_ || state_ == State::closed) return;
  if (inRead_) {
    readAgain_ = true; // called from inside the loop below: it reads again
    return;
  }
  // Reads into the loop's buffer: a connection waiting for its client holds
  // no buffer of its own, only what it has not parsed yet. The wait for the
  // socket is armed only once a read found nothing (the reactor is
  // edge-triggered), and a few reads in a row give the loop back to the
  // other connections.
  thread_local std::vector<char> buffer(largeReadBuffer);
  auto self = shared_from_this();
  inRead_ = true;
  int rounds = 0;
  do {
    readAgain_ = false;
    // after the last reply what comes is dropped unread, past TLS
    const auto got =
        state_ == State::lingering ? io_.readRaw(buffer.data(), buffer.size()) : io_.read(buffer.data(), buffer.size());
    using Kind = SocketStream::Result::Kind;
    if (got.kind == Kind::data) {
      if (state_ == State::streaming || state_ == State::lingering) {
        readAgain_ = true; // whatever the peer sends now is dropped
      } else {
        consume(buffer.data(), got.bytes);
      }
    } else if (got.kind == Kind::end) {
      onEof();
    } else if (got.kind == Kind::wantRead || got.kind == Kind::wantWrite) {
      // TLS may need to write (its handshake) before it can read on
      waiting_ = true;
      socket_.async_wait(got.kind == Kind::wantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                         [self](const asio::error_code& ec) { self->onReadable(ec); });
    } else {
      onReadFailed();
    }
  } while (readAgain_ && state_ != State::closed && ++rounds < 16);
  inRead_ = false;
  if (readAgain_ && state_ != State::closed) {
    readAgain_ = false;
    asio::post(loop_.io, [self] { self->read(); });
  }
}

void Connection::onReadable(const asio::error_code& ec) {
  waiting_ = false;
  if (state_ == State::closed) return;
  if (ec) {
    abort();
    return;
  }
  read();
}

void Connection::onReadFailed() {
  if (!io_.tls() || io_.failure().empty()) {
    abort();
    return;
  }
  tlsLog.write("TLS with " + addresses().first.toString() + " failed: " + io_.failure());
  if (!io_.plainHttpSeen() || state_ != State::waitingHead) {
    abort();
    return;
  }
  // Written past TLS, as the client spoke: it learns why, then the close.
  static const std::string body = R"({"code":-1,"msg":"this port speaks HTTPS only"})";
  static const std::string refusal =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(socket_.native_handle(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  in_.clear();
  inStart_ = 0;
  parser_.reset();
  leaveWaiting();
  linger();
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
    // the first request on a TLS connection keeps the deadline its handshake
    // began with: a handshake counts against the head's time
    if (!wasStarted && parser_.started() && !(io_.tls() && served_ == 0)) {
      deadline_ = Clock::now() + shared_.settings.requestTimeout;
    }
    if (parser_.failure() != ParseFailure::none) {
      refuseParse();
      return;
    }
    if (parser_.headerDone() && state_ == State::waitingHead) {
      state_ = State::readingBody;
      leaveWaiting();
      if (!admitBody()) return;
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
    if (declared <= shared_.settings.maxBody + tooLargeDrain && request.keepAlive) {
      const std::uint64_t buffered = in_.size() - inStart_;
      const std::uint64_t dropped = std::min(declared, buffered);
      inStart_ += static_cast<std::size_t>(dropped);
      drainLeft_ = declared - dropped;
      keepAlive = true;
    }
  }
  releaseHeld();
  if (failure != ParseFailure::bodyTooLarge) {
    refusedLog(failure).write("refused a request from " + addresses().first.toString() + ": " + refusal.message);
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
  const bool keepAlive = request.keepAlive && !closeAfterWrite_ && served_ < shared_.settings.maxKeepAliveRequests &&
                         !shared_.stopping.load(std::memory_order_relaxed);
  Target target;
  if (!splitTarget(request.target, target)) {
    target.rawPath = "-";
    return refusal(request, target, "other", 400, "malformed request target", keepAlive, requestStart_);
  }
  return shared_.routes.decide(std::move(request), std::move(target), keepAlive, requestStart_);
}

void Connection::act(Decision decision) {
  if (decision.kind != Decision::Kind::work) releaseHeld();
  switch (decision.kind) {
  case Decision::Kind::reply:
    state_ = State::responding;
    if (!decision.keepAlive) closeAfterWrite_ = true;
    unlogged_.push_back(std::move(decision.record));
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

void Connection::reply(const ParsedRequest& request, const Target& target, const std::string& route,
                       const ReplyHead& head, const std::string& body, bool keepAlive) {
  act(answer(request, target, route, head, body, keepAlive, requestStart_));
}

void Connection::replyError(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                            const std::string& message, bool keepAlive, const ReplyHead::FieldList& fields) {
  act(refusal(request, target, route, status, message, keepAlive, requestStart_, fields));
}

void Connection::toWorker(Job job) {
  addresses(); // made here, on the loop: the worker only reads them
  // a 100 Continue still being written keeps the writing on the loop
  job.direct = !writing_;
  workerOwned_ = true;
  auto shared = std::make_shared<Job>(std::move(job));
  auto claim = std::make_shared<std::atomic<int>>(0);
  claim_ = claim;
  queuedJob_ = shared;
  const bool queued = shared_.workers.post([self = shared_from_this(), shared, claim]() mutable {
    int queuedState = 0;
    // the loop took it back (time up, shutdown, the client gone): nothing to do
    if (!claim->compare_exchange_strong(queuedState, 1)) return;
    Connection& connection = *self;
    connection.serve(std::move(*shared), self);
  });
  if (!queued) {
    claim_.reset();
    queuedJob_.reset();
    workerOwned_ = false;
    abort();
  }
}

bool Connection::refuseQueued(const char* message) {
  if (!claim_) return false;
  int queued = 0;
  if (!claim_->compare_exchange_strong(queued, 2)) {
    claim_.reset(); // a worker has it; it answers
    queuedJob_.reset();
    return false;
  }
  claim_.reset();
  workerOwned_ = false;
  Job job = std::move(*queuedJob_);
  *queuedJob_ = Job{}; // the task still queued holds the shell only
  queuedJob_.reset();
  const bool keepAlive = job.keepAlive && !shared_.stopping.load(std::memory_order_relaxed);
  releaseHeld();
  act(refusal(job.request, job.target, job.route, 503, message, keepAlive, job.start, retryAfter(job.cors)));
  return true;
}

bool Connection::admitBody() {
  ParsedRequest& request = parser_.request();
  if (!request.hasBody) return true;
  Target target;
  if (!splitTarget(request.target, target)) return true; // refused once complete
  const bool push = target.path == "/host/push";
  kvx::WebApiBasic::Route handler;
  const bool plugin = !push && shared_.calls.registryFor(target.path, handler) != nullptr;
  const std::string route = push || plugin ? target.path : std::string("other");
  if (push || plugin) {
    // A secret in the query or the header is checked before the body is
    // read: a wrong one costs the host no memory.
    Poco::JSON::Object params;
    bool readable = true;
    try {
      addUrlEncoded(target.query, params);
    } catch (const BadRequest&) {
      readable = false; // refused with its reason once complete
    }
    const std::string* header = request.field("X-Api-Secret");
    if (readable && !params.has("secret") && header) params.set("secret", *header);
    if (readable && params.has("secret") && shared_.calls.admit(params) == Admission::invalid) {
      refuseBody(200, "secret parameter is invalid", route, shared_.routes.corsFor(request, false));
      return false;
    }
  }
  const std::uint64_t declared = request.chunked ? shared_.settings.maxBody : parser_.contentLength().value_or(0);
  const std::size_t need =
      static_cast<std::size_t>(std::min<std::uint64_t>(declared, shared_.settings.maxBody)) * heldPerBodyByte;
  std::size_t now = shared_.held.load(std::memory_order_relaxed);
  do {
    if (now + need > shared_.settings.maxHeldBytes) {
      budgetLog.write("refused a request body from " + addresses().first.toString() +
                      " with 503: the bytes of request bodies held at once are at their limit");
      refuseBody(503, "server busy: too many request bodies at once", route,
                 retryAfter(shared_.routes.corsFor(request, false)));
      return false;
    }
  } while (!shared_.held.compare_exchange_weak(now, now + need, std::memory_order_relaxed));
  held_ = need;
  return true;
}

void Connection::refuseBody(int status, const char* message, const std::string& route,
                            const ReplyHead::FieldList& fields) {
  ParsedRequest& request = parser_.request();
  Target target;
  if (!splitTarget(request.target, target)) target.rawPath = "-";
  if (request.version != 10) request.version = 11;
  bool keepAlive = false;
  // The body is read and dropped when it is moderate, so that the client
  // reads the reply and the connection stays usable; a larger one, or one
  // without a length, ends the connection.
  const auto declared = parser_.contentLength();
  std::uint64_t bodyLeft = 0;
  if (declared && !request.chunked && !request.expectContinue && request.keepAlive &&
      *declared <= shared_.settings.maxBody + tooLargeDrain && !shared_.stopping.load(std::memory_order_relaxed)) {
    // what the parser took of the body is in request.body; the rest follows
    const std::uint64_t taken = request.body.size();
    bodyLeft = *declared > taken ? *declared - taken : 0;
    const std::uint64_t buffered = in_.size() - inStart_;
    const std::uint64_t dropped = std::min(bodyLeft, buffered);
    inStart_ += static_cast<std::size_t>(dropped);
    drainLeft_ = bodyLeft - dropped;
    keepAlive = true;
  }
  requestStart_ = Clock::now();
  in_.erase(0, inStart_);
  inStart_ = 0;
  if (!keepAlive) in_.clear();
  ParsedRequest copy = std::move(request);
  copy.body.clear();
  parser_.reset();
  continueSent_ = false;
  replyError(copy, target, route, status, message, keepAlive, fields);
  if (keepAlive && drainLeft_ > 0) read();
}

void Connection::logReplies(bool delivered) {
  if (unlogged_.empty()) return;
  std::vector<AccessRecord> records;
  records.swap(unlogged_);
  for (const auto& record : records) recordReply(record, delivered);
}

void Connection::releaseHeld() {
  if (held_ == 0) return;
  shared_.held.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

bool Connection::drain() {
  switch (state_) {
  case State::waitingHead:
  case State::readingBody:
  case State::streaming:
    // nothing taken: closed (an event stream ends with the host)
    abort();
    return false;
  case State::handling:
    if (claim_ && refuseQueued("shutting down")) return true;
    // A worker is answering it and owns the connection until it gives it
    // back; resume() then closes after the reply.
    return true;
  case State::responding:
    closeAfterWrite_ = true;
    if (!writing_) {
      // a refused body still being dropped: the reply is out
      drainLeft_ = 0;
      linger();
      return false;
    }
    return true;
  case State::lingering:
  case State::closed:
    return false;
  }
  return false;
}

void Connection::serve(Job job, std::shared_ptr<Connection>& keeper) {
  for (;;) {
    std::string bytes =
        job.registry ? shared_.calls.runApi(job, addresses_->first, addresses_->second) : shared_.calls.runPush(job);
    std::string().swap(job.request.body);
    releaseHeld();
    if (!job.direct) {
      handBack(keeper, HandBack::Kind::write, std::move(bytes), !job.keepAlive, {}, std::move(job.record));
      return;
    }
    if (!sendOnWorker(bytes, job.keepAlive, keeper, std::move(job.record))) return;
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
      if (!sendOnWorker(decision.bytes, decision.keepAlive, keeper, std::move(decision.record))) return;
    }
  }
}

bool Connection::sendOnWorker(const std::string& bytes, bool keepAlive, std::shared_ptr<Connection>& keeper,
                              AccessRecord record) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto put = io_.write(bytes.data() + sent, bytes.size() - sent);
    using Kind = SocketStream::Result::Kind;
    if (put.kind == Kind::data) {
      sent += put.bytes;
    } else if (put.kind == Kind::wantWrite || put.kind == Kind::wantRead) {
      break;
    } else {
      recordReply(record, false);
      handBack(keeper, HandBack::Kind::abort);
      return false;
    }
  }
  // A reader that does not keep up gets the rest from the loop: a worker
  // never waits for a client.
  if (sent < bytes.size()) {
    handBack(keeper, HandBack::Kind::write, bytes.substr(sent), !keepAlive, {}, std::move(record));
    return false;
  }
  recordReply(record, true);
  if (!keepAlive) {
    handBack(keeper, HandBack::Kind::close);
    return false;
  }
  return true;
}

bool Connection::nextOnWorker() {
  // What the client has sent already is served here. The worker waits for
  // more (a moment) only while the pool has room to spare, so that its wait
  // delays no other request; a worker never waits while requests queue. A
  // request with a body (the secret and the budget are checked when its head
  // is done), failures and 100 Continue are the loop's business.
  if (shared_.stopping.load(std::memory_order_relaxed)) return false;
  const int fd = socket_.native_handle();
  const auto until = Clock::now() + shared_.settings.workerKeep;
  thread_local std::vector<char> buffer(largeReadBuffer);
  for (int reads = 0;; ++reads) {
    if (inStart_ < in_.size()) {
      const bool wasStarted = parser_.started();
      const std::size_t headStart = inStart_;
      const std::size_t used = parser_.feed(in_.data() + inStart_, in_.size() - inStart_);
      if (!wasStarted && parser_.started()) {
        deadline_ = Clock::now() + shared_.settings.requestTimeout;
      }
      if (parser_.failure() != ParseFailure::none) return false;
      if (parser_.headerDone() && parser_.request().hasBody) {
        // the loop parses this one again from its start
        parser_.reset();
        inStart_ = headStart;
        compactInput();
        return false;
      }
      inStart_ += used;
      if (parser_.complete()) {
        compactInput();
        return true;
      }
    }
    compactInput();
    using Kind = SocketStream::Result::Kind;
    const bool mayWait = reads < 4 && shared_.settings.workerKeep.count() > 0 && shared_.workers.spare();
    // The wait is taken in slices and goes on only while the pool still has
    // a thread to spare: requests that begin to queue end it within a slice.
    const auto waitReadable = [&] {
      for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, keepSlice));
        pollfd ready{fd, POLLIN, 0};
        const int got = ::poll(&ready, 1, static_cast<int>(slice.count()));
        if (got > 0) return true;
        if (got < 0 && errno != EINTR) return false;
        if (!shared_.workers.spare()) return false;
      }
    };
    // Right after a reply a plain socket rarely holds the next request yet
    // (the client is reading the reply): the wait comes first, and saves a
    // read that would find nothing. TLS may hold a record already taken
    // from the socket, so it reads first.
    if (reads == 0 && mayWait && !io_.tls() && !waitReadable()) return false;
    auto got = io_.read(buffer.data(), buffer.size());
    if (got.kind == Kind::wantRead && mayWait) {
      if (!waitReadable()) return false;
      got = io_.read(buffer.data(), buffer.size());
    }
    if (got.kind != Kind::data || reads >= 4) {
      if (got.kind == Kind::data) in_.append(buffer.data(), got.bytes);
      return false; // nothing yet, an end or an error: the loop's read sees it
    }
    in_.append(buffer.data(), got.bytes);
  }
}

void Connection::handBack(std::shared_ptr<Connection>& keeper, HandBack::Kind kind, std::string bytes, bool close,
                          Job job, AccessRecord record) {
  HandBack back{kind, std::move(bytes), close, std::move(job), std::move(record)};
  Loop& loop = loop_;
  // the reference goes with it: the loop releases it
  asio::post(loop.io, [self = std::move(keeper), back = std::move(back)]() mutable { self->resume(std::move(back)); });
}

void Connection::resume(HandBack back) {
  workerOwned_ = false;
  claim_.reset();
  queuedJob_.reset();
  shared_.roomMade(loop_); // this one may be idle now, or gone
  if (state_ == State::closed) {
    asio::error_code ec;
    socket_.close(ec);
    releaseHeld();
    return;
  }
  // shutting down: what was answered is the last on this connection
  if (shared_.stopping.load(std::memory_order_relaxed)) {
    if (back.kind == HandBack::Kind::idle) {
      abort();
      return;
    }
    closeAfterWrite_ = true;
  }
  switch (back.kind) {
  case HandBack::Kind::write:
    state_ = State::responding;
    if (back.close) closeAfterWrite_ = true;
    unlogged_.push_back(std::move(back.record));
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
    // what a large read left is not kept for an idle connection
    if (in_.capacity() > smallReadBuffer) {
      std::string().swap(in_);
    } else {
      in_.clear();
    }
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
    takeHeaderSecret(request, params);
  } catch (const BadRequest& e) {
    replyError(request, target, "/host/messages", 400, e.what(), false, cors);
    return;
  }
  const auto admission = shared_.calls.admit(params);
  if (admission != Admission::admitted) {
    ReplyHead head = jsonHead(200);
    head.fields.insert(head.fields.end(), cors.begin(), cors.end());
    reply(request, target, "/host/messages", head, refusalBody(admission), keepAlive);
    return;
  }
  if (shared_.streams.fetch_add(1) >= shared_.settings.maxStreams) {
    shared_.streams.fetch_sub(1);
    replyError(request, target, "/host/messages", 503, "too many event streams", false, cors);
    return;
  }
  // the standard reconnection of a reader: resume after the last record it got
  stream_ = shared_.events.openStream(request.field("Last-Event-ID"));
  if (!stream_) {
    shared_.streams.fetch_sub(1);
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
    // the next take follows the write; a stream closed meanwhile ends now
    if (stream_->closed()) abort();
    return;
  }
  std::string text;
  const auto status = stream_->take(text);
  if (status == events::EventStream::Status::closed) {
    streamEnding_ = true;
    queueWrite(streamChunked_ ? "0\r\n\r\n" : "");
    return;
  }
  if (status != events::EventStream::Status::records) return;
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
  outSent_ = 0;
  writeMore();
}

void Connection::writeMore() {
  using Kind = SocketStream::Result::Kind;
  auto self = shared_from_this();
  while (outSent_ < out_.size()) {
    const auto put = io_.write(out_.data() + outSent_, out_.size() - outSent_);
    if (put.kind == Kind::data) {
      outSent_ += put.bytes;
      continue;
    }
    if (put.kind == Kind::wantWrite || put.kind == Kind::wantRead) {
      socket_.async_wait(put.kind == Kind::wantWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                         [self](const asio::error_code& ec) {
                           if (ec) {
                             self->onWrite(ec);
                           } else if (self->state_ != State::closed) {
                             self->writeMore();
                           } else {
                             self->writing_ = false;
                           }
                         });
      return;
    }
    asio::post(loop_.io, [self] { self->onWrite(asio::error::connection_reset); });
    return;
  }
  // done: completed later, as an asynchronous write would be, so that a
  // stream of writes does not nest
  asio::post(loop_.io, [self] { self->onWrite({}); });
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
  logReplies(true);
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
  if (!parser_.started()) deadline_ = Clock::now() + shared_.settings.keepAlive;
  enterWaiting();
  parseInput(); // what a pipelining client sent meanwhile, then the next read
}

void Connection::linger() {
  state_ = State::lingering;
  leaveWaiting();
  deadline_ = Clock::now() + lingerLimit;
  io_.closeNotify();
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
      timedOutLog.write("request from " + addresses().first.toString() + " timed out");
      requestStart_ = now;
      in_.clear();
      inStart_ = 0;
      replyError(request, target, "other", 408, "request timed out", false);
    }
    return;
  case State::handling:
    // A request that no worker took in time gets the host's own refusal:
    // its caller hears within the answer limit, the wait included.
    if (claim_ && now - requestStart_ >= shared_.settings.answerLimit - shared_.settings.callLimit) {
      if (refuseQueued("server busy: no worker free within the time limit")) {
        busyLog.write("refused a request from " + addresses().first.toString() +
                      " with 503: no worker free within the time limit");
      }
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

} // namespace kavix_host
