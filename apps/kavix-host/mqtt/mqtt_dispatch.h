#pragma once
// Hands the requests paho delivers to worker threads, which run the
// plugins' handlers (several at once: a handler may wait up to the
// operations' time limit for the media service), then count and log each.
// Threads: post() runs on paho's callback thread and only queues; the
// workers hold the dispatch by shared_ptr and never touch the client once a
// handler has returned, so that a handler which drops the client's last
// reference does not leave its worker on freed memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KavixCommon.h"

namespace kvx::metrics {
class Counter;
class Histogram;
} // namespace kvx::metrics

namespace kavix_host {

// The series of one plugin topic, looked up once when it is subscribed.
struct TopicMetrics {
  kvx::metrics::Histogram* duration = nullptr;
  kvx::metrics::Counter* ok = nullptr;      // code=0
  kvx::metrics::Counter* failed = nullptr;  // code=-1
  kvx::metrics::Counter* other = nullptr;   // any other code
  kvx::metrics::Counter* none = nullptr;    // the handler published no reply
  kvx::metrics::Counter* dropped = nullptr; // no room in the queue
  static std::shared_ptr<const TopicMetrics> of(const std::string& pluginTopic);
};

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
};

// The message a worker is handling, so that a reply published from inside
// the handler goes where the request asked and carries its correlation data.
struct ReplyContext {
  const std::string& handedTopic; // as the handler was given it
  const std::string& replyTopic;  // as the broker sees it
  bool hasCorrelation;
  const std::string& correlation;
  int requestQos;
  bool replied = false;
  bool hasCode = false;
  long code = 0;
};
// The calling worker's request; null on any other thread.
ReplyContext* currentReply();

class MqttDispatch : public std::enable_shared_from_this<MqttDispatch> {
public:
  // Publishes the refusal of a message that is no JSON object on the reply
  // topic handed over; runs on a worker, before any handler.
  using Refuse = std::function<void(const std::string& handedTopic)>;
  MqttDispatch(std::size_t queueLimit, Refuse refuse);

  void start(int workers);
  // paho's thread: queues the job; beyond the queue's limit it is dropped,
  // counted and logged once per episode. Nothing once leave() was called.
  void post(MqttJob job);
  // No new jobs are taken; false when that was done before.
  bool leave();
  // Until the queue is empty and no handler runs, at most `limit`.
  void drain(std::chrono::milliseconds limit);
  // No handler starts any more; joins the workers, but the calling one (a
  // handler stopping its own client), which ends by itself once it returns.
  void stop();

private:
  void workerLoop();
  void handle(const MqttJob& job);

  const std::size_t queueLimit_;
  const Refuse refuse_;
  std::mutex mutex_; // guards every member below
  std::condition_variable ready_;
  std::condition_variable idle_; // jobs empty and no handler running
  std::deque<MqttJob> jobs_;
  int running_ = 0;
  bool stopping_ = false;
  bool leaving_ = false;     // no new jobs are taken
  bool overflowing_ = false; // a drop has been logged in this episode
  std::vector<std::thread> workers_;
};

} // namespace kavix_host
