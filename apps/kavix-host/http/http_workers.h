#pragma once
// The threads that run what may block: plugin route handlers (up to the
// media service's 5 s) and pushes. The event loop hands them work and never
// waits for it. Threads are started when no idle one is left, up to the
// maximum, and end after an idle spell down to the minimum, so a burst of
// slow requests leaves no threads behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavix_host {

class WorkerPool {
public:
  WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread: queues the task, never waits. False once stopped. An
  // exception leaving a task is dropped (tasks handle their own).
  bool post(std::function<void()> task);

  // Drops the tasks not started, waits for the running ones and joins every
  // thread. Later calls do nothing. Never from a task.
  void stop();

  std::size_t threads() const;
  // True while a task posted now would start at once without this thread:
  // an idle thread is waiting or one more may be started.
  bool spare() const;

private:
  void run();
  void reapLocked(std::vector<std::thread>& done);

  const std::size_t min_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_;

  mutable std::mutex mutex_; // guards every member below
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_; // threads that left run(), to be joined
  std::size_t idleCount_ = 0;
  bool stopping_ = false;
};

} // namespace kavix_host
