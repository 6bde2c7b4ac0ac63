#pragma once
// Pushed messages between pushMessage and the worker pool, kept by the
// plugin itself: the bound by count and bytes, the guard that keeps a task
// the pool runs late from touching a plugin object that has gone, and the
// refusals, delivered from a thread of their own.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kvx {

// What pushed messages may hold at once, waiting or running: 1024 messages
// (32 run at once, so 32 times that in backlog) or 64 MiB of message text,
// whichever comes first.
constexpr std::size_t maxPushedMessages = 1024;
constexpr std::size_t maxPushedBytes = std::size_t{64} << 20;
// Refusals waiting for their delivery; beyond this they are dropped (they
// all say the same, and a host that floods us has the 503 already).
constexpr std::size_t maxPendingRefusals = 1024;

constexpr const char* pushRefusalText = "too many pushed messages queued";

// Shared by the plugin object and every task it handed to the pool, so that
// a task that outlives the object finds it closed instead of freed memory.
class PushHandOff : public std::enable_shared_from_this<PushHandOff> {
public:
  // `deliver` hands one refusal to the host; it runs on the refusal thread.
  explicit PushHandOff(std::function<void(const std::string&)> deliver);
  ~PushHandOff();
  PushHandOff(const PushHandOff&) = delete;
  PushHandOff& operator=(const PushHandOff&) = delete;

  // Any thread. The room of one message of `bytes`, held until the returned
  // token (kept in the task's captures) ends; null when it does not fit or
  // the hand-off is closed.
  std::shared_ptr<void> reserve(std::size_t bytes);

  // Pool thread: true when the task may use the plugin object, until leave().
  bool enter();
  void leave();

  // Any thread, never waits: one refusal for the refusal thread to deliver.
  void refuse();

  // Host thread, from the plugin's destructor: no task enters from now on;
  // waits (at most `limit`) for those inside, and for the refusal thread.
  // Returns false when tasks were still inside at the limit.
  bool close(std::chrono::milliseconds limit);

  // Messages held now (tests).
  std::size_t heldMessages() const;

private:
  void release(std::size_t bytes);
  void runRefusals();

  const std::function<void(const std::string&)> deliver_;
  mutable std::mutex mutex_; // guards every member below
  std::condition_variable changed_;
  bool closed_ = false;
  std::size_t heldMessages_ = 0;
  std::size_t heldBytes_ = 0;
  std::size_t inside_ = 0;    // tasks between enter() and leave()
  std::size_t refusals_ = 0;  // waiting for the refusal thread
  std::thread refusalThread_; // started by the first refusal
};

} // namespace kvx
