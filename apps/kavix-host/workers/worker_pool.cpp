// The host's worker pool: threads on demand, a bounded queue, take-back, drain and stop.
#include "workers/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kavix_host {

struct WorkerPool::State {
  struct Job {
    std::function<void()> run;
    std::size_t bytes = 0;
    Ticket ticket = 0;
  };
  std::size_t minThreads = 0;
  std::size_t maxThreads = 1;
  std::chrono::milliseconds idle{0};
  std::size_t queueCount = 0; // 0: no bound
  std::size_t queueBytes = 0; // 0: no bound

  mutable std::mutex mutex;     // guards every member below
  std::condition_variable work; // a job was queued, or the pool closes
  std::condition_variable calm; // a job ended or was removed
  std::deque<Job> jobs;
  std::size_t bytes = 0;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ended; // threads that left run(), to be joined
  std::size_t idleCount = 0;
  std::size_t running = 0;
  Ticket nextTicket = 0;
  bool closed = false;
  bool stopped = false;

  std::size_t liveLocked() const { return threads.size() - ended.size(); }
  void reapLocked(std::vector<std::thread>& done);
  static void run(const std::shared_ptr<State>& s);
};

void WorkerPool::State::reapLocked(std::vector<std::thread>& done) {
  if (ended.empty()) return;
  for (auto& thread : threads) {
    if (std::find(ended.begin(), ended.end(), thread.get_id()) != ended.end()) done.push_back(std::move(thread));
  }
  threads.erase(std::remove_if(threads.begin(), threads.end(), [](const std::thread& t) { return !t.joinable(); }),
                threads.end());
  ended.clear();
}

void WorkerPool::State::run(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->closed) break;
      ++s->idleCount;
      const bool woken = s->work.wait_for(lock, s->idle, [&] { return s->closed || !s->jobs.empty(); });
      --s->idleCount;
      if (!woken && s->liveLocked() > s->minThreads) break;
      continue;
    }
    Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->bytes -= job.bytes;
    ++s->running;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
    }
    job.run = nullptr; // what the task holds goes before the lock is taken again
    lock.lock();
    --s->running;
    s->calm.notify_all();
  }
  // a stopped pool has taken the threads over to join or detach them
  if (!s->stopped) s->ended.push_back(std::this_thread::get_id());
}

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle,
                       std::size_t queueCount, std::size_t queueBytes)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = std::max<std::size_t>(maxThreads, 1);
  state_->minThreads = std::min(minThreads, state_->maxThreads);
  state_->idle = idle;
  state_->queueCount = queueCount;
  state_->queueBytes = queueBytes;
}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Posted WorkerPool::offer(std::function<void()> task, std::size_t bytes, Ticket* ticket) {
  // held to the end: the task may end this pool before the notification below
  const std::shared_ptr<State> state = state_;
  State& s = *state;
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return Posted::stopped; // `task` ends after the lock
    if ((s.queueCount > 0 && s.jobs.size() >= s.queueCount) ||
        (s.queueBytes > 0 && bytes > s.queueBytes - std::min(s.bytes, s.queueBytes)))
      return Posted::full;
    const Ticket id = ++s.nextTicket;
    s.jobs.push_back(State::Job{std::move(task), bytes, id});
    s.bytes += bytes;
    if (ticket) *ticket = id;
    s.reapLocked(done);
    // Idle threads that were woken but have not taken their job yet still
    // count as idle: start one more when the queue outgrows them.
    if (s.idleCount < s.jobs.size() && s.liveLocked() < s.maxThreads)
      s.threads.emplace_back([state] { State::run(state); });
  }
  s.work.notify_one();
  // these have left run(): joining them takes no longer than their exit
  for (auto& thread : done) thread.join();
  return Posted::queued;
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

} // namespace kavix_host
