// The MQTT requests' worker threads: queue, handler call, metrics and log line.
#include "mqtt/mqtt_dispatch.h"

#include <cstdio>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Metrics.h"
#include "host_log.h"
#include "reply_code.h"

namespace kavix_host {

namespace {

thread_local ReplyContext* workerReply = nullptr;

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

// Counts and logs one request. Static: the client may be gone by now.
void recordRequest(const std::string& pluginTopic, kvx::metrics::Histogram* durationSeries,
                   kvx::metrics::Counter* counter, const std::string& codeText,
                   std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (durationSeries) durationSeries->observe(seconds);
  if (counter) counter->inc();
  auto& logger = log();
  if (!logger.information()) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", seconds * 1000.0);
  Poco::Message line(logger.name(), "MQTT " + pluginTopic + " code=" + codeText + " " + ms + " ms",
                     Poco::Message::PRIO_INFORMATION);
  line.set("topic", pluginTopic);
  line.set("code", codeText);
  line.set("duration_ms", ms);
  logger.log(line);
}

} // namespace

ReplyContext* currentReply() { return workerReply; }

std::shared_ptr<const TopicMetrics> TopicMetrics::of(const std::string& topic) {
  auto metrics = std::make_shared<TopicMetrics>();
  auto& registry = kvx::metrics::registry();
  const char* help = "MQTT requests handled, by plugin topic and the code of the reply";
  auto counter = [&](const char* code) {
    return &registry.counter("kavix_mqtt_requests_total", help, {{"topic", topic}, {"code", code}});
  };
  metrics->duration = &registry.histogram("kavix_mqtt_request_duration_seconds",
                                          "Time from taking an MQTT request to its end", {{"topic", topic}});
  metrics->ok = counter("0");
  metrics->failed = counter("-1");
  metrics->other = counter("other");
  metrics->none = counter("none");
  metrics->dropped = counter("dropped");
  return metrics;
}

MqttDispatch::MqttDispatch(std::size_t queueLimit, Refuse refuse)
    : queueLimit_(queueLimit), refuse_(std::move(refuse)) {}

void MqttDispatch::start(int workers) {
  for (int i = 0; i < std::max(1, workers); ++i) {
    workers_.emplace_back([self = shared_from_this()] { self->workerLoop(); });
  }
}

void MqttDispatch::post(MqttJob job) {
  const TopicMetrics* metrics = job.route.metrics.get(); // the job keeps it when it is dropped
  std::size_t waiting = 0;
  bool firstDrop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || leaving_) return;
    if (jobs_.size() < queueLimit_) {
      jobs_.push_back(std::move(job));
    } else {
      waiting = jobs_.size();
      firstDrop = !overflowing_;
      overflowing_ = true;
    }
  }
  if (waiting == 0) {
    ready_.notify_one();
    return;
  }
  if (metrics) metrics->dropped->inc();
  if (firstDrop) {
    log().warning("MQTT requests dropped: %z messages already wait for a worker (mqtt.workers)", waiting);
  }
}

bool MqttDispatch::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  leaving_ = true;
  return true;
}

void MqttDispatch::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait_for(lock, limit, [&] { return jobs_.empty() && running_ == 0; });
}

void MqttDispatch::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == self) {
      // called from a handler: that worker ends by itself once it returns
      worker.detach();
    } else {
      worker.join();
    }
  }
  workers_.clear();
}

void MqttDispatch::workerLoop() {
  for (;;) {
    MqttJob job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // stopping is set before the client goes: while it is false the client is there
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (jobs_.empty()) overflowing_ = false;
      ++running_;
    }
    handle(job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

void MqttDispatch::handle(const MqttJob& job) {
  const MqttRoute& route = job.route;
  if (!route.handler || !*route.handler) return;
  const auto start = std::chrono::steady_clock::now();
  ReplyContext context{job.handedTopic, job.replyTopic, job.hasCorrelation, job.correlation, job.qos};
  struct Scope {
    explicit Scope(ReplyContext* c) { workerReply = c; }
    ~Scope() { workerReply = nullptr; }
  } scope(&context);

  Poco::JSON::Object::Ptr object;
  try {
    // a fresh parser per message: a parser reused after a failure misreads the next text
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    object = parser.parse(job.payload).extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    object = nullptr;
  }
  if (!object) {
    refuse_(job.handedTopic);
  } else {
    // After the handler nothing here may use the client: the handler may
    // have released its last reference.
    try {
      (*route.handler)(*object, job.handedTopic);
    } catch (const std::exception& e) {
      log().error("MQTT handler of %s failed: %s", job.topic, std::string(e.what()));
    } catch (...) {
      log().error("MQTT handler of %s failed with an unknown exception", job.topic);
    }
  }
  const TopicMetrics& m = *route.metrics;
  kvx::metrics::Counter* counter = m.none;
  std::string codeText = "none";
  if (context.replied) {
    if (!context.hasCode) {
      counter = m.other;
      codeText = "other";
    } else {
      codeText = std::to_string(context.code);
      counter = context.code == 0 ? m.ok : context.code == -1 ? m.failed : m.other;
    }
  }
  recordRequest(route.pluginTopic, m.duration, counter, codeText, start);
}

} // namespace kavix_host
