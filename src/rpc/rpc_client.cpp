#include "rpc/rpc_client.h"

#include <cstdio>
#include <limits>

namespace sms_rpc {
namespace {

asio::ip::address parse_numeric_address(const std::string& host) {
  asio::error_code ec;
  auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) return v6;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return v4;
  // Names are not looked up: only numeric addresses are accepted.
  throw asio::system_error(asio::error::invalid_argument);
}

} // namespace

rpc_client::rpc_client()
    : socket_(std::make_shared<asio::ip::tcp::socket>(io_context_)),
      work_guard_(asio::make_work_guard(io_context_)), heartbeat_timer_(io_context_), reconnect_timer_(io_context_) {
  io_thread_ = std::thread([this] { run_io(); });
}

// I/O thread: an exception that escapes a completion handler must neither end
// the thread (the destructor would then wait for nothing) nor stop the link.
void rpc_client::run_io() {
  for (;;) {
    try {
      io_context_.run();
      return;
    } catch (...) {
      // A handler failed part-way (memory exhaustion): whatever it left half
      // done, a fresh connection starts from a clean state.
      asio::post(io_context_, [this] { recover_after_exception(); });
    }
  }
}

rpc_client::~rpc_client() noexcept(false) {
  if (std::this_thread::get_id() == io_thread_.get_id()) {
    // Joining our own thread can never finish.
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_context_, [this, done] {
    close_link();
    stopping_ = true;
    heartbeat_timer_.cancel();
    reconnect_timer_.cancel();
    // Aborts a connection attempt in flight instead of waiting for the
    // system's connect time-out.
    asio::error_code ignored;
    socket_->close(ignored);
    done->set_value();
  });
  finished.wait();
  work_guard_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  // Calls queued while the link was down were never answered.
  fail_calls(pending_calls_);
}

void rpc_client::set_auto_reconnect(bool enable) {
  auto_reconnect_ = enable;
  reconnect_budget_ = std::numeric_limits<std::int32_t>::max();
}

void rpc_client::start_heartbeat(std::uint64_t seconds) {
  asio::post(io_context_, [this, seconds] {
    if (stopping_) return;
    arm_heartbeat(seconds, ++heartbeat_generation_);
  });
}

// I/O thread. A later start_heartbeat supersedes this chain.
void rpc_client::arm_heartbeat(std::uint64_t seconds, std::uint64_t generation) {
  heartbeat_timer_.expires_after(std::chrono::seconds(seconds));
  heartbeat_timer_.async_wait([this, seconds, generation](const asio::error_code& ec) {
    if (stopping_ || generation != heartbeat_generation_) return;
    if (!ec && connected_) enqueue_frame(0, frame_kind::call, owned_body{}, 0);
    arm_heartbeat(seconds, generation);
  });
}

bool rpc_client::connect(const std::string& host, std::uint16_t port, unsigned timeout_seconds) {
  std::string target_host;
  std::uint16_t target_port;
  {
    std::lock_guard<std::mutex> lock(target_mutex_);
    if (port_ == 0) {
      host_ = host;
      port_ = port;
    }
    target_host = host_;
    target_port = port_;
  }
  const asio::ip::tcp::endpoint target(parse_numeric_address(target_host), target_port);
  if (connected_) return true;
  asio::post(io_context_, [this, target] {
    endpoint_ = target; // the same target every time: it is fixed by the first call
    // One attempt at a time: a reconnection already under way serves this call too.
    if (stopping_ || connected_ || connecting_) return;
    start_attempt();
  });
  std::unique_lock<std::mutex> lock(connect_mutex_);
  connect_cond_.wait_for(lock, std::chrono::seconds(timeout_seconds), [this] { return connected_.load(); });
  return connected_;
}

void rpc_client::close() {
  if (std::this_thread::get_id() == io_thread_.get_id()) {
    close_link();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_context_, [this, done] {
    close_link();
    done->set_value();
  });
  // The I/O thread only runs short completions (and subscription callbacks,
  // which must return promptly), so this wait is short; bound it all the same.
  finished.wait_for(std::chrono::seconds(10));
}

