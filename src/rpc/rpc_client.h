#pragma once
// sms_rpc::rpc_client: one multiplexed TCP link to the media service.
//
// Actors of a client (which thread runs what):
//  - caller threads: connect, call, call_async, subscribe, close, status, the
//    destructor. A caller queues its frame and, when no write is under way,
//    writes everything queued itself (a non-blocking send); what the socket
//    does not take at once is left to the I/O thread. A caller of call()
//    that waits while nobody reads the link reads it itself and completes
//    every answer it finds (leader and followers); anything else it reads
//    (a published message, an error, the end) it leaves to the I/O thread.
//    Callers never open, connect or replace the socket, and never touch a timer.
//  - the I/O thread: connection attempts, reads while no caller reads,
//    writes the socket could not take at once, the heartbeat and
//    reconnection timers, published messages, link errors and the link observer.
//    It watches an established link only while nobody else reads it
//    (link_watch.h), so a caller's own answer does not wake it.
//
// The parts, one file each: connection.cpp (connect, reconnect, heartbeat,
// close, link state), transport.cpp (the write queue and the I/O thread's
// reads over frame_reader), reading_callers.cpp (a waiting caller's reads),
// call_table.h (pending calls and their wake-up), subscriptions.cpp
// (subscribe and published messages).
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/call_table.h"
#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/frame.h"
#include "rpc/frame_queue.h"
#include "rpc/frame_reader.h"
#include "rpc/function_ids.h"
#include "rpc/read_side.h"
#include "rpc/req_result.h"

namespace sms_rpc {

struct call_future {
  std::uint64_t id = 0;
  std::future<req_result> future;
};

// The client's durations; the defaults are the ones the system runs with.
// Tests shorten them to run the slow paths in milliseconds.
struct rpc_client_options {
  std::chrono::milliseconds call_limit{5000};      // call() gives up: "timeout or deferred"
  std::chrono::milliseconds reconnect_pause{1000}; // between the starts of two connection attempts
  std::chrono::milliseconds close_wait{10000};     // close() from a caller waits this long for the I/O thread
  // What may wait to be written (queued, or not yet taken by the socket from
  // the write under way): a call beyond either fails alone with
  // queue_full_error "request queue full". The buffer of the write under way
  // is kept until all of it is sent, so memory can reach twice the byte bound.
  std::size_t max_queued_bytes = std::size_t(32) << 20;
  std::size_t max_queued_frames = 16384;
  // Subscribed keys: a subscribe() beyond either fails with queue_full_error
  // "subscription table full".
  std::size_t max_subscriptions = 1024;
  std::size_t max_subscription_bytes = std::size_t(1) << 20;
};

// The link as an operator sees it.
struct link_status {
  bool up = false;
  std::chrono::system_clock::time_point since; // the last change, or the client's creation
  std::string last_error;                      // of the last failed attempt or lost link; kept while up
  std::uint64_t reconnections = 0;             // links established after the first
};

class rpc_client {
public:
  using subscribe_callback = std::function<void(std::string_view)>;
  using link_observer = std::function<void(bool up, const std::string& reason)>;

  static constexpr std::chrono::milliseconds call_timeout{5000};

  rpc_client();
  explicit rpc_client(rpc_client_options options);
  // Closes the link and joins the I/O thread. Must not run on the I/O thread
  // (it throws std::system_error, resource deadlock, rather than hang there).
  ~rpc_client() noexcept(false);

  rpc_client(const rpc_client&) = delete;
  rpc_client& operator=(const rpc_client&) = delete;

  void set_auto_reconnect(bool enable);
  void start_heartbeat(std::uint64_t seconds);

  // The first call that sets a port fixes the target for the client's life.
  // Throws asio::system_error (invalid_argument) unless host is a numeric
  // IPv6 or IPv4 address. Returns whether the link is up when it returns.
  bool connect(const std::string& host, std::uint16_t port, unsigned timeout_seconds);

  // Takes the link down: queued frames are dropped and pending calls fail
  // with "broken promise". Runs on the I/O thread; from another thread it
  // hands the work over and waits for it (at most options.close_wait).
  void close();

  bool is_connected() const { return state_.load() == link_state::up; }

  // Any thread; never waits for the link or the I/O thread.
  link_status status() const;
  // Called on the I/O thread once per change of the link: up when a link is
  // established; down (reason: the error text, e.g. "Connection refused")
  // when an established link is lost or the first attempt fails, not again
  // for each failed retry. Not called from the destructor. Like a
  // subscription callback it must return promptly and must not wait for a
  // call of this client.
  void set_link_observer(link_observer observer);

  // Calls registered and not yet answered, failed or given up.
  std::size_t pending_call_count() const { return calls_.size(); }

