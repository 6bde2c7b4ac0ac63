// Host SDK: the worker pool: threads on demand, a bounded queue, take-back, drain and stop.
//
// Poco::ThreadPool refuses a task when every thread is busy, and asio's pool
// has a fixed size and lets a task's exception end its thread; the host needs
// a pool that grows on demand up to its maximum, queues beyond it, shrinks
// back after idling and survives a failing task.
#include "WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kvx {

struct WorkerPool::State {
  struct Job {
    std::function<void()> run;
    std::size_t bytes = 0;
    Ticket ticket = 0;
  };
  // fixed by the constructor
  std::size_t minThreads = 0;
  std::size_t maxThreads = 1;
  std::chrono::milliseconds idle{0};
  std::size_t queueCount = 0;
  std::size_t queueBytes = 0;
  std::function<void(std::exception_ptr)> onFailure;

  mutable std::mutex mutex;     // guards every member below
  std::condition_variable work; // a job was queued, or the pool closes
  std::condition_variable calm; // a job ended or was removed
  std::condition_variable room; // a job left the queue, or the pool closes
  std::deque<Job> jobs;
  std::size_t bytes = 0;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ended; // threads that left run(), to be joined
  std::size_t idleCount = 0;
  std::size_t running = 0;
  std::size_t roomWaiters = 0; // offerWithin() calls waiting on `room`
  Ticket nextTicket = 0;
  bool closed = false;
  bool stopped = false;

  std::size_t liveLocked() const { return threads.size() - ended.size(); }
  bool fitsLocked(std::size_t more) const {
    return (queueCount == 0 || jobs.size() < queueCount) &&
           (queueBytes == 0 || more <= queueBytes - std::min(bytes, queueBytes));
  }
  void leftQueueLocked() {
    if (roomWaiters > 0) room.notify_all();
  }
  void reapLocked(std::vector<std::thread>& done);
  void spawnLocked(const std::shared_ptr<State>& self);
  // Queues the job, or says why not. A job that cannot be queued stays in
  // `task`; one that no thread could ever run goes back there with the
  // thread's failure in `failure`.
  static Posted enqueueLocked(const std::shared_ptr<State>& s, std::function<void()>& task, std::size_t bytes,
                              Ticket* ticket, std::vector<std::thread>& done, std::exception_ptr& failure);
  // After enqueueLocked, without the lock: wakes a worker for a queued job,
  // joins the threads that ended, and rethrows a failure (dropping the task).
  Posted settle(Posted posted, std::function<void()>& task, std::vector<std::thread>& done,
                const std::exception_ptr& failure);
  void failed(std::exception_ptr error) const;
  static void run(const std::shared_ptr<State>& s);
};

WorkerPool::Posted WorkerPool::State::settle(Posted posted, std::function<void()>& task, std::vector<std::thread>& done,
                                             const std::exception_ptr& failure) {
  // a task not queued ends with `task`, after the lock
  if (posted == Posted::queued && !failure) work.notify_one();
  // these have left run(): joining them takes no longer than their exit
  for (auto& thread : done) thread.join();
  if (failure) {
    task = nullptr;
    std::rethrow_exception(failure);
  }
  return posted;
}

void WorkerPool::State::reapLocked(std::vector<std::thread>& done) {
  if (ended.empty()) return;
  for (auto& thread : threads) {
    if (std::find(ended.begin(), ended.end(), thread.get_id()) != ended.end()) done.push_back(std::move(thread));
  }
  threads.erase(std::remove_if(threads.begin(), threads.end(), [](const std::thread& t) { return !t.joinable(); }),
                threads.end());
  ended.clear();
}

void WorkerPool::State::spawnLocked(const std::shared_ptr<State>& self) {
  threads.emplace_back([self] { State::run(self); });
}

WorkerPool::Posted WorkerPool::State::enqueueLocked(const std::shared_ptr<State>& s, std::function<void()>& task,
                                                    std::size_t bytes, Ticket* ticket, std::vector<std::thread>& done,
                                                    std::exception_ptr& failure) {
  if (s->closed) return Posted::stopped;
  if (!s->fitsLocked(bytes)) return Posted::full;
  const Ticket id = ++s->nextTicket;
  s->jobs.push_back(Job{std::move(task), bytes, id});
  s->bytes += bytes;
  if (ticket) *ticket = id;
  s->reapLocked(done);
  // Idle threads that were woken but have not taken their job yet still
  // count as idle: start one more when the queue outgrows them.
  if (s->idleCount < s->jobs.size() && s->liveLocked() < s->maxThreads) {
    try {
      s->spawnLocked(s);
    } catch (...) {
      // with a thread left the job waits for it; with none it could never run
      if (s->liveLocked() == 0) {
        task = std::move(s->jobs.back().run);
        s->bytes -= bytes;
        s->jobs.pop_back();
        failure = std::current_exception();
      }
    }
  }
  return Posted::queued;
}

