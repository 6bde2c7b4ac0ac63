// The stand-in KavixCommon: configuration, logger name, refusal text, route
// registry and a plain worker pool.
#include "KavixCommon.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace kvx {

// The object is built on first use and shared by all callers, so a key set by one test stays until
// it is removed.
Poco::Util::JSONConfiguration& configInstance() {
  static Poco::Util::JSONConfiguration config;
  return config;
}

std::string logName() { return "StandIn"; }

namespace {
struct Routes {
  std::mutex mutex;
  std::unordered_map<std::string, HttpApiHandler> handlers;
};
Routes& routes() {
  static Routes r;
  return r;
}
} // namespace

// Registering a path again replaces its earlier handler.
void WebApiBasic::apiRegist(std::string path, HttpApiHandler handler) {
  std::lock_guard<std::mutex> lock(routes().mutex);
  routes().handlers[path] = std::move(handler);
}

// Shared by the pool and its workers; mutex guards tasks and stopping, while threads is touched
// only by the constructor and destructor.
struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  bool stopping = false;
};

ThreadPool::ThreadPool(int, int maxThreads, int, int) : state_(std::make_shared<State>()) {
  // Clamps the worker count to 1 to 4: 0 gives 1 and 16 gives 4. The other three parameters have
  // no effect.
  const int n = maxThreads < 1 ? 1 : (maxThreads > 4 ? 4 : maxThreads);
  for (int i = 0; i < n; ++i) {
    state_->threads.emplace_back([s = state_] {
      std::unique_lock<std::mutex> lock(s->mutex);
      for (;;) {
        s->ready.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
        // Checked before the queue, so a stopping pool starts no further task.
        if (s->stopping) return;
        std::function<void()> task = std::move(s->tasks.front());
        s->tasks.pop_front();
        lock.unlock();
        // An exception that escaped the thread function would end the whole process.
        try {
          task();
        } catch (...) {
        }
        // Destroys the task's captures before the mutex is taken again, so their destructors may
        // call start().
        task = nullptr;
        lock.lock();
      }
    });
  }
}

// Tasks already running are waited for; queued ones are dropped unrun and destroyed after the
// joins, with the mutex free.
ThreadPool::~ThreadPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->ready.notify_all();
  for (auto& t : state_->threads) t.join();
}

void ThreadPool::start(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->ready.notify_one();
}

} // namespace kvx

std::string makeJsonDefault(int code, std::string message) {
  Poco::JSON::Object reply;
  reply.set("code", code);
  reply.set("msg", std::move(message));
  std::ostringstream out;
  // Indent 0 keeps the text on one line: code 1 and message "x" give {"code":1,"msg":"x"}.
  reply.stringify(out, 0, -1);
  return out.str();
}

namespace standin {
// Returns a copy, so the caller runs the handler without the registry mutex; an unknown path gives
// an empty function.
kvx::HttpApiHandler routeHandler(const std::string& path) {
  std::lock_guard<std::mutex> lock(kvx::routes().mutex);
  auto it = kvx::routes().handlers.find(path);
  return it == kvx::routes().handlers.end() ? kvx::HttpApiHandler() : it->second;
}
void clearRoutes() {
  // Declared before the lock, so the handlers are destroyed after the mutex is released.
  std::unordered_map<std::string, kvx::HttpApiHandler> gone;
  std::lock_guard<std::mutex> lock(kvx::routes().mutex);
  gone.swap(kvx::routes().handlers);
}
} // namespace standin
