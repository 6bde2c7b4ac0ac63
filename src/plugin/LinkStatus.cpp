// The link as a host may see it: the status on request, and a callback on
// each change of the current client's link.
#include <algorithm>
#include <chrono>

#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"
#include "plugin/RpcMetrics.h"

namespace kvx {

namespace {

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t nowUnixMs() { return unixMs(std::chrono::system_clock::now()); }

// I/O thread of the client of `generation`: one transition of its link.
void reportLink(LinkState& link, std::uint64_t generation, bool up, const std::string& reason) {
  std::function<void(const SmsLinkStatus&)> callback;
  SmsLinkStatus status;
  {
    std::lock_guard<std::mutex> lock(link.mutex);
    // A client that start() replaced or stop() let go reports no more.
    if (link.generation != generation) return;
    // The first link of a client is no reconnection, every later one is.
    if (up && link.upOnce) {
      ++link.reconnectionsNow;
      reconnectionsCounter().inc();
    }
    link.upOnce = link.upOnce || up;
    if (!up) link.lastError = reason;
    linkUpGauge().set(up ? 1 : 0);
    status.up = up;
    status.sinceUnixMs = nowUnixMs();
    status.lastError = link.lastError;
    status.reconnections = link.reconnectionsBefore + link.reconnectionsNow;
    status.address = link.address;
    status.port = link.port;
    status.pendingCalls = static_cast<std::uint64_t>(std::max<std::int64_t>(0, link.pendingCalls.load()));
    status.started = true;
    callback = link.callback;
  }
  if (callback) callback(status);
}

} // namespace

void watchLink(MediaServerImpl& impl, sms_rpc::rpc_client& client, const std::string& address, unsigned short port) {
  std::shared_ptr<LinkState> link = impl.link;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    generation = ++link->lastGeneration;
    link->generation = generation;
    link->address = address;
    link->port = port;
    link->sinceUnixMs = nowUnixMs();
    link->reconnectionsNow = 0;
    link->upOnce = false;
    linkUpGauge().set(0);
  }
  client.set_link_observer(
      [link, generation](bool up, const std::string& reason) { reportLink(*link, generation, up, reason); });
}

void retireLink(MediaServerImpl& impl, const sms_rpc::rpc_client* previous) {
  // The client's own view, before the link state's lock is taken.
  std::string lastError;
  if (previous) lastError = previous->status().last_error;
  LinkState& link = *impl.link;
  std::lock_guard<std::mutex> lock(link.mutex);
  if (link.generation == 0) return;
  link.generation = 0;
  link.reconnectionsBefore += link.reconnectionsNow;
  link.reconnectionsNow = 0;
  if (!lastError.empty()) link.lastError = lastError;
  link.sinceUnixMs = nowUnixMs();
  linkUpGauge().set(0);
}

SmsLinkStatus MediaServer::mediaLinkStatus() const {
  std::shared_ptr<sms_rpc::rpc_client> client = impl->client();
  SmsLinkStatus status;
  {
    LinkState& link = *impl->link;
    std::lock_guard<std::mutex> lock(link.mutex);
    status.sinceUnixMs = link.sinceUnixMs;
    status.lastError = link.lastError;
    status.reconnections = link.reconnectionsBefore + link.reconnectionsNow;
    status.address = link.address;
    status.port = link.port;
    status.pendingCalls = static_cast<std::uint64_t>(std::max<std::int64_t>(0, link.pendingCalls.load()));
  }
  if (client) {
    // Never waits for the service: the client answers from its own record.
    const auto now = client->status();
    status.started = true;
    status.up = now.up;
    if (now.since != decltype(now.since){}) status.sinceUnixMs = std::max(status.sinceUnixMs, unixMs(now.since));
    if (!now.last_error.empty()) status.lastError = now.last_error;
  }
  return status;
}

void MediaServer::setLinkStatusCallback(std::function<void(const SmsLinkStatus&)> callback) {
  {
    std::lock_guard<std::mutex> lock(impl->link->mutex);
    impl->link->callback.swap(callback);
  }
  // the previous callback ends here, outside the lock
}

} // namespace kvx