// I/O thread, last resort after an exception escaped a handler.
void rpc_client::recover_after_exception() {
  if (stopping_) return;
  if (connected_) {
    close_link();
    on_link_error(asio::error::no_memory);
  } else if (!connecting_ && auto_reconnect_) {
    reconnect();
  }
}

// I/O thread: a fresh socket for the target's address family, then one attempt.
void rpc_client::start_attempt() {
  connecting_ = true;
  last_attempt_ = std::chrono::steady_clock::now();
  const std::uint64_t attempt = ++attempt_;
  asio::error_code ec;
  socket_->close(ec);
  socket_ = std::make_shared<asio::ip::tcp::socket>(io_context_);
  socket_->open(endpoint_.protocol(), ec);
  if (ec) {
    // Report the failed open as a failed attempt, so the retry schedule goes on.
    asio::post(io_context_, [this, ec, attempt] { on_connected(ec, attempt); });
    return;
  }
  socket_->async_connect(endpoint_,
                         [this, attempt, sock = socket_](const asio::error_code& e) { on_connected(e, attempt); });
}

// I/O thread: schedule the next attempt, at least reconnect_pause_ after the last.
void rpc_client::reconnect() {
  if (stopping_ || connecting_ || connected_) return;
  connecting_ = true;
  const auto next = last_attempt_ + reconnect_pause_;
  if (next <= std::chrono::steady_clock::now()) {
    start_attempt();
    return;
  }
  reconnect_timer_.expires_at(next);
  reconnect_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping_) {
      connecting_ = false;
      return;
    }
    start_attempt();
  });
}

// I/O thread.
void rpc_client::on_connected(const asio::error_code& ec, std::uint64_t attempt) {
  if (attempt != attempt_) return; // superseded attempt
  connecting_ = false;
  if (stopping_ || connected_) return;
  if (ec) {
    note_failed_attempt(ec.message());
    if (reconnect_budget_ <= 0) return;
    --reconnect_budget_;
    reconnect();
    return;
  }
  asio::error_code ignored;
  // Frames are small and each caller waits for its answer: do not hold them back.
  socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    connected_ = true;
  }
  const std::uint64_t link = ++link_;
  read_next_header(link);
  // Subscriptions go ahead of calls queued while the link was down; walk the
  // set backwards so they keep its order at the front of the queue.
  for (auto it = subscription_keys_.rbegin(); it != subscription_keys_.rend(); ++it)
    send_subscribe(it->first, it->second, true);
  bool start_writing = false;
  {
    // A write_front already posted, or a stale write still completing, goes on
    // with the queue by itself.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (!write_scheduled_ && !write_queue_.empty()) start_writing = write_scheduled_ = true;
  }
  if (start_writing) write_front();
  connect_cond_.notify_all();
  report_link(true, std::string());
}

// I/O thread.
void rpc_client::on_link_error(const asio::error_code& ec) {
  report_link(false, ec.message());
  if (auto_reconnect_) reconnect();
}

rpc_client::link_status rpc_client::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return link_status_;
}

void rpc_client::set_link_observer(std::function<void(bool up, const std::string& reason)> observer) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  link_observer_.swap(observer);
}

void rpc_client::report_link(bool up, const std::string& reason) {
  std::function<void(bool, const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (reported_any_ && link_status_.up == up) return;
    reported_any_ = true;
    if (up && ever_up_) ++link_status_.reconnections;
    if (up) ever_up_ = true;
    link_status_.up = up;
    link_status_.since = std::chrono::system_clock::now();
    if (!up) link_status_.last_error = reason;
    observer = link_observer_;
  }
  if (observer) observer(up, reason);
}

void rpc_client::note_failed_attempt(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    link_status_.last_error = reason;
    if (reported_any_) return;
  }
  report_link(false, reason); // the first failure of a client that never had a link
}

