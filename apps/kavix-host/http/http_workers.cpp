// The worker threads of the HTTP server: started on demand, ended after an idle spell.
#include "http/http_workers.h"

#include <algorithm>

namespace kavix_host {

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idle)
    : min_(std::min(minThreads, maxThreads)), max_(std::max<std::size_t>(maxThreads, 1)), idle_(idle) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    reapLocked(done);
    // Idle threads that were woken but have not taken their task yet still
    // count as idle: start one more when the queue outgrows them.
    if (idleCount_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { run(); });
  }
  ready_.notify_one();
  // these have left run(): joining them takes no longer than their exit
  for (auto& thread : done) thread.join();
  return true;
}

void WorkerPool::reapLocked(std::vector<std::thread>& done) {
  if (ended_.empty()) return;
  auto ended = [&](const std::thread& t) {
    return std::find(ended_.begin(), ended_.end(), t.get_id()) != ended_.end();
  };
  for (auto& thread : threads_) {
    if (ended(thread)) done.push_back(std::move(thread));
  }
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [](const std::thread& t) { return !t.joinable(); }),
                 threads_.end());
  ended_.clear();
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idleCount_;
      const bool woken = ready_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
      --idleCount_;
      if (!woken && threads_.size() - ended_.size() > min_) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr; // what the task holds goes before the lock is taken again
    lock.lock();
  }
  ended_.push_back(std::this_thread::get_id());
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  dropped.clear();
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(threads_);
    ended_.clear();
  }
  for (auto& thread : all) {
    if (!thread.joinable()) continue;
    // a worker cannot join itself; it ends as soon as its task returns
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

bool WorkerPool::spare() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopping_ && (idleCount_ > queue_.size() || threads_.size() - ended_.size() < max_);
}

std::size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size() - ended_.size();
}

} // namespace kavix_host