  template <class... Args> call_future call_async(const std::string& name, const Args&... args);

  // Blocks for at most options.call_limit. Throws std::out_of_range "timeout
  // or deferred", broken_promise_error, std::logic_error (the service's error
  // text) or std::invalid_argument "unpack failed: Args not match!".
  template <class T, class... Args> T call(const std::string& name, const Args&... args);

  // One callback per key; a second subscribe of a key is ignored. The
  // callback runs on the I/O thread and must not wait for a call of this client.
  // Throws queue_full_error when the key does not fit in the subscription table.
  void subscribe(std::string key, subscribe_callback callback);

private:
  // The link: idle (down, no attempt under way), connecting (an attempt or
  // the pause before it), up, or stopping (the destructor's task has run;
  // nothing starts again). Written on the I/O thread only; callers read it.
  enum class link_state : std::uint8_t { idle, connecting, up, stopping };
  using socket_ptr = std::shared_ptr<asio::ip::tcp::socket>;
  using pack_fn = void (*)(const void* args, vector_sink& sink);

  template <class... Args> static void pack_tuple(const void* args, vector_sink& sink) {
    const auto& t = *static_cast<const std::tuple<const Args&...>*>(args);
    std::apply([&sink](const Args&... a) { pack_args_to(sink, a...); }, t);
  }

  // Caller threads (and the I/O thread for heartbeats and subscriptions).
  void enqueue_call(std::uint64_t id, const std::string& name, pack_fn pack, const void* args);
  void enqueue_frame(frame_kind kind, std::uint64_t request_id, std::uint32_t function_id, pack_fn pack,
                     const void* args);
  // Under write_mutex_: what the queue may still take (unsent bytes of a
  // write under way count too).
  frame_queue::room write_room() const;
  // Starts a write of everything queued unless one is under way or the link
  // is down. Takes write_mutex_ itself; `lock` is released on return.
  void start_write(std::unique_lock<std::mutex>& lock);
  // The writer (whoever set write_busy_): sends out_ from `done` on.
  void write_out(const socket_ptr& sock, std::uint64_t link, std::size_t done);
  // Caller threads: a frame whose caller gave up is not kept while the link is down.
  void drop_queued_call(std::uint64_t id);
  // I/O thread, write_mutex_ held, at link-up: frames of calls close() failed go.
  void drop_failed_calls();

  // I/O thread: transport.cpp.
  void write_rest(const socket_ptr& sock, std::uint64_t link, std::size_t done);
  void on_write_failed(std::uint64_t link, const asio::error_code& ec);
  // The link's watch reported (or was closed): reads taken up, a waiting write resumed.
  void await_ready(const std::shared_ptr<read_side>& side);
  void on_ready(const std::shared_ptr<read_side>& side, const asio::error_code& ec);
  // Holding the read side: everything buffered and readable now, then it is
  // handed on. `carried` is an error a caller met and left to this thread.
  void io_read(const std::shared_ptr<read_side>& side, asio::error_code carried);
  void on_read_failed(read_side& side, const asio::error_code& ec);
  void complete_answers(read_side& side);
  call_slot* pick_follower(read_side& side, bool& wake);
  // Under read_mutex_, by whoever gives the reading up: a sleeping caller
  // takes it, else nobody holds it and the I/O thread's watch is armed.
  // False: the watch could not be armed, so the giver must hand it to the I/O thread.
  bool give_up_reading(read_side& side, call_slot*& next, bool& wake);

  // Caller threads: reading_callers.cpp. False: the call's time is up.
  bool wait_answer(const call_ticket& t, std::chrono::milliseconds limit);
  // Reads as the holder of the read side until `mine` is answered or the
  // deadline passes, then hands the side on.
  void lead_reads(const std::shared_ptr<read_side>& side, call_slot& mine,
                  std::chrono::steady_clock::time_point deadline);
  // Any thread, holding the read side: to a sleeping caller, else to the
  // I/O thread. `to_io`: the I/O thread must take it (a frame or error that is its own).
  void hand_on(const std::shared_ptr<read_side>& side, bool to_io, asio::error_code carried = {});

  // I/O thread: connection.cpp.
  void start_attempt();
  void on_connected(const asio::error_code& ec, std::uint64_t attempt);
  void reconnect();
  void on_link_error(const asio::error_code& ec);
  void close_link(const std::string& reason, link_state after = link_state::idle);
  void recover_after_exception();
  void arm_heartbeat(std::uint64_t seconds, std::uint64_t generation);
  void run_io();
  void report_link(bool up, const std::string& reason);
  void report_failed_attempt(const std::string& reason);

  // I/O thread: subscriptions.cpp.
  bool deliver_published(std::string_view body);
  void queue_subscription(frame_queue& into, const std::string& key, const std::string& token);

  const rpc_client_options options_;