// I/O thread.
void rpc_client::close_link() {
  if (!connected_) return;
  connected_ = false;
  ++link_; // completions of the old link are ignored from now on
  asio::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  std::deque<queued_frame> dropped;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    dropped.swap(write_queue_);
  }
  call_table abandoned;
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    abandoned.swap(pending_calls_);
  }
  fail_calls(abandoned); // outside the lock: their callers see "broken promise"
}

void rpc_client::fail_calls(call_table& calls) {
  for (auto& entry : calls) entry.second->set_value(req_result::link_closed());
  calls.clear();
}

// Any thread.
void rpc_client::enqueue_frame(std::uint64_t request_id, frame_kind kind, owned_body body,
                               std::uint32_t function_id) {
  bool kick = false;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    write_queue_.push_back(queued_frame{request_id, static_cast<std::uint8_t>(kind), std::move(body), function_id});
    if (!write_scheduled_) kick = write_scheduled_ = true;
  }
  // Every socket operation runs on the I/O thread.
  if (kick) asio::post(io_context_, [this] { write_front(); });
}

// Any thread: a frame whose caller gave up is not kept while the link is down.
void rpc_client::drop_queued_call(std::uint64_t id) {
  queued_frame gone;
  std::lock_guard<std::mutex> lock(write_mutex_);
  for (auto it = write_queue_.begin(); it != write_queue_.end(); ++it) {
    if (it->request_id == id && it->kind == std::uint8_t(frame_kind::call)) {
      gone = std::move(*it);
      write_queue_.erase(it);
      return;
    }
  }
}

void rpc_client::forget_call(std::uint64_t id) {
  promise_ptr gone;
  std::lock_guard<std::mutex> lock(calls_mutex_);
  auto it = pending_calls_.find(id);
  if (it == pending_calls_.end()) return;
  gone = std::move(it->second);
  pending_calls_.erase(it);
}

std::size_t rpc_client::pending_call_count() {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  return pending_calls_.size();
}

bool rpc_client::call_pending(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(calls_mutex_);
  return pending_calls_.count(id) != 0;
}

// I/O thread, with write_scheduled_ set: start the next write, or clear the
// flag when there is nothing to write or the link is down (frames then wait
// for the next connection).
void rpc_client::write_front() {
  if (in_flight_) return; // its completion continues the queue
  for (;;) {
    queued_frame next;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      if (!connected_ || write_queue_.empty()) {
        write_scheduled_ = false;
        return;
      }
      next = std::move(write_queue_.front());
      write_queue_.pop_front();
    }
    // A caller that has given up is not sent late (the two locks are never held together).
    if (next.kind == std::uint8_t(frame_kind::call) && next.request_id != 0 && !call_pending(next.request_id))
      continue;
    in_flight_ = std::move(next);
    break;
  }
  frame_header h;
  h.kind = in_flight_->kind;
  h.body_length = static_cast<std::uint32_t>(in_flight_->body.size);
  h.request_id = in_flight_->request_id;
  h.function_id = in_flight_->function_id;
  encode_header(h, write_header_);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(write_header_, frame_header_size),
                                                  asio::buffer(in_flight_->body.data.get(), in_flight_->body.size)};
  const std::uint64_t link = link_;
  try {
    asio::async_write(*socket_, buffers, [this, link, sock = socket_](const asio::error_code& ec, std::size_t) {
      on_write(ec, link);
    });
  } catch (const std::exception&) {
    // The write never started: nothing refers to the frame any more.
    in_flight_.reset();
    close_link();
    on_link_error(asio::error::no_memory);
    write_front();
  }
}

// I/O thread.
void rpc_client::on_write(const asio::error_code& ec, std::uint64_t link) {
  in_flight_.reset(); // the body lives until here, also when close() emptied the queue
  if (ec && link == link_) {
    close_link();
    on_link_error(ec);
  }
  write_front();
}

// I/O thread.
void rpc_client::read_next_header(std::uint64_t link) {
  asio::async_read(*socket_, asio::buffer(read_header_, frame_header_size),
                   [this, link, sock = socket_](const asio::error_code& ec, std::size_t) { on_header(ec, link); });
}

