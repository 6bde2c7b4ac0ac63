#pragma once
// One client connection: its state machine from the first byte of a request
// to the last of its reply, its deadlines, and the hand-over to a worker and
// back. Only the connection touches its socket and its buffers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <Poco/Net/SocketAddress.h>

#include "WorkerPool.h"
#include "config/host_settings.h"
#include "events/event_hub.h"
#include "http/host_routes.h"
#include "http/http_parser.h"
#include "http/plugin_calls.h"
#include "http/socket_stream.h"
#include "http/work_items.h"

namespace kavix_host {

using asio::ip::tcp;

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
  // waiting longest first, in two classes: those that never had a request
  // taken are closed first when the cap is reached, then those that had.
  std::list<Connection*> fresh;
  std::list<Connection*> waiting;
  // New connections that came at the cap while every connection was busy:
  // taken in when one is given back or closed, turned away after a moment.
  struct Pending {
    tcp::socket socket;
    Clock::time_point since;
  };
  std::deque<Pending> pending;
  bool pendingPosted = false;
  std::atomic<std::size_t> open{0}; // all.size() at the last sweep, for the first loop
};

// What every connection shares with the server that made it.
struct ConnectionShared {
  const HttpSettings& settings;
  const HostRoutes& routes;
  PluginCalls& calls;
  kvx::WorkerPool& workers;
  events::EventHub& events;
  const std::atomic<bool>& stopping;
  std::atomic<int>& streams; // open event streams
  // Bytes of request bodies and their parsed parameters held now, against
  // settings.maxHeldBytes.
  std::atomic<std::size_t>& held;
  // The loop's thread, when a connection closed or was given back: a new
  // one waiting at the cap may be taken in.
  std::function<void(Loop&)> roomMade;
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
  // `tls` null: plain HTTP; else the context in force when it was accepted.
  Connection(ConnectionShared& shared, Loop& loop, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

  void start();
  // Closes at once (shutdown, eviction, errors, idle deadline).
  void abort();
  void sweep(Clock::time_point now);
  // Shutdown has begun: a request not taken yet is closed or refused, one
  // being answered is finished, then the connection closes. Loop only; true
  // while a reply is still to be delivered.
  bool drain();
  void pumpStream();

  std::list<std::shared_ptr<Connection>>::iterator allPos;

private:
  enum class State { waitingHead, readingBody, handling, responding, streaming, lingering, closed };

  void read();
  void onReadable(const asio::error_code& ec);
  // Loop: the stream failed under a read; a TLS failure is logged, and a
  // plain HTTP request on the TLS port is told why before the close.
  void onReadFailed();
  void onEof();
  void consume(const char* data, std::size_t n);
  void parseInput();
  void refuseParse();
  void dispatch();
  void act(Decision decision);
  void toWorker(Job job);
  // Loop: takes back a job no worker has started (false once one has) and
  // answers it with the host's 503.
  bool refuseQueued(const char* message);
  // Loop, once a request head is complete: false when its body is refused
  // before it is read (a wrong secret, or no room in the budget).
  bool admitBody();
  void refuseBody(int status, const char* message, const std::string& route, const ReplyHead::FieldList& fields);
  // The owner: gives back what this connection holds of the body budget.
  void releaseHeld();

  // Run by whichever thread owns the connection: the loop, or the worker
  // that holds it between toWorker() and resume().
  Decision takeRequest();
  void compactInput();

  // Worker only. `keeper` is the worker's reference, handed to the loop
  // with the connection.
  void serve(Job job, std::shared_ptr<Connection>& keeper);
  bool sendOnWorker(const std::string& bytes, bool keepAlive, std::shared_ptr<Connection>& keeper, AccessRecord record);
  bool nextOnWorker();
  void handBack(std::shared_ptr<Connection>& keeper, HandBack::Kind kind, std::string bytes = {}, bool close = false,
                Job job = {}, AccessRecord record = {});
  // The owner: the log lines of the replies written so far, or lost.
  void logReplies(bool delivered);
  // Loop: the connection is back from its worker.
  void resume(HandBack back);
  void startStream(const ParsedRequest& request, const Target& target, ReplyHead::FieldList cors, bool keepAlive);

  // Replies built on the loop; `route` is the metric label.
  void reply(const ParsedRequest& request, const Target& target, const std::string& route, const ReplyHead& head,
             const std::string& body, bool keepAlive);
  void replyError(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                  const std::string& message, bool keepAlive, const ReplyHead::FieldList& fields = {});

  void queueWrite(std::string bytes);
  void startWrite();
  void writeMore();
  void onWrite(const asio::error_code& ec);
  void writeIdle();
  void becomeIdle();
  void linger();
  void enterWaiting();
  void leaveWaiting();
  const std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>& addresses();

  ConnectionShared& shared_;
  Loop& loop_;
  tcp::socket socket_;
  SocketStream io_;
  State state_ = State::waitingHead;
  std::string in_; // received, not yet parsed; in_[inStart_..] is unread
  std::size_t inStart_ = 0;
  RequestParser parser_;
  Clock::time_point deadline_ = Clock::time_point::max(); // of the current state
  Clock::time_point requestStart_{};
  bool waiting_ = false;   // a wait for the socket to be readable is armed
  bool inRead_ = false;    // read() is on the stack
  bool readAgain_ = false; // read() was asked for again from inside it
  bool writing_ = false;
  std::string out_;                    // being written; stays alive until the write completes
  std::size_t outSent_ = 0;            // of out_
  std::string nextOut_;                // queued behind it
  std::vector<AccessRecord> unlogged_; // of the replies in out_ and nextOut_
  Clock::time_point writeDeadline_{};
  bool closeAfterWrite_ = false;
  std::uint64_t drainLeft_ = 0;
  bool continueSent_ = false;
  int served_ = 0;
  std::shared_ptr<events::EventStream> stream_;
  bool streamChunked_ = false;
  bool streamEnding_ = false;
  Clock::time_point lastStreamWrite_{};
  bool inWaiting_ = false;
  std::list<Connection*>::iterator waitingPos_;
  bool workerOwned_ = false; // loop only: a worker holds the connection
  std::list<Connection*>* waitingList_ = nullptr;
  // A job posted to the workers: 0 queued, 1 started by a worker, 2 taken
  // back by the loop. The loop keeps the job to answer it when it takes it back.
  std::shared_ptr<std::atomic<int>> claim_;
  std::shared_ptr<Job> queuedJob_;
  std::size_t held_ = 0; // of shared_.held, for the request being read or run
  std::unique_ptr<std::pair<Poco::Net::SocketAddress, Poco::Net::SocketAddress>> addresses_;
};

} // namespace kavix_host
