#pragma once
// Host SDK: the one worker pool, for whatever may block (plugin handlers
// waiting on the media service, pushed messages). Threads start when no idle
// one is left, up to the maximum, and end after an idle spell down to the
// minimum. The queue is bounded by count and by bytes (0: no bound); a job
// not started yet may be taken back. The state is shared with the threads,
// so a stop run on a worker (a task that ends its own pool) detaches that
// worker, which finishes alone on that state. kvx::ThreadPool, the pool a
// plugin holds, is a facade over this class; the host uses it directly and
// keeps its own policy on top (HTTP: spare(); MQTT: start limit, expiry,
// refusals). Any thread; no lock is held while a task runs or ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace kvx {

class WorkerPool {
public:
  using Ticket = std::uint64_t;
  enum class Posted { queued, full, stopped };

  struct Options {
    std::size_t minThreads = 0;
    std::size_t maxThreads = 1;        // at least 1
    std::chrono::milliseconds idle{0}; // an idle thread above the minimum ends after this; 0: never
    std::size_t queueCount = 0;        // bound of the jobs waiting (0: none)
    std::size_t queueBytes = 0;        // bound of their declared bytes (0: none)
    bool startMinimum = false;         // the minimum's threads start with the pool instead of on demand
    // Called on the worker with an exception that left a task; without it
    // the exception is dropped (tasks handle their own). It must not throw.
    std::function<void(std::exception_ptr)> onFailure;
  };

  explicit WorkerPool(Options options);
  // Threads on demand, exceptions dropped.
  WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle, std::size_t queueCount = 0,
             std::size_t queueBytes = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task, never waits. `full` beyond either bound, `stopped`
  // after close(); the task is then destroyed, on this thread. With
  // `ticket`, the job can be taken back until a worker starts it. When the
  // pool has no thread and none can be started, the task is destroyed and
  // the failure (std::system_error) thrown.
  Posted offer(std::function<void()> task, std::size_t bytes = 0, Ticket* ticket = nullptr);
  bool post(std::function<void()> task) { return offer(std::move(task)) == Posted::queued; }
  // offer(), but a full queue is waited on for at most `limit` (a job too
  // large for the byte bound is refused at once).
  Posted offerWithin(std::chrono::milliseconds limit, std::function<void()> task, std::size_t bytes = 0);

  // Removes the job if no worker has started it; its task is destroyed
  // on this thread. False when it started, ended or was dropped.
  bool takeBack(Ticket ticket);

  // No new jobs; those not started are dropped. Running ones go on.
  void close();
  // Until nothing waits and nothing runs, at most `limit`.
  bool drain(std::chrono::milliseconds limit);
  // close(), waits for the running tasks and joins every thread but the
  // calling one when that is a worker: it is detached and ends once its
  // task returns. Later calls do nothing.
  void stop();

  std::size_t threads() const;
  std::size_t queued() const;
  std::size_t queuedBytes() const;
  // True while a task posted now would start at once without this thread:
  // an idle thread is waiting or one more may be started.
  bool spare() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kvx