  // Destruction order matters: the I/O thread is joined in the destructor
  // body, before any member below goes; the context goes last.
  asio::io_context io_context_{1}; // run by one thread only
  // Holds the sockets of established links, and is never run: a socket on
  // io_context_ would wake the I/O thread at every arrival, also while a
  // caller reads; the I/O thread watches a link through its read_side's
  // link_watch instead, only while nobody else reads it.
  asio::io_context quiet_context_{1};
  // Each connection gets a socket object of its own: a composed read or write
  // of an old connection holds on to its socket and fails on it, instead of
  // going on with its remaining steps on the next connection.
  socket_ptr socket_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
  std::thread io_thread_;

  // Target, fixed by the first connect.
  std::mutex target_mutex_; // guards host_ and port_
  std::string host_;
  std::uint16_t port_ = 0;

  std::atomic<std::int32_t> reconnect_budget_{-1};
  std::atomic<bool> auto_reconnect_{false};

  std::atomic<link_state> state_{link_state::idle};
  std::mutex connect_mutex_; // guards the wait of connect(); state_ turns up under it
  std::condition_variable connect_cond_;

  // I/O thread only.
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer reconnect_timer_;
  // A write the socket had no room for, resumed when the link's watch reports room.
  struct waiting_write {
    socket_ptr sock;
    std::uint64_t link = 0;
    std::size_t done = 0;
  };
  std::optional<waiting_write> write_wait_;
  std::uint64_t attempt_ = 0;         // tags connection attempts
  std::uint64_t link_generation_ = 0; // tags completions of the current link
  std::uint64_t heartbeat_generation_ = 0;
  std::uint64_t links_established_ = 0;
  std::chrono::steady_clock::time_point last_attempt_{};
  asio::ip::tcp::endpoint endpoint_;
  std::unordered_map<std::string, subscribe_callback> subscriptions_;
  std::set<std::pair<std::string, std::string>> subscription_keys_;
  // What subscribe() has taken of the table's room, callers included (a
  // request still on its way to the I/O thread counts).
  std::mutex subscribe_mutex_; // guards subscribed_*
  std::size_t subscribed_count_ = 0;
  std::size_t subscribed_bytes_ = 0;

  // The write side. write_busy_ hands the socket's output to one writer at a
  // time (a caller or the I/O thread); out_ belongs to that writer.
  std::mutex write_mutex_; // guards queue_, ids_, write_socket_, write_link_, write_busy_
  frame_queue queue_;
  function_id_cache ids_;
  socket_ptr write_socket_; // the socket of the link that is up; empty while down
  std::uint64_t write_link_ = 0;
  bool write_busy_ = false;
  std::vector<char> out_;
  // How much of out_ the socket has taken: stored by the writer after each
  // send, read under write_mutex_ for the queue's bound (out_'s size is only
  // changed under the mutex, and this is reset when out_ is refilled).
  std::atomic<std::size_t> out_sent_{0};

  call_table calls_;

  std::mutex read_mutex_;           // guards read_ and the holder fields of every read_side
  std::shared_ptr<read_side> read_; // the link's that is up; empty while down

  mutable std::mutex status_mutex_; // guards status_, observer_, reported_
  link_status status_;
  link_observer observer_;
  enum class reported { nothing, up, down } reported_ = reported::nothing;
};

template <class... Args> call_future rpc_client::call_async(const std::string& name, const Args&... args) {
  std::promise<req_result> promise;
  call_future out;
  out.future = promise.get_future();
  out.id = calls_.open_promise(std::move(promise));
  const std::tuple<const Args&...> packed(args...);
  try {
    enqueue_call(out.id, name, &pack_tuple<Args...>, &packed);
  } catch (...) {
    calls_.forget(out.id);
    throw;
  }
  return out;
}

template <class T, class... Args> T rpc_client::call(const std::string& name, const Args&... args) {
  const call_ticket t = calls_.open_slot();
  const std::tuple<const Args&...> packed(args...);
  try {
    enqueue_call(t.id, name, &pack_tuple<Args...>, &packed);
  } catch (...) {
    calls_.abandon(t);
    throw;
  }
  if (!wait_answer(t, options_.call_limit)) {
    // The entry is gone, so a service that never answers cannot grow the
    // table, and a late answer finds nothing; the frame goes too if it still waits.
    drop_queued_call(t.id);
    throw timeout_error();
  }
  struct give_back {
    call_table& table;
    const call_ticket& ticket;
    ~give_back() { table.release(ticket); }
  } slot_guard{calls_, t};
  if (t.slot->result == call_slot::outcome::closed) throw broken_promise_error();
  // Decoded in place, on the caller's thread.
  return decode_answer<T>(t.slot->body);
}

} // namespace sms_rpc