// I/O thread.
void rpc_client::on_header(const asio::error_code& ec, std::uint64_t link) {
  if (link != link_) return; // the link was closed under this read
  if (ec) {
    const std::string text = ec.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    close_link();
    on_link_error(ec);
    return;
  }
  const frame_header h = decode_header(read_header_);
  if (!body_length_acceptable(h.body_length)) {
    close_link();
    on_link_error(asio::error::message_size);
    return;
  }
  try {
    if (body_buffer_.size() < h.body_length) body_buffer_.resize(h.body_length);
  } catch (const std::bad_alloc&) {
    close_link();
    on_link_error(asio::error::no_memory);
    return;
  }
  const std::uint64_t id = h.request_id;
  const std::uint8_t kind = h.kind;
  const std::uint32_t len = h.body_length;
  asio::async_read(*socket_, asio::buffer(body_buffer_.data(), len),
                   [this, link, id, kind, len, sock = socket_](const asio::error_code& e, std::size_t) {
                     on_body(e, link, id, kind, len);
                   });
}

// I/O thread.
void rpc_client::on_body(const asio::error_code& ec, std::uint64_t link, std::uint64_t id, std::uint8_t kind,
                         std::uint32_t len) {
  if (link != link_) {
    complete_call(id, asio::error::connection_aborted, {});
    return;
  }
  if (ec) {
    complete_call(id, ec, {});
    close_link();
    on_link_error(ec);
    return;
  }
  const std::string_view body(body_buffer_.data(), len);
  if (kind == std::uint8_t(frame_kind::call)) {
    complete_call(id, {}, body);
  } else if (kind == std::uint8_t(frame_kind::publish)) {
    if (!deliver_published(body)) {
      // Close first, so the new connection starts a clean read loop and
      // repeats the subscriptions.
      close_link();
      on_link_error(asio::error::invalid_argument);
      return;
    }
    if (link != link_) return; // the callback closed the link
  } else {
    close_link();
    on_link_error(asio::error::invalid_argument);
    return;
  }
  read_next_header(link);
}

// I/O thread.
void rpc_client::complete_call(std::uint64_t id, const asio::error_code& ec, std::string_view body) {
  promise_ptr promise;
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    auto it = pending_calls_.find(id);
    if (it == pending_calls_.end()) return; // answered, timed out, closed, or never issued
    promise = std::move(it->second);
    pending_calls_.erase(it);
  }
  // Decoding is left to the caller's thread; only the bytes are copied here.
  req_result result;
  try {
    if (!ec) result = req_result(std::string(body));
  } catch (const std::bad_alloc&) {
    // without memory for the copy the call fails like a failed body read
  }
  promise->set_value(std::move(result));
}

// I/O thread. False when the body does not decode or the callback throws.
bool rpc_client::deliver_published(std::string_view body) {
  try {
    published_message m = decode_published(body);
    auto it = subscriptions_.find(std::string(m.key));
    if (it == subscriptions_.end()) return true;
    it->second(m.payload);
    return true;
  } catch (...) {
    return false;
  }
}

void rpc_client::subscribe(std::string key, subscribe_callback callback) {
  // The tables belong to the I/O thread; a subscription made while the link is
  // down is sent by the next connection, so it is never written twice.
  asio::post(io_context_, [this, key = std::move(key), callback = std::move(callback)]() mutable {
    if (subscriptions_.count(key)) return;
    subscriptions_.emplace(key, std::move(callback));
    subscription_keys_.emplace(key, std::string());
    if (connected_) send_subscribe(key, std::string(), false);
  });
}

// I/O thread.
void rpc_client::send_subscribe(const std::string& key, const std::string& token, bool at_front) {
  owned_body body = pack_subscription(key, token);
  if (!at_front) {
    enqueue_frame(0, frame_kind::publish, std::move(body), function_id(key));
    return;
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  write_queue_.push_front(queued_frame{0, std::uint8_t(frame_kind::publish), std::move(body), function_id(key)});
}

} // namespace sms_rpc
