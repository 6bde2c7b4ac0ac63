// The SDK's worker pool: threads on demand, the bounds of its queue, taking
// a job back, draining, a stop run on one of its own workers, and the
// options kvx::ThreadPool sets (threads started at once, threads that never
// end for idling, failures reported, a bounded wait for room).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WorkerPool.h"
#include "test_support.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

// Holds the tasks that wait on it until opened.
class Gate {
public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool waiters(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, TasksRunAtOnceUpToTheMaximumAndStopDropsTheRest) {
  WorkerPool pool(1, 4, 50ms);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, ran = 0;
  bool release = false;
  auto task = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    --running;
    ++ran;
  };
  // The two tasks that find every thread busy carry a token: it goes when
  // the pool lets go of them, which is the gate for releasing the others.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> queued = token;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.post(task));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 4; }));
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.post([task, token] { task(); }));
  token.reset();
  EXPECT_EQ(pool.threads(), 4u);
  // Only stop() can let go of them while the four block: had it not dropped
  // them, they would run once released and `ran` would reach 6.
  std::thread releaser([&] {
    const bool dropped = sms_test::wait_until([&] { return queued.expired(); }, 5s);
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
    EXPECT_TRUE(dropped) << "stop() kept the queued tasks";
  });
  pool.stop(); // waits for the four running; the two still queued are dropped
  releaser.join();
  EXPECT_EQ(ran, 4);
  EXPECT_FALSE(pool.post(task));
}

TEST(WorkerPool, IdleThreadsAboveTheMinimumEnd) {
  WorkerPool pool(1, 8, 50ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
  }
  EXPECT_TRUE(sms_test::wait_until([&] { return done == 8; }, 5s));
  EXPECT_GT(pool.threads(), 1u);
  EXPECT_TRUE(sms_test::wait_until([&] { return pool.threads() == 1; }, 5s)) << pool.threads();
  // and a later burst is served again
  for (int i = 0; i < 4; ++i) pool.post([&] { ++done; });
  EXPECT_TRUE(sms_test::wait_until([&] { return done == 12; }, 5s));
}

TEST(WorkerPool, TheQueueIsBoundedByCountAndByBytes) {
  using Posted = WorkerPool::Posted;
  Gate gate;
  WorkerPool byCount(1, 1, 10s, 2, 1000);
  ASSERT_TRUE(byCount.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.waiters(1)); // the one thread is busy: what follows waits
  EXPECT_EQ(byCount.offer([] {}, 1), Posted::queued);
  EXPECT_EQ(byCount.offer([] {}, 1), Posted::queued);
  EXPECT_EQ(byCount.offer([] {}, 1), Posted::full);

  WorkerPool byBytes(1, 1, 10s, 100, 1000);
  ASSERT_TRUE(byBytes.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.waiters(2));
  WorkerPool::Ticket first = 0;
  EXPECT_EQ(byBytes.offer([] {}, 600, &first), Posted::queued);
  EXPECT_EQ(byBytes.offer([] {}, 401), Posted::full);
  EXPECT_EQ(byBytes.offer([] {}, 400), Posted::queued);
  EXPECT_EQ(byBytes.queuedBytes(), 1000u);
  // a job taken back makes its bytes free again
  EXPECT_TRUE(byBytes.takeBack(first));
  EXPECT_FALSE(byBytes.takeBack(first));
  EXPECT_EQ(byBytes.queuedBytes(), 400u);
  EXPECT_EQ(byBytes.offer([] {}, 600), Posted::queued);
  // one larger than the whole bound never fits
  WorkerPool small(1, 1, 10s, 100, 10);
  EXPECT_EQ(small.offer([] {}, 11), Posted::full);
  gate.open();
  EXPECT_TRUE(byBytes.drain(5s));
  EXPECT_EQ(byBytes.queuedBytes(), 0u);
}

TEST(WorkerPool, AJobTakenBackNeverRunsAndItsTaskEndsAtOnce) {
  Gate gate;
  WorkerPool pool(1, 1, 10s);
  ASSERT_TRUE(pool.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.waiters(1));
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  WorkerPool::Ticket ticket = 0;
  ASSERT_EQ(pool.offer([&ran, token] { ++ran; }, 10, &ticket), WorkerPool::Posted::queued);
  token.reset();
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_TRUE(pool.takeBack(ticket));
  EXPECT_TRUE(held.expired()) << "the task taken back is still held";
  EXPECT_EQ(pool.queued(), 0u);
  gate.open();
  EXPECT_TRUE(pool.drain(5s));
  EXPECT_EQ(ran, 0);
  // a job that started cannot be taken back
  std::promise<void> started;
  Gate second;
  ASSERT_EQ(pool.offer(
                [&] {
                  started.set_value();
                  second.wait();
                },
                0, &ticket),
            WorkerPool::Posted::queued);
  started.get_future().wait();
  EXPECT_FALSE(pool.takeBack(ticket));
  EXPECT_FALSE(pool.drain(50ms)) << "one still runs";
  second.open();
  EXPECT_TRUE(pool.drain(5s));
}

