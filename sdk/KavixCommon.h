#pragma once
// Host SDK, library KavixCommon: configuration, logger name, replies, HTTP
// API registry, MQTT client interface and worker pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Util/JSONConfiguration.h>

namespace kvx {

// The process-wide configuration; usable while a library is being loaded.
Poco::Util::JSONConfiguration& configInstance();

// Name of the logger that plugins write to (Poco::Logger::get).
std::string logName();

using HttpApiHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                          const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                                          const Poco::JSON::Object&)>;

// The host's HTTP API registry. One handler per path: registering a path
// again replaces its handler. The host dispatches requests with dispatch()
// and withdraws a plugin's routes with clear() before the plugin goes.
class WebApiBasic {
public:
  WebApiBasic() = default;
  WebApiBasic(const WebApiBasic&) = delete;
  WebApiBasic& operator=(const WebApiBasic&) = delete;
  virtual ~WebApiBasic() = default;

  void apiRegist(std::string path, HttpApiHandler handler);

  // A path's handler as found by find(), carried to the thread that calls
  // it: the path is looked up once per request. Empty when none was found.
  class Route {
  public:
    explicit operator bool() const { return !handler_.expired(); }

  private:
    friend class WebApiBasic;
    std::weak_ptr<const HttpApiHandler> handler_;
    std::uint64_t generation_ = 0; // of the registry when found; clear() moves it on
  };
  Route find(const std::string& path) const;

  // Runs the route's handler (without holding the registry's lock). Returns
  // false, and does nothing, when the route is empty, or its handler has been
  // replaced or withdrawn (clear()) since find().
  bool call(const Route& route, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
            const std::unordered_map<std::string, std::string>& headers, Poco::JSON::Object& extra,
            const Poco::JSON::Object& params);

  // find() and call() at once.
  bool dispatch(const std::string& path, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const std::unordered_map<std::string, std::string>& headers, Poco::JSON::Object& extra,
                const Poco::JSON::Object& params);

  bool has(const std::string& path) const;
  std::vector<std::string> paths() const;

  // Withdraws every route; returns once no handler of this registry runs
  // any more on another thread (handlers are bounded by the operations' own
  // time limit; the wait gives up after clearWaitLimit). Returns whether
  // the registry went idle in time.
  bool clear();

  static constexpr std::chrono::seconds clearWaitLimit{30};

private:
  mutable std::mutex mutex_; // guards every member below
  std::condition_variable idle_;
  std::vector<std::thread::id> running_; // one entry per handler running now
  // Shared so that a Route can tell whether its handler is still the one
  // registered; a call holds its own reference while it runs.
  std::unordered_map<std::string, std::shared_ptr<const HttpApiHandler>> handlers_;
  std::uint64_t generation_ = 0;   // moved on by clear()
  std::vector<std::string> order_; // registration order of the paths
};

using MqttMessageHandler = std::function<void(const Poco::JSON::Object&, std::string)>;

// The host's MQTT client, implemented by the host program over a broker and
// by tests in memory. Subscribing a topic again replaces its handler.
class MqttClient {
public:
  virtual ~MqttClient() = default;
  virtual void Subscribe(MqttMessageHandler handler, std::string topic, int qos) = 0;
  // qos: MQTT service level. isReply: 1 when the payload answers the message
  // being handled on this thread (the host copies its correlation data).
  // waitSeconds: how long to wait for the broker's acknowledgement.
  virtual bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) = 0;
};

// Worker pool, a facade over kvx::WorkerPool (WorkerPool.h): start() queues
// the task; the destructor drops tasks not yet started, waits for running
// ones, and no task runs after it. An exception that leaves a task is logged
// (error, logName() logger) and the thread goes on. Destroyed from inside one
// of its own tasks, it waits for the other threads and leaves its own to
// finish that task alone.
class ThreadPool {
public:
  // minThreads (started with the pool), maxThreads, idleSeconds (an idle
  // thread above the minimum ends after this; 0: never), queueLimit (0:
  // unbounded; otherwise start() waits for room, at most roomWaitLimit).
  ThreadPool(int minThreads, int maxThreads, int idleSeconds, int queueLimit);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task; a pool that has been shut down drops it. Throws
  // std::runtime_error when the queue had no room within roomWaitLimit, and
  // std::system_error when the pool has no thread and none can be started;
  // the task is then destroyed, not run.
  void start(std::function<void()> task);
  static constexpr std::chrono::seconds roomWaitLimit{30};

  // Bounds what tryStart() may hold at once: tasks it accepted that have not
  // ended yet (waiting or running), and the bytes declared for them. Tasks of
  // start() are not counted. 0: no bound (the default). Any thread.
  void setQueueBound(std::size_t maxTasks, std::size_t maxBytes);

  // Queues the task if it fits the bound and never waits. `bytes` is what the
  // task holds (its captures); it counts until the task has ended and its
  // captures are gone. Returns false, with nothing queued, when the task does
  // not fit (one larger than the byte bound never does), when queueLimit is
  // reached, when the pool has been shut down or when no thread can be started.
  bool tryStart(std::function<void()> task, std::size_t bytes);

  // Ends the pool as the destructor does; later calls do nothing. Lets an
  // owner end the tasks before the objects they use go.
  void shutdown();

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace kvx

// The host's refusal reply: compact {"code":…,"msg":…}.
std::string makeJsonDefault(int code, std::string message);
