// Host SDK: the worker pool.
//
// Poco::ThreadPool refuses a task when every thread is busy, and asio's pool
// has a fixed size and lets a task's exception end its thread; the host needs
// a pool that grows on demand up to its maximum, queues beyond it, shrinks
// back after idling and survives a failing task.
#include <deque>
#include <unordered_map>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "KavixCommon.h"

namespace kvx {

// Shared by the pool object and its threads, so a thread that outlives the
// pool (it destroyed the pool from inside a task) still has its state.
struct ThreadPool::State {
  std::mutex mutex; // guards every member below
  std::condition_variable work; // a task was queued, or the pool ends
  std::condition_variable room; // the queue shrank, or the pool ends
  std::deque<std::function<void()>> tasks;
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired; // threads that ended after idling, to be joined
  std::size_t minThreads = 1;
  std::size_t maxThreads = 1;
  std::chrono::seconds idleLimit{0}; // 0: idle threads never end
  std::size_t queueLimit = 0;        // 0: unbounded
  std::size_t idle = 0;              // threads waiting for a task
  bool stopping = false;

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

void runGuarded(std::function<void()>& task) {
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
      std::function<void()> task = std::move(s->tasks.front());
      s->tasks.pop_front();
      s->room.notify_one();
      lock.unlock();
      runGuarded(task);
      task = nullptr; // its captures end outside the lock too
      lock.lock();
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

void ThreadPool::start(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->queueLimit > 0) {
      state_->room.wait(lock, [&] { return state_->stopping || state_->tasks.size() < state_->queueLimit; });
    }
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
    if (state_->tasks.size() > state_->idle && state_->workers.size() < state_->maxThreads) {
      try {
        State::spawnLocked(state_);
      } catch (...) {
        // With a thread left the task waits for it; with none it could never run.
        if (state_->workers.empty()) {
          state_->tasks.pop_back();
          throw;
        }
      }
    }
    state_->work.notify_one();
    finished.swap(state_->retired);
  }
  for (auto& t : finished) t.join();
}

void ThreadPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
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
