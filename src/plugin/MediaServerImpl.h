#pragma once
// The private record of a MediaServer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KavixCommon.h"
#include "rpc/rpc_client.h"

namespace kvx {

// Members end in reverse order: the worker pool first (its tasks use the
// client), the client reference last, so a client that stop() left behind
// goes only after every task.
struct MediaServerImpl {
  std::shared_ptr<sms_rpc::rpc_client> rpcClient; // guarded by implMutex
  std::atomic<std::int32_t> requestSeq{0};
  std::mutex implMutex; // held only to copy or swap rpcClient, never across a call
  ThreadPool workerPool{1, 32, 60, 0};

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

} // namespace kvx