void WorkerPool::State::failed(std::exception_ptr error) const {
  if (!onFailure) return;
  try {
    onFailure(std::move(error));
  } catch (...) {
    // a failing report must not end the worker either
  }
}

void WorkerPool::State::run(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->closed) break;
      ++s->idleCount;
      const auto ready = [&] { return s->closed || !s->jobs.empty(); };
      bool woken = true;
      if (s->idle.count() > 0) {
        woken = s->work.wait_for(lock, s->idle, ready);
      } else {
        s->work.wait(lock, ready); // idle threads never end: woken only by a job or the close
      }
      --s->idleCount;
      if (!woken && s->liveLocked() > s->minThreads) break;
      continue;
    }
    Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->bytes -= job.bytes;
    s->leftQueueLocked();
    ++s->running;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      s->failed(std::current_exception());
    }
    job.run = nullptr; // what the task holds goes before the lock is taken again
    lock.lock();
    --s->running;
    s->calm.notify_all();
  }
  // a stopped pool has taken the threads over to join or detach them
  if (!s->stopped) s->ended.push_back(std::this_thread::get_id());
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.maxThreads = std::max<std::size_t>(options.maxThreads, 1);
  s.minThreads = std::min(options.minThreads, s.maxThreads);
  s.idle = std::max(options.idle, std::chrono::milliseconds(0));
  s.queueCount = options.queueCount;
  s.queueBytes = options.queueBytes;
  s.onFailure = std::move(options.onFailure);
  if (!options.startMinimum) return;
  try {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (std::size_t i = 0; i < s.minThreads; ++i) s.spawnLocked(state_);
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle,
                       std::size_t queueCount, std::size_t queueBytes)
    : WorkerPool([&] {
        Options o;
        o.minThreads = minThreads;
        o.maxThreads = maxThreads;
        o.idle = idle;
        o.queueCount = queueCount;
        o.queueBytes = queueBytes;
        return o;
      }()) {}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Posted WorkerPool::offer(std::function<void()> task, std::size_t bytes, Ticket* ticket) {
  // held to the end: the task may end this pool before the notification below
  const std::shared_ptr<State> state = state_;
  State& s = *state;
  std::vector<std::thread> done;
  std::exception_ptr failure;
  Posted posted = Posted::stopped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    posted = State::enqueueLocked(state, task, bytes, ticket, done, failure);
  }
  return s.settle(posted, task, done, failure);
}

WorkerPool::Posted WorkerPool::offerWithin(std::chrono::milliseconds limit, std::function<void()> task,
                                           std::size_t bytes) {
  const std::shared_ptr<State> state = state_;
  State& s = *state;
  std::vector<std::thread> done;
  std::exception_ptr failure;
  Posted posted = Posted::stopped;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    // one that can never fit is refused at once
    if (!s.closed && !s.fitsLocked(bytes) && (s.queueBytes == 0 || bytes <= s.queueBytes)) {
      ++s.roomWaiters;
      s.room.wait_for(lock, limit, [&] { return s.closed || s.fitsLocked(bytes); });
      --s.roomWaiters;
    }
    posted = State::enqueueLocked(state, task, bytes, nullptr, done, failure);
  }
  return s.settle(posted, task, done, failure);
}

bool WorkerPool::takeBack(Ticket ticket) {
  const std::shared_ptr<State> state = state_; // the task taken back may hold this pool's last owner
  State& s = *state;
  std::function<void()> task; // ends after the lock
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = std::find_if(s.jobs.begin(), s.jobs.end(), [&](const State::Job& j) { return j.ticket == ticket; });
    if (it == s.jobs.end()) return false;
    task = std::move(it->run);
    s.bytes -= it->bytes;
    s.jobs.erase(it);
    s.leftQueueLocked();
  }
  s.calm.notify_all();
  return true;
}

void WorkerPool::close() {
  const std::shared_ptr<State> state = state_; // a dropped task may hold this pool's last owner
  State& s = *state;
  std::deque<State::Job> dropped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
    dropped.swap(s.jobs);
    s.bytes = 0;
  }
  s.work.notify_all();
  s.calm.notify_all();
  s.room.notify_all();
  dropped.clear();
}

bool WorkerPool::drain(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.calm.wait_for(lock, limit, [&] { return s.jobs.empty() && s.running == 0; });
}

void WorkerPool::stop() {
  close();
  State& s = *state_;
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    all.swap(s.threads);
    s.ended.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& thread : all) {
    if (!thread.joinable()) continue;
    // a worker cannot join itself; it ends on the shared state once its task returns
    if (thread.get_id() == self)
      thread.detach();
    else
      thread.join();
  }
}

bool WorkerPool::spare() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  return !s.closed && (s.idleCount > s.jobs.size() || s.liveLocked() < s.maxThreads);
}

std::size_t WorkerPool::threads() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.liveLocked();
}

std::size_t WorkerPool::queued() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.jobs.size();
}

std::size_t WorkerPool::queuedBytes() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.bytes;
}

} // namespace kvx
