// Host SDK: kvx::ThreadPool, the pool a plugin holds, as a facade over kvx::WorkerPool.
//
// What is the facade's own: the four integers read as the WorkerPool's
// options (the minimum started at once, 0 idle seconds for threads that
// never end), failures logged to the plugins' logger, start() waiting a
// bounded time for room, and tryStart()'s bound, which counts a task from
// its acceptance until it has ended and its captures are gone.
#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "KavixCommon.h"
#include "WorkerPool.h"

namespace kvx {

namespace {

// What tryStart() holds now, against the bound of setQueueBound().
struct HeldBound {
  std::mutex mutex; // guards every member below
  std::size_t maxTasks = 0;
  std::size_t maxBytes = 0;
  std::size_t tasks = 0;
  std::size_t bytes = 0;
  std::size_t peakBytes = 0; // since the held tasks last all ended

  // Freed blocks of a backlog stay with the allocator (glibc keeps them in
  // its per-thread arenas once large blocks come from there), so a process
  // would stay at its peak after a flood. Once a backlog of at least this
  // much has drained, the pool hands the free memory back to the system.
  static constexpr std::size_t trimAfterBytes = std::size_t{8} << 20;

  bool take(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    if (maxTasks > 0 && tasks >= maxTasks) return false;
    if (maxBytes > 0 && (n > maxBytes || bytes > maxBytes - n)) return false;
    ++tasks;
    bytes += n;
    peakBytes = std::max(peakBytes, bytes);
    return true;
  }
  // True when the caller should trim the allocator (outside the lock).
  bool give(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    --tasks;
    bytes -= n;
    if (tasks > 0 || peakBytes < trimAfterBytes) return false;
    peakBytes = 0;
    return true;
  }
};

// A task of tryStart(): gives its room back once its captures are gone,
// whether it ran, was dropped by the pool or was refused.
struct HeldTask {
  std::shared_ptr<HeldBound> bound;
  std::size_t bytes = 0;
  std::function<void()> run;

  HeldTask(std::shared_ptr<HeldBound> b, std::size_t n, std::function<void()> task)
      : bound(std::move(b)), bytes(n), run(std::move(task)) {}
  HeldTask(const HeldTask&) = delete;
  HeldTask& operator=(const HeldTask&) = delete;
  ~HeldTask() {
    run = nullptr;
    if (bound->give(bytes)) ::malloc_trim(0);
  }
};

void logTaskFailure(std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.error()) logger.error(Poco::format("worker pool task failed: %s", what));
  } catch (...) {
    // a failing logger must not end the pool thread either
  }
}

WorkerPool::Options optionsOf(int minThreads, int maxThreads, int idleSeconds, int queueLimit) {
  WorkerPool::Options o;
  o.maxThreads = maxThreads < 1 ? 1 : static_cast<std::size_t>(maxThreads);
  o.minThreads = minThreads < 0 ? 0 : static_cast<std::size_t>(minThreads);
  o.idle = std::chrono::seconds(idleSeconds < 0 ? 0 : idleSeconds);
  o.queueCount = queueLimit < 0 ? 0 : static_cast<std::size_t>(queueLimit);
  o.startMinimum = true;
  o.onFailure = logTaskFailure;
  return o;
}

} // namespace

struct ThreadPool::State {
  explicit State(WorkerPool::Options options) : pool(std::move(options)) {}
  std::shared_ptr<HeldBound> bound = std::make_shared<HeldBound>();
  WorkerPool pool;
};

ThreadPool::ThreadPool(int minThreads, int maxThreads, int idleSeconds, int queueLimit)
    : state_(std::make_shared<State>(optionsOf(minThreads, maxThreads, idleSeconds, queueLimit))) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::start(std::function<void()> task) {
  // a shut-down pool drops the task: nothing runs after shutdown()
  if (state_->pool.offerWithin(roomWaitLimit, std::move(task)) == WorkerPool::Posted::full) {
    throw std::runtime_error("worker pool: no room in the queue within " + std::to_string(roomWaitLimit.count()) +
                             " s");
  }
}

void ThreadPool::setQueueBound(std::size_t maxTasks, std::size_t maxBytes) {
  HeldBound& b = *state_->bound;
  std::lock_guard<std::mutex> lock(b.mutex);
  b.maxTasks = maxTasks;
  b.maxBytes = maxBytes;
}

bool ThreadPool::tryStart(std::function<void()> task, std::size_t bytes) {
  if (!state_->bound->take(bytes)) return false; // `task` ends on return
  std::shared_ptr<HeldTask> held;
  try {
    held = std::make_shared<HeldTask>(state_->bound, bytes, std::move(task));
  } catch (...) {
    state_->bound->give(bytes);
    throw;
  }
  try {
    // refused, the task and its captures end inside offer(), on this thread
    return state_->pool.offer([held = std::move(held)] { held->run(); }) == WorkerPool::Posted::queued;
  } catch (const std::system_error&) {
    return false; // no thread could be started
  }
}

void ThreadPool::shutdown() { state_->pool.stop(); }

} // namespace kvx
