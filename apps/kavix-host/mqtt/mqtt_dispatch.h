#pragma once
// Hands the requests paho delivers to worker threads, which run the
// plugins' handlers (several at once: a handler may wait up to the
// operations' time limit for the media service), then count and log each.
// The threads and the bounded queue are the SDK's kvx::WorkerPool; what is
// MQTT's is here: a request that waits longer than the start limit, or
// past its Message Expiry, is not run: the reaper thread takes it back from
// the pool and refuses it when its time comes.
// Threads: post() runs on paho's callback thread and only queues; the
// queued jobs hold the dispatch by shared_ptr and never touch the client
// once a handler has returned, so that a handler which drops the client's
// last reference does not leave its worker on freed memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KavixCommon.h"
#include "WorkerPool.h"
#include "mqtt/episode.h"

namespace kvx::metrics {
class Counter;
class Histogram;
} // namespace kvx::metrics

namespace kavix_host {

// The series of one plugin topic, looked up once when it is subscribed.
struct TopicMetrics {
  kvx::metrics::Histogram* duration = nullptr;
  kvx::metrics::Counter* ok = nullptr;     // code=0
  kvx::metrics::Counter* failed = nullptr; // code=-1
  kvx::metrics::Counter* other = nullptr;  // any other code
  kvx::metrics::Counter* none = nullptr;   // the handler published no reply
  // not run, by reason (kavix_mqtt_requests_refused_total), in Refusal's order
  kvx::metrics::Counter* refused[6] = {};
  static std::shared_ptr<const TopicMetrics> of(const std::string& pluginTopic);
};

// Why a request was not run. Each has its counter and its warning (once per
// episode); all but retained and expired are answered with an error envelope.
enum class Refusal { retained, tooLarge, queueFull, notStarted, expired, stopping };

// A subscription's handler, found once when its message arrives.
struct MqttRoute {
  std::shared_ptr<const kvx::MqttMessageHandler> handler;
  std::string pluginTopic;
  std::shared_ptr<const TopicMetrics> metrics;
};

struct MqttJob {
  MqttRoute route;
  std::string topic;
  std::string payload;
  std::string replyTopic;  // where the reply goes, as the broker sees it
  std::string handedTopic; // the reply topic as the handler sees it
  bool hasCorrelation = false;
  std::string correlation;
  int qos = 0; // the request's
  std::size_t bytes() const {
    return topic.size() + payload.size() + replyTopic.size() + handedTopic.size() + correlation.size();
  }
};

// One request's access log line: the plugin topic, the node's prefix, the
// reply's code, the handler's time and, when the broker refused the reply,
// why. Written by the destructor: by the last of the worker and paho's
// completion of the reply to let go. Owns what it prints: the client may be
// gone by then.
struct MqttAccessRecord {
  std::string pluginTopic;
  std::string prefix;
  std::string codeText = "none";
  double seconds = 0;
  std::string publishFailure; // set before its holder lets go
  ~MqttAccessRecord();
};

// The message a worker is handling, so that a reply published from inside
// the handler goes where the request asked and carries its correlation data.
struct ReplyContext {
  const std::string& handedTopic; // as the handler was given it
  const std::string& replyTopic;  // as the broker sees it
  bool hasCorrelation;
  const std::string& correlation;
  int requestQos;
  std::shared_ptr<MqttAccessRecord> record;
  bool replied = false;
  bool hasCode = false;
  long code = 0;
};
// The calling worker's request; null on any other thread.
ReplyContext* currentReply();

class MqttDispatch : public std::enable_shared_from_this<MqttDispatch> {
public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t queueLimit = 1000;
    std::size_t queueBytes = 32u << 20;
    std::chrono::milliseconds startLimit{500};
    std::string prefix; // for the access lines
  };
  // Publishes the refusal of a message that is no JSON object on the reply
  // topic handed over; runs on a worker, before any handler.
  using Refuse = std::function<void(const std::string& handedTopic)>;
  // Publishes the host's error envelope for a request not run; never waits.
  using Answer = std::function<void(const MqttJob& job, const std::string& envelope)>;
  MqttDispatch(Limits limits, Refuse refuse, Answer answer);

  void start(int workers);
  // paho's thread: queues the job, to start by `arrived` + the start limit
  // and not at all after `expiresAt`; beyond the queue's bounds, or once
  // leave() was called, it is refused.
  void post(MqttJob job, Clock::time_point arrived, Clock::time_point expiresAt);
  // Counts and logs (once per episode) a request not run and answers it
  // but for retained and expired ones. Any thread; never waits.
  void refuse(const MqttJob& job, Refusal why, const std::string& text);
  // No new jobs are taken; false when that was done before.
  bool leave();
  // No job starts any more: those that wait are refused ("stopping") now.
  void close();
  // Until no handler runs, at most `limit`; false when some still do.
  bool drain(std::chrono::milliseconds limit);
  // close(), then joins the workers and the reaper, but the calling worker
  // (a handler stopping its own client), which ends by itself once it returns.
  void stop();

private:
  // One request from post() until a worker starts it or it is refused:
  // whoever sets `claim` first (1: a worker, 2: the reaper or close) has it.
  struct Pending {
    MqttJob job;
    Clock::time_point startBy;   // refused when not started by then
    Clock::time_point expiresAt; // not run at all after it (Clock::time_point::max(): never)
    kvx::WorkerPool::Ticket ticket = 0;
    std::atomic<int> claim{0};
  };
  kvx::WorkerPool* pool();
  void run(const std::shared_ptr<Pending>& pending);
  void reaperLoop();
  void late(const Pending& pending);
  void handle(const MqttJob& job);

  const Limits limits_;
  const Refuse refuse_;
  const Answer answer_;
  std::atomic<bool> leaving_{false};
  Episode episodes_[6];     // by Refusal
  std::mutex waitingMutex_; // guards waiting_, closed_, posts_, reaperWakes_; taken before the pool's
  std::condition_variable waitingChanged_;
  // queued, by arrival; those a worker started stay until post() or the reaper drops them
  std::deque<std::shared_ptr<Pending>> waiting_;
  bool closed_ = false;
  std::uint64_t posts_ = 0;                                  // jobs queued so far
  Clock::time_point reaperWakes_ = Clock::time_point::min(); // when the sleeping reaper wakes; min: it is awake
  std::mutex threadsMutex_;                                  // guards pool_, reaper_
  std::unique_ptr<kvx::WorkerPool> pool_;                    // made by start()
  std::thread reaper_;
};

} // namespace kavix_host