TEST(WorkerPool, CloseDropsWhatWaitsAndRefusesLaterJobs) {
  Gate gate;
  WorkerPool pool(1, 1, 10s);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.post([&] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(gate.waiters(1));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  pool.close();
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(pool.offer([&] { ++ran; }), WorkerPool::Posted::stopped);
  EXPECT_FALSE(pool.spare());
  EXPECT_FALSE(pool.drain(50ms)) << "the running one goes on";
  gate.open();
  EXPECT_TRUE(pool.drain(5s));
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, AStopRunOnItsOwnWorkerDetachesItAndTheTaskFinishes) {
  // The task ends the pool's last owner: the stop runs on that worker, which
  // cannot join itself and must finish its task on state that outlives the pool.
  auto pool = std::make_shared<WorkerPool>(1, 2, 10s);
  std::weak_ptr<WorkerPool> alive = pool;
  std::promise<void> finished;
  auto holder = std::make_shared<std::shared_ptr<WorkerPool>>(pool);
  pool.reset();
  ASSERT_TRUE((*holder)->post([holder, &finished] {
    holder->reset(); // the pool is destroyed here, on its own worker
    finished.set_value();
  }));
  ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sms_test::wait_until([&] { return alive.expired(); }, 5s));
}

int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WorkerPool, OptionsStartTheMinimumAtOnceAndKeepIdleThreadsWithZeroIdle) {
  std::thread([] {}).join(); // a sanitizer's own thread appears at the first start
  const int before = processThreads();
  WorkerPool::Options o;
  o.minThreads = 2;
  o.maxThreads = 3;
  o.idle = 0ms; // never end
  o.startMinimum = true;
  WorkerPool pool(o);
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(processThreads(), before + 2);
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.waiters(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  ASSERT_TRUE(pool.drain(5s));
  // with a 0 idle spell the third thread stays (before, 0 ended it at once)
  EXPECT_FALSE(sms_test::wait_until([&] { return pool.threads() < 3; }, 300ms)) << pool.threads();
}

TEST(WorkerPool, AnExceptionLeavingATaskIsReportedAndTheThreadGoesOn) {
  std::mutex mutex;
  std::vector<std::string> reported;
  WorkerPool::Options o;
  o.maxThreads = 1;
  o.onFailure = [&](std::exception_ptr error) {
    std::string what = "other";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    reported.push_back(what);
    throw std::runtime_error("a failing report"); // must not end the worker either
  };
  WorkerPool pool(o);
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.post([] { throw 42; }));
  std::promise<void> after;
  ASSERT_TRUE(pool.post([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(reported, (std::vector<std::string>{"boom", "other"}));
}

TEST(WorkerPool, OfferWithinWaitsForRoomAtMostItsLimit) {
  using Posted = WorkerPool::Posted;
  Gate gate;
  WorkerPool pool(1, 1, 10s, 1, 100);
  ASSERT_TRUE(pool.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.waiters(1));
  ASSERT_EQ(pool.offer([] {}, 10), Posted::queued); // the queue is full now
  // no room comes: refused once the limit has passed, not before
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.offerWithin(
                200ms, [] {}, 10),
            Posted::full);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // one that can never fit the byte bound is refused without waiting
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.offerWithin(
                5s, [] {}, 101),
            Posted::full);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  // room made while it waits: queued, and it runs
  std::promise<void> ran;
  auto waiting = std::async(std::launch::async, [&] {
    return pool.offerWithin(
        10s, [&] { ran.set_value(); }, 10);
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "it did not wait for room";
  gate.open();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Posted::queued);
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  // a close ends the wait at once
  Gate second;
  ASSERT_TRUE(pool.post([&] { second.wait(); }));
  ASSERT_TRUE(second.waiters(1));
  ASSERT_EQ(pool.offer([] {}), Posted::queued);
  auto closed = std::async(std::launch::async, [&] { return pool.offerWithin(10s, [] {}); });
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  pool.close();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), Posted::stopped);
  second.open();
}

} // namespace
} // namespace kvx
