// The link: connecting, reconnecting, the heartbeat, closing, and the state
// reported to the link observer.
#include "rpc/rpc_client.h"

#include <unistd.h>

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
  throw bad_address_error();
}

} // namespace

void rpc_client::set_auto_reconnect(bool enable) {
  auto_reconnect_ = enable;
  reconnect_budget_ = std::numeric_limits<std::int32_t>::max();
}

void rpc_client::start_heartbeat(std::uint64_t seconds) {
  asio::post(io_context_, [this, seconds] {
    if (state_ == link_state::stopping) return;
    arm_heartbeat(seconds, ++heartbeat_generation_);
  });
}

// I/O thread. A later start_heartbeat supersedes this chain.
void rpc_client::arm_heartbeat(std::uint64_t seconds, std::uint64_t generation) {
  heartbeat_timer_.expires_after(std::chrono::seconds(seconds));
  heartbeat_timer_.async_wait([this, seconds, generation](const asio::error_code& ec) {
    if (state_ == link_state::stopping || generation != heartbeat_generation_) return;
    if (!ec && is_connected()) {
      try {
        enqueue_frame(frame_kind::call, 0, 0, nullptr, nullptr);
      } catch (const queue_full_error&) {
        // the link is busy writing anyway: this beat is skipped
      }
    }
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
  if (is_connected()) return true;
  asio::post(io_context_, [this, target] {
    endpoint_ = target; // the same target every time: it is fixed by the first call
    // One attempt at a time: a reconnection already under way serves this call too.
    if (state_ != link_state::idle) return;
    start_attempt();
  });
  std::unique_lock<std::mutex> lock(connect_mutex_);
  connect_cond_.wait_for(lock, std::chrono::seconds(timeout_seconds), [this] { return is_connected(); });
  return is_connected();
}

// I/O thread, last resort after an exception escaped a handler.
void rpc_client::recover_after_exception() {
  const link_state now = state_;
  if (now == link_state::stopping) return;
  if (now == link_state::up) {
    close_link(asio::error_code(asio::error::no_memory).message());
    on_link_error(asio::error::no_memory);
  } else if (now == link_state::idle && auto_reconnect_) {
    reconnect();
  }
}

// I/O thread: a fresh socket for the target's address family, then one attempt.
void rpc_client::start_attempt() {
  state_ = link_state::connecting;
  last_attempt_ = std::chrono::steady_clock::now();
  const std::uint64_t attempt = ++attempt_;
  // The old socket is closed when its last holder lets go of it: a caller may
  // still be finishing a send on it, and its descriptor must not be reused
  // under that send.
  socket_ = std::make_shared<asio::ip::tcp::socket>(io_context_);
  asio::error_code ec;
  socket_->open(endpoint_.protocol(), ec);
  if (ec) {
    // Report the failed open as a failed attempt, so the retry schedule goes on.
    asio::post(io_context_, [this, ec, attempt] { on_connected(ec, attempt); });
    return;
  }
  socket_->async_connect(endpoint_,
                         [this, attempt, sock = socket_](const asio::error_code& e) { on_connected(e, attempt); });
}

// I/O thread: schedule the next attempt, at least reconnect_pause after the last.
void rpc_client::reconnect() {
  if (state_ != link_state::idle) return;
  state_ = link_state::connecting;
  const auto next = last_attempt_ + options_.reconnect_pause;
  if (next <= std::chrono::steady_clock::now()) {
    start_attempt();
    return;
  }
  reconnect_timer_.expires_at(next);
  reconnect_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || state_ == link_state::stopping) {
      if (state_ == link_state::connecting) state_ = link_state::idle;
      return;
    }
    start_attempt();
  });
}

