#pragma once
// The private record of a MediaServer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KavixCommon.h"
#include "plugin/MediaServer.h"
#include "plugin/PushHandOff.h"
#include "rpc/rpc_client.h"

namespace kvx {

// What the link status needs beyond the client: shared with the observer
// that each client calls on its I/O thread, so that an observer of a client
// outliving its plugin object still has it. Knows nothing of the client.
struct LinkState {
  std::mutex mutex;             // guards every member below
  std::uint64_t generation = 0; // of the current client; 0: none (not started or stopped)
  std::uint64_t lastGeneration = 0;
  std::function<void(const SmsLinkStatus&)> callback;
  std::string address;
  unsigned short port = 0;
  std::int64_t sinceUnixMs = 0;              // start, or stop: the link's state changed then too
  std::string lastError;                     // of the clients before the current one
  std::uint64_t reconnectionsBefore = 0;     // of the clients before the current one
  std::uint64_t reconnectionsNow = 0;        // of the current client, as its observer counted them
  bool upOnce = false;                       // the current client's link has been up
  std::atomic<std::int64_t> pendingCalls{0}; // calls of this plugin object under way
};

// Members end in reverse order: the worker pool first (its tasks use the
// client), the client reference last, so a client that stop() left behind
// goes only after every task. Whatever the host's pool does with a task at
// its end, `pushes` (closed by the destructor first) keeps it off the object.
struct MediaServerImpl {
  std::shared_ptr<sms_rpc::rpc_client> rpcClient; // guarded by implMutex
  std::atomic<std::int32_t> requestSeq{0};
  std::mutex implMutex; // held only to copy or swap rpcClient, never across a call
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
  std::shared_ptr<PushHandOff> pushes;
  ThreadPool workerPool{1, 32, 60, 0};

  explicit MediaServerImpl(std::function<void(const std::string&)> deliverRefusal)
      : pushes(std::make_shared<PushHandOff>(std::move(deliverRefusal))) {}

  // The next request sequence number; wraps from 2147483647 to -2147483648.
  std::int32_t nextSeq() {
    // fetch_add on an atomic signed integer wraps by definition; the +1 on
    // the old value is done unsigned for the same reason.
    const std::uint32_t previous = static_cast<std::uint32_t>(requestSeq.fetch_add(1));
    return static_cast<std::int32_t>(previous + 1u);
  }

  std::shared_ptr<sms_rpc::rpc_client> client() {
    std::lock_guard<std::mutex> lock(implMutex);
    return rpcClient;
  }

  // Installs `next` and hands back the previous client: the caller lets it go
  // after the lock is released, since destroying a client joins its I/O thread.
  std::shared_ptr<sms_rpc::rpc_client> exchangeClient(std::shared_ptr<sms_rpc::rpc_client> next) {
    std::lock_guard<std::mutex> lock(implMutex);
    rpcClient.swap(next);
    return next;
  }
};

// LinkStatus.cpp. Host thread, in start(): `client` becomes the one whose
// link is reported.
void watchLink(MediaServerImpl& impl, sms_rpc::rpc_client& client, const std::string& address, unsigned short port);
// Host thread: no client is reported from now on; `previous` (may be null)
// leaves its last error behind.
void retireLink(MediaServerImpl& impl, const sms_rpc::rpc_client* previous);

} // namespace kvx
