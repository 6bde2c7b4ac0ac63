#pragma once
// The host's worker threads and the queue in front of them, for whatever
// may block (plugin handlers waiting on the media service, pushes). Threads
// start when no idle one is left, up to the maximum, and end after an idle
// spell down to the minimum. The queue is bounded by count and by bytes
// (0: no bound); a job not started yet may be taken back. The state is
// shared with the threads, so a stop run on a worker (a task that ends its
// own pool) detaches that worker, which finishes alone on that state.
// Users keep their own policy on top (HTTP: spare(); MQTT: start limit,
// expiry, refusals). Any thread; no lock is held while a task runs or ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kavix_host {

class WorkerPool {
public:
  using Ticket = std::uint64_t;
  enum class Posted { queued, full, stopped };

  // queueCount / queueBytes: the bounds of the jobs waiting (0: none).
  WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle, std::size_t queueCount = 0,
             std::size_t queueBytes = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task, never waits. `full` beyond either bound, `stopped`
  // after close(); the task is then destroyed, on this thread. With
  // `ticket`, the job can be taken back until a worker starts it. An
  // exception leaving a task is dropped (tasks handle their own).
  Posted offer(std::function<void()> task, std::size_t bytes = 0, Ticket* ticket = nullptr);
  bool post(std::function<void()> task) { return offer(std::move(task)) == Posted::queued; }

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

} // namespace kavix_host