// I/O thread.
void rpc_client::on_connected(const asio::error_code& result, std::uint64_t attempt) {
  if (attempt != attempt_) return;              // superseded attempt
  if (state_ != link_state::connecting) return; // stopping
  asio::error_code ec = result;
  std::shared_ptr<read_side> side;
  if (!ec) {
    asio::error_code ignored;
    // Frames are small and each caller waits for its answer: do not hold them back.
    socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
    // The established socket moves to quiet_context_, watched by the link's own watch.
    const int fd = socket_->release(ec);
    if (!ec) {
      try {
        socket_ = std::make_shared<asio::ip::tcp::socket>(quiet_context_, endpoint_.protocol(), fd);
      } catch (const std::exception&) {
        ::close(fd);
        ec = asio::error::no_memory;
      }
    }
    if (!ec) {
      try {
        side = std::make_shared<read_side>(io_context_, socket_, link_generation_ + 1);
      } catch (const std::system_error& e) {
        ec = e.code();
      } catch (const std::exception&) {
        ec = asio::error::no_memory;
      }
    }
  }
  if (ec) {
    state_ = link_state::idle;
    report_failed_attempt(ec.message());
    if (reconnect_budget_ <= 0) return;
    --reconnect_budget_;
    reconnect();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    state_ = link_state::up;
  }
  const std::uint64_t link = ++link_generation_;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    side->held = read_side::holder::io_thread;
    read_ = side;
  }
  await_ready(side);
  // Read once this completion is done: the subscriptions below go out
  // before any frame of the new link is handled.
  asio::post(io_context_, [this, side] { io_read(side, {}); });
  // Subscriptions go ahead of calls queued while the link was down.
  frame_queue subscriptions;
  for (const auto& [key, token] : subscription_keys_) queue_subscription(subscriptions, key, token);
  {
    std::unique_lock<std::mutex> lock(write_mutex_);
    drop_failed_calls();
    queue_.prepend(subscriptions);
    write_socket_ = socket_;
    write_link_ = link;
    start_write(lock);
  }
  connect_cond_.notify_all();
  report_link(true, {});
}

// I/O thread.
void rpc_client::on_link_error(const asio::error_code&) {
  if (auto_reconnect_) reconnect();
}

// I/O thread.
void rpc_client::close_link(const std::string& reason, link_state after) {
  if (state_ != link_state::up) return;
  state_ = after;
  ++link_generation_; // completions of the old link are ignored from now on
  asio::error_code ignored;
  // Shut down, not closed: a caller may be sending on it (see start_attempt).
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  std::shared_ptr<read_side> side;
  {
    // A caller still reading the old link's side finds it shut down and leaves.
    std::lock_guard<std::mutex> lock(read_mutex_);
    side = std::move(read_);
    read_.reset();
  }
  if (side) side->ready.close(ignored); // its wait ends, aborted
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // The bytes of a write under way are in out_, which its writer keeps;
    // a write waiting for room on this link is this thread's, and ends here.
    queue_.clear();
    write_socket_.reset();
    if (write_wait_) {
      write_wait_.reset();
      out_.clear();
      write_busy_ = false;
    }
  }
  // No caller can pick the socket up any more: with no other holder it can go now.
  if (socket_.use_count() == 1) socket_->close(ignored);
  calls_.fail_all(); // their callers see "broken promise"
  report_link(false, reason);
}

// I/O thread.
void rpc_client::report_link(bool up, const std::string& reason) {
  if (state_ == link_state::stopping) return;
  link_observer observer;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (up) {
      if (++links_established_ > 1) ++status_.reconnections;
    } else {
      status_.last_error = reason;
    }
    status_.up = up;
    status_.since = std::chrono::system_clock::now();
    const reported now = up ? reported::up : reported::down;
    if (reported_ == now) return;
    reported_ = now;
    observer = observer_;
  }
  if (!observer) return;
  try {
    observer(up, reason);
  } catch (...) {
    // the observer's failure is not the link's
  }
}

// I/O thread. Only the first failure of a client that never had a link is
// reported; retries of a link already reported down only record the error.
void rpc_client::report_failed_attempt(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.last_error = reason;
    if (reported_ != reported::nothing) return;
  }
  report_link(false, reason);
}

} // namespace sms_rpc
