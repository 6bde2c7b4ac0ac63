// What tests use to steer the server and to look at what it saw: drops,
// listening on and off, record queries and bounded waits.
#include "rpc_server/rpc_server_impl.h"

namespace sms_rpc {

// The id is resolved on the I/O thread; one that is unknown or already closed is ignored.
void rpc_server::drop(conn_id conn) {
  impl_->run([this, conn] {
    if (auto c = impl_->find(conn)) impl_->close_conn(c);
  });
}

void rpc_server::drop_all() {
  impl_->run([this] { impl_->close_all(); });
}

void rpc_server::stop_listening(bool drop_connections) {
  impl_->run([this, drop_connections] {
    // Both steps run in one task with the acceptor closed first, so no accept handler can add a
    // connection between them.
    impl_->stop_listening();
    if (drop_connections) impl_->close_all();
  });
}

void rpc_server::start_listening() {
  impl_->run([this] {
    // Calling listen() on an open acceptor would fail in open(), and its cleanup would close the
    // working listener. The check makes a repeated start do nothing.
    if (!impl_->acceptor.is_open()) impl_->listen();
  });
}

server_state rpc_server::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  // One lock covers the whole copy, so frames, counters and keys belong to the same moment.
  return state_;
}

std::vector<received_frame> rpc_server::frames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.frames;
}

std::size_t rpc_server::frame_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.frames.size();
}

void rpc_server::clear_frames() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the frames go; the accepted count and the subscribed keys stay. wait_for_frames and
  // wait_for_calls count from zero again.
  state_.frames.clear();
}

std::size_t rpc_server::accepted_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.accepted;
}

std::size_t rpc_server::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Connections without subscriptions count too, as each has an entry with an empty set.
  return state_.keys_by_connection.size();
}

std::vector<conn_id> rpc_server::open_connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<conn_id> ids;
  // The map is ordered by id, so the ids come out in the order of acceptance.
  for (const auto& [id, keys] : state_.keys_by_connection) ids.push_back(id);
  return ids;
}

std::size_t rpc_server::subscriber_count(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.subscribers(key);
}

bool rpc_server::wait_for(const std::function<bool(const server_state&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is checked before the first wait, after each wake-up and once more at the time
  // limit, so a limit of 0 simply tests the present state.
  return cv_.wait_for(lk, limit, [&] { return pred(state_); });
}

bool rpc_server::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  // With recording off, accepted frames are not stored and do not count here.
  return wait_for([n](const server_state& s) { return s.frames.size() >= n; }, limit);
}

bool rpc_server::wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for(
      [n](const server_state& s) { return s.count([](const received_frame& f) { return f.is_call(); }) >= n; }, limit);
}

bool rpc_server::wait_for_open(std::size_t n, std::chrono::milliseconds limit) const {
  // At least n, so a wait for 0 holds at once even with connections open; waiting for them to go
  // needs wait_for with its own predicate.
  return wait_for([n](const server_state& s) { return s.keys_by_connection.size() >= n; }, limit);
}

bool rpc_server::wait_for_accepted(std::size_t n, std::chrono::milliseconds limit) const {
  // This total does not fall when connections close.
  return wait_for([n](const server_state& s) { return s.accepted >= n; }, limit);
}

bool rpc_server::wait_for_subscribers(const std::string& key, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([&](const server_state& s) { return s.subscribers(key) >= n; }, limit);
}

} // namespace sms_rpc
