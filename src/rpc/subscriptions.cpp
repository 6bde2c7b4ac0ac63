// Subscriptions: the keys repeated on every new link, and published messages
// handed to their callbacks.
#include "rpc/rpc_client.h"

namespace sms_rpc {

void rpc_client::subscribe(std::string key, subscribe_callback callback) {
  // The room is taken here, on the caller's thread, so a key that does not
  // fit fails its caller; a repeated key gives its room back below.
  const std::size_t cost = key.size();
  {
    std::lock_guard<std::mutex> lock(subscribe_mutex_);
    if (subscribed_count_ >= options_.max_subscriptions || cost > options_.max_subscription_bytes - subscribed_bytes_)
      throw queue_full_error(subscriptions_full_text);
    ++subscribed_count_;
    subscribed_bytes_ += cost;
  }
  // The tables belong to the I/O thread; a subscription made while the link is
  // down is sent by the next connection, so it is never written twice.
  asio::post(io_context_, [this, cost, key = std::move(key), callback = std::move(callback)]() mutable {
    if (subscriptions_.count(key)) {
      std::lock_guard<std::mutex> lock(subscribe_mutex_);
      --subscribed_count_;
      subscribed_bytes_ -= cost;
      return;
    }
    subscriptions_.emplace(key, std::move(callback));
    subscription_keys_.emplace(key, std::string());
    if (!is_connected()) return;
    std::unique_lock<std::mutex> lock(write_mutex_);
    queue_.append(frame_kind::publish, 0, ids_.get(key),
                  [&](vector_sink& sink) { pack_subscription_to(sink, key, std::string()); });
    start_write(lock);
  });
}

// I/O thread: one subscription request, appended to `into`.
void rpc_client::queue_subscription(frame_queue& into, const std::string& key, const std::string& token) {
  std::uint32_t fid;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    fid = ids_.get(key);
  }
  into.append(frame_kind::publish, 0, fid, [&](vector_sink& sink) { pack_subscription_to(sink, key, token); });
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

} // namespace sms_rpc
