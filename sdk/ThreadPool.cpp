// Host SDK: the worker pool.
//
// Poco::ThreadPool refuses a task when every thread is busy, and asio's pool
// has a fixed size and lets a task's exception end its thread; the host needs
// a pool that grows on demand up to its maximum, queues beyond it, shrinks
// back after idling and survives a failing task.
#include <malloc.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <unordered_map>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "KavixCommon.h"

namespace kvx {

// Shared by the pool object and its threads, so a thread that outlives the
// pool (it destroyed the pool from inside a task) still has its state.
struct ThreadPool::State {
  std::mutex mutex;             // guards every member below
  std::condition_variable work; // a task was queued, or the pool ends
  std::condition_variable room; // the queue shrank, or the pool ends
  struct Job {
    std::function<void()> run;
    std::size_t bytes = 0;
    bool counted = false; // queued by tryStart: held against the bound until it ends
  };
  std::deque<Job> tasks;
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired; // threads that ended after idling, to be joined
  std::size_t minThreads = 1;
  std::size_t maxThreads = 1;
  std::chrono::seconds idleLimit{0}; // 0: idle threads never end
  std::size_t queueLimit = 0;        // 0: unbounded
  std::size_t idle = 0;              // threads waiting for a task
  bool stopping = false;
  // The bound of tryStart (0: none) and what its tasks hold now.
  std::size_t maxHeldTasks = 0;
  std::size_t maxHeldBytes = 0;
  std::size_t heldTasks = 0;
  std::size_t heldBytes = 0;
  std::size_t heldPeakBytes = 0; // since the held tasks last all ended

  // Freed blocks of a backlog stay with the allocator (glibc keeps them in
  // its per-thread arenas once large blocks come from there), so a process
  // would stay at its peak after a flood. Once a backlog of at least this
  // much has drained, the pool hands the free memory back to the system.
  static constexpr std::size_t trimAfterBytes = std::size_t{8} << 20;

  // True when the caller should trim the allocator (outside the lock).
  bool releaseLocked(const Job& job) {
    if (!job.counted) return false;
    --heldTasks;
    heldBytes -= job.bytes;
    if (heldTasks > 0 || heldPeakBytes < trimAfterBytes) return false;
    heldPeakBytes = 0;
    return true;
  }
  // Queues a job and makes sure a thread will take it. When no thread exists
  // and none can be started, the job is not queued and the failure returned.
  static std::exception_ptr queueLocked(const std::shared_ptr<State>& s, Job job);
  static void spawnLocked(const std::shared_ptr<State>& s);
  // Runs on a pool thread until the pool ends or the thread has idled too long.
  static void workerLoop(std::shared_ptr<State> s);
};

namespace {

void logTaskFailure(const std::string& what) {
  try {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.error()) logger.error(Poco::format("worker pool task failed: %s", what));
  } catch (...) {
    // a failing logger must not end the pool thread either
  }
}

void runGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logTaskFailure(e.what());
  } catch (...) {
    logTaskFailure("unknown exception");
  }
}

} // namespace

void ThreadPool::State::spawnLocked(const std::shared_ptr<State>& s) {
  std::thread t(workerLoop, s);
  const std::thread::id id = t.get_id();
  s->workers.emplace(id, std::move(t));
}

void ThreadPool::State::workerLoop(std::shared_ptr<State> s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (s->stopping) return;
    if (!s->tasks.empty()) {
      Job job = std::move(s->tasks.front());
      s->tasks.pop_front();
      s->room.notify_one();
      lock.unlock();
      runGuarded(job.run);
      job.run = nullptr; // its captures end outside the lock too, before the bound gets their room back
      lock.lock();
      if (s->releaseLocked(job)) {
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
      continue;
    }
    ++s->idle;
    auto ready = [&] { return s->stopping || !s->tasks.empty(); };
    bool woken = true;
    if (s->idleLimit.count() > 0) {
      woken = s->work.wait_for(lock, s->idleLimit, ready);
    } else {
      s->work.wait(lock, ready);
    }
    --s->idle;
    if (!woken && s->workers.size() > s->minThreads) {
      auto it = s->workers.find(std::this_thread::get_id());
      if (it != s->workers.end()) {
        s->retired.push_back(std::move(it->second));
        s->workers.erase(it);
      }
      return;
    }
  }
}

ThreadPool::ThreadPool(int minThreads, int maxThreads, int idleSeconds, int queueLimit)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads < 1 ? 1 : static_cast<std::size_t>(maxThreads);
  state_->minThreads = minThreads < 0 ? 0 : static_cast<std::size_t>(minThreads);
  if (state_->minThreads > state_->maxThreads) state_->minThreads = state_->maxThreads;
  state_->idleLimit = std::chrono::seconds(idleSeconds < 0 ? 0 : idleSeconds);
  state_->queueLimit = queueLimit < 0 ? 0 : static_cast<std::size_t>(queueLimit);
  try {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (std::size_t i = 0; i < state_->minThreads; ++i) State::spawnLocked(state_);
  } catch (...) {
    shutdown();
    throw;
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

std::exception_ptr ThreadPool::State::queueLocked(const std::shared_ptr<State>& s, Job job) {
  s->tasks.push_back(std::move(job));
  if (s->tasks.size() > s->idle && s->workers.size() < s->maxThreads) {
    try {
      spawnLocked(s);
    } catch (...) {
      // With a thread left the task waits for it; with none it could never run.
      if (s->workers.empty()) {
        s->tasks.pop_back();
        return std::current_exception();
      }
    }
  }
  s->work.notify_one();
  return nullptr;
}

void ThreadPool::start(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->queueLimit > 0) {
      state_->room.wait(lock, [&] { return state_->stopping || state_->tasks.size() < state_->queueLimit; });
    }
    if (state_->stopping) return;
    if (std::exception_ptr failure = State::queueLocked(state_, State::Job{std::move(task), 0, false})) {
      std::rethrow_exception(failure);
    }
    finished.swap(state_->retired);
  }
  for (auto& t : finished) t.join();
}

void ThreadPool::setQueueBound(std::size_t maxTasks, std::size_t maxBytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->maxHeldTasks = maxTasks;
  state_->maxHeldBytes = maxBytes;
}

bool ThreadPool::tryStart(std::function<void()> task, std::size_t bytes) {
  // A task refused by the bound ends with `task`, after the lock is released.
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.stopping) return false;
    if (s.queueLimit > 0 && s.tasks.size() >= s.queueLimit) return false;
    if (s.maxHeldTasks > 0 && s.heldTasks >= s.maxHeldTasks) return false;
    if (s.maxHeldBytes > 0 && (bytes > s.maxHeldBytes || s.heldBytes > s.maxHeldBytes - bytes)) return false;
    if (State::queueLocked(state_, State::Job{std::move(task), bytes, true})) return false;
    ++s.heldTasks;
    s.heldBytes += bytes;
    s.heldPeakBytes = std::max(s.heldPeakBytes, s.heldBytes);
    finished.swap(s.retired);
  }
  for (auto& t : finished) t.join();
  return true;
}

void ThreadPool::shutdown() {
  std::deque<State::Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    for (const auto& job : dropped) state_->releaseLocked(job);
    for (auto& entry : state_->workers) threads.push_back(std::move(entry.second));
    state_->workers.clear();
    for (auto& t : state_->retired) threads.push_back(std::move(t));
    state_->retired.clear();
    state_->work.notify_all();
    state_->room.notify_all();
  }
  dropped.clear(); // tasks never started end here, outside the lock
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach(); // ended from inside a task: the thread finishes that task alone
    } else {
      t.join();
    }
  }
}

} // namespace kvx
