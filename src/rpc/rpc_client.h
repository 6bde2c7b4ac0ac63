#pragma once
// sms_rpc::rpc_client: one multiplexed TCP link to the media service.
//
// Actors of a client (which thread runs what):
//  - caller threads: connect, call, call_async, subscribe, the destructor. They
//    never touch the socket or a timer; they queue frames and post tasks.
//  - the I/O thread: every socket operation (connect, read loop, writes),
//    the heartbeat and reconnection timers, answers and published messages.
#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "rpc/codec.h"
#include "rpc/frame.h"
#include "rpc/req_result.h"

namespace sms_rpc {

struct call_future {
  std::uint64_t id = 0;
  std::future<req_result> future;
};

class rpc_client {
public:
  using subscribe_callback = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds call_timeout{5000};

  rpc_client();
  // Closes the link and joins the I/O thread. Must not run on the I/O thread.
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
  // hands the work over and waits for it.
  void close();

  bool is_connected() const { return connected_.load(); }

  // Calls registered and not yet answered, failed or given up.
  std::size_t pending_call_count();

  // Stand-in until the client's own link status lands: the last transition of
  // the link and the links made after the first.
  struct link_status {
    bool up = false;
    std::chrono::system_clock::time_point since{};
    std::string last_error;
    std::uint64_t reconnections = 0;
  };
  link_status status() const;
  // Called on the I/O thread once per transition (up, or down with its reason).
  void set_link_observer(std::function<void(bool up, const std::string& reason)> observer);

  template <class... Args> call_future call_async(const std::string& name, const Args&... args);

  // Blocks for at most call_timeout. Throws std::out_of_range "timeout or
  // deferred", broken_promise_error, std::logic_error (the service's error
  // text) or std::invalid_argument "unpack failed: Args not match!".
  template <class T, class... Args> T call(const std::string& name, const Args&... args);

  // One callback per key; a second subscribe of a key is ignored. The
  // callback runs on the I/O thread and must not wait for a call of this client.
  void subscribe(std::string key, subscribe_callback callback);

private:
  struct queued_frame {
    std::uint64_t request_id = 0;
    std::uint8_t kind = 0;
    owned_body body;
    std::uint32_t function_id = 0;
  };

  using promise_ptr = std::shared_ptr<std::promise<req_result>>;
  using call_table = std::unordered_map<std::uint64_t, promise_ptr>;
  static void fail_calls(call_table& calls);

  // any thread
  void enqueue_frame(std::uint64_t request_id, frame_kind kind, owned_body body, std::uint32_t function_id);
  void forget_call(std::uint64_t id);
  bool call_pending(std::uint64_t id);

  // I/O thread
  void write_front();
  void drop_queued_call(std::uint64_t id);
  void recover_after_exception();
  void on_write(const asio::error_code& ec, std::uint64_t link);
  void read_next_header(std::uint64_t link);
  void on_header(const asio::error_code& ec, std::uint64_t link);
  void on_body(const asio::error_code& ec, std::uint64_t link, std::uint64_t id, std::uint8_t kind,
               std::uint32_t len);
  void complete_call(std::uint64_t id, const asio::error_code& ec, std::string_view body);
  bool deliver_published(std::string_view body);
  void close_link();
  void on_link_error(const asio::error_code& ec);
  void reconnect();
  void start_attempt();
  void on_connected(const asio::error_code& ec, std::uint64_t attempt);
  void send_subscribe(const std::string& key, const std::string& token, bool at_front);
  void arm_heartbeat(std::uint64_t seconds, std::uint64_t generation);
  void run_io();
  void report_link(bool up, const std::string& reason);
  void note_failed_attempt(const std::string& reason);

  // Destruction order matters: the I/O thread is joined in the destructor
  // body, before any member below goes; the context goes last.
  asio::io_context io_context_{1}; // run by one thread only
  // Each connection gets a socket object of its own: a composed read or write
  // of an old connection holds on to its socket and fails on it, instead of
  // going on with its remaining steps on the next connection.
  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
  std::thread io_thread_;

  // Target, fixed by the first connect.
  std::mutex target_mutex_; // guards host_ and port_
  std::string host_;
  std::uint16_t port_ = 0;

  std::chrono::milliseconds reconnect_pause_{1000};
  std::atomic<std::int32_t> reconnect_budget_{-1};
  std::atomic<bool> auto_reconnect_{false};

  std::atomic<bool> connected_{false};
  std::mutex connect_mutex_; // guards the wait of connect(); connected_ is set under it
  std::condition_variable connect_cond_;

  // I/O thread only.
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer reconnect_timer_;
  bool stopping_ = false;
  bool connecting_ = false;          // at most one attempt (or its pause) in flight
  std::uint64_t attempt_ = 0;        // tags connection attempts
  std::uint64_t link_ = 0;           // tags completions of the current link
  std::uint64_t heartbeat_generation_ = 0;
  std::chrono::steady_clock::time_point last_attempt_{};
  asio::ip::tcp::endpoint endpoint_;
  std::optional<queued_frame> in_flight_; // the frame being written, apart from the queue
  std::uint8_t write_header_[frame_header_size] = {};
  std::uint8_t read_header_[frame_header_size] = {};
  std::vector<char> body_buffer_ = std::vector<char>(initial_body_capacity);
  std::unordered_map<std::string, subscribe_callback> subscriptions_;
  std::set<std::pair<std::string, std::string>> subscription_keys_;

  std::mutex write_mutex_; // guards write_queue_ and write_scheduled_
  std::deque<queued_frame> write_queue_;
  bool write_scheduled_ = false; // a write_front is posted or a write is outstanding

  mutable std::mutex status_mutex_; // guards link_status_, ever_up_ and link_observer_
  link_status link_status_;
  bool ever_up_ = false;
  bool reported_any_ = false;
  std::function<void(bool, const std::string&)> link_observer_;

  std::mutex calls_mutex_; // guards pending_calls_ and last_call_id_
  std::uint64_t last_call_id_ = 0;
  call_table pending_calls_;
};

template <class... Args> call_future rpc_client::call_async(const std::string& name, const Args&... args) {
  auto promise = std::make_shared<std::promise<req_result>>();
  call_future out;
  out.future = promise->get_future();
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    out.id = ++last_call_id_;
    pending_calls_.emplace(out.id, std::move(promise));
  }
  try {
    enqueue_frame(out.id, frame_kind::call, pack_args(args...), function_id(name));
  } catch (...) {
    forget_call(out.id);
    throw;
  }
  return out;
}

template <class T, class... Args> T rpc_client::call(const std::string& name, const Args&... args) {
  call_future cf = call_async(name, args...);
  if (cf.future.wait_for(call_timeout) != std::future_status::ready) {
    // Drop the entry so a service that never answers cannot grow the table;
    // a late answer then finds nothing and is ignored.
    forget_call(cf.id);
    drop_queued_call(cf.id);
    throw std::out_of_range("timeout or deferred");
  }
  return cf.future.get().as<T>();
}

} // namespace sms_rpc
