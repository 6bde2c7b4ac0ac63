// The client's life: construction, the I/O thread, close, destruction, and
// what other threads may read of the link.
#include "rpc/rpc_client.h"

namespace sms_rpc {

rpc_client::rpc_client() : rpc_client(rpc_client_options{}) {}

rpc_client::rpc_client(rpc_client_options options)
    : options_(options), socket_(std::make_shared<asio::ip::tcp::socket>(io_context_)),
      work_guard_(asio::make_work_guard(io_context_)), heartbeat_timer_(io_context_), reconnect_timer_(io_context_) {
  status_.since = std::chrono::system_clock::now();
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

// The destructor throws instead of joining its own thread, which would never
// return: a hang there is silent, an exception at least names the mistake.
rpc_client::~rpc_client() noexcept(false) {
  if (std::this_thread::get_id() == io_thread_.get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_context_, [this, done] {
    // Stopping before anything else: the observer hears nothing of the shutdown.
    close_link("closed", link_state::stopping);
    state_ = link_state::stopping;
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
  calls_.fail_all();
}

void rpc_client::close() {
  if (std::this_thread::get_id() == io_thread_.get_id()) {
    close_link("closed");
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io_context_, [this, done] {
    close_link("closed");
    done->set_value();
  });
  // The I/O thread only runs short completions (and callbacks, which must
  // return promptly), so this wait is short; bound it all the same.
  finished.wait_for(options_.close_wait);
}

link_status rpc_client::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void rpc_client::set_link_observer(link_observer observer) {
  link_observer old; // released after the lock: its captures may be heavy
  std::lock_guard<std::mutex> lock(status_mutex_);
  old = std::move(observer_);
  observer_ = std::move(observer);
}

} // namespace sms_rpc
