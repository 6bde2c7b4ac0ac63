// The MQTT requests' worker threads: queue, handler call, metrics and log line.
#include "mqtt/mqtt_dispatch.h"

#include <pthread.h>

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

// Names the calling thread once, for top, perf and /proc: the workers
// would otherwise carry the name of paho's thread that started them.
void nameThread(const char* name) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  pthread_setname_np(pthread_self(), name);
}

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

void writeAccessLine(const MqttAccessRecord& r) {
  auto& logger = log();
  if (!logger.information()) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", r.seconds * 1000.0);
  std::string text = "MQTT " + r.pluginTopic + " code=" + r.codeText + " " + ms + " ms";
  if (!r.prefix.empty()) text += " prefix=" + r.prefix;
  if (!r.publishFailure.empty()) text += " publish=" + r.publishFailure;
  Poco::Message line(logger.name(), text, Poco::Message::PRIO_INFORMATION);
  line.set("topic", r.pluginTopic);
  line.set("code", r.codeText);
  line.set("duration_ms", ms);
  if (!r.prefix.empty()) line.set("prefix", r.prefix);
  if (!r.publishFailure.empty()) line.set("publish", r.publishFailure);
  logger.log(line);
}

} // namespace

ReplyContext* currentReply() { return workerReply; }

MqttAccessRecord::~MqttAccessRecord() {
  try {
    writeAccessLine(*this);
  } catch (...) {
  }
}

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
  const char* reasons[] = {"retained", "too_large", "queue_full", "not_started", "expired", "stopping"};
  for (int i = 0; i < 6; ++i) {
    metrics->refused[i] =
        &registry.counter("kavix_mqtt_requests_refused_total", "MQTT requests not run, by plugin topic and reason",
                          {{"topic", topic}, {"reason", reasons[i]}});
  }
  return metrics;
}

MqttDispatch::MqttDispatch(Limits limits, Refuse refuse, Answer answer)
    : limits_(std::move(limits)), refuse_(std::move(refuse)), answer_(std::move(answer)) {}

void MqttDispatch::start(int workers) {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (pool_) return;
  const auto n = static_cast<std::size_t>(std::max(1, workers));
  // a fixed number of workers: they never end for idling
  pool_ = std::make_unique<kvx::WorkerPool>(n, n, std::chrono::hours(24), limits_.queueLimit, limits_.queueBytes);
  reaper_ = std::thread([self = shared_from_this()] { self->reaperLoop(); });
}

kvx::WorkerPool* MqttDispatch::pool() {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  return pool_.get();
}

void MqttDispatch::post(MqttJob job, Clock::time_point arrived, Clock::time_point expiresAt) {
  kvx::WorkerPool* workers = pool();
  if (leaving_ || !workers) {
    refuse(job, Refusal::stopping, "host stopping");
    return;
  }
  auto pending = std::make_shared<Pending>();
  pending->job = std::move(job);
  pending->startBy = arrived + limits_.startLimit;
  pending->expiresAt = expiresAt;
  const std::size_t bytes = pending->job.bytes();
  kvx::WorkerPool::Posted posted;
  bool wakeReaper = false;
  {
    // held across offer(): the reaper finds the job listed with its ticket
    std::lock_guard<std::mutex> lock(waitingMutex_);
    // Workers never take this lock (no contention with paho's thread): the
    // jobs they started are dropped here, from the front, and by the reaper.
    while (!waiting_.empty() && waiting_.front()->claim.load() != 0) waiting_.pop_front();
    posted =
        closed_ ? kvx::WorkerPool::Posted::stopped
                : workers->offer([self = shared_from_this(), pending] { self->run(pending); }, bytes, &pending->ticket);
    if (posted == kvx::WorkerPool::Posted::queued) {
      waiting_.push_back(pending);
      ++posts_;
      // the reaper is woken only when this job is due before its own wake-up
      wakeReaper = std::min(pending->startBy, pending->expiresAt) < reaperWakes_;
    }
  }
  switch (posted) {
  case kvx::WorkerPool::Posted::queued:
    if (wakeReaper) waitingChanged_.notify_all();
    return;
  case kvx::WorkerPool::Posted::full:
    refuse(pending->job, Refusal::queueFull, "host busy: too many requests wait for a worker");
    return;
  case kvx::WorkerPool::Posted::stopped:
    refuse(pending->job, Refusal::stopping, "host stopping");
    return;
  }
}

void MqttDispatch::refuse(const MqttJob& job, Refusal why, const std::string& text) {
  const int k = static_cast<int>(why);
  if (job.route.metrics) job.route.metrics->refused[k]->inc();
  if (episodes_[k].occur()) {
    const std::string& topic = job.route.pluginTopic.empty() ? job.topic : job.route.pluginTopic;
    switch (why) {
    case Refusal::retained:
      log().warning("MQTT request on %s arrived retained and was not run: a request is an action, publish it "
                    "without the retain flag (counted in kavix_mqtt_requests_refused_total)",
                    topic);
      break;
    case Refusal::tooLarge:
      log().warning("MQTT request on %s refused: %s", topic, text);
      break;
    case Refusal::queueFull: {
      kvx::WorkerPool* workers = pool();
      log().warning("MQTT requests refused: %z wait for a worker already, %z bytes (mqtt.workers, mqtt.queue_bytes)",
                    workers ? workers->queued() : 0, workers ? workers->queuedBytes() : 0);
      break;
    }
    case Refusal::notStarted:
      log().warning("MQTT requests refused: not started within %ld ms of their arrival, every worker busy "
                    "(mqtt.workers)",
                    static_cast<long>(limits_.startLimit.count()));
      break;
    case Refusal::expired:
      log().warning("MQTT request on %s not run: its Message Expiry passed while it waited", topic);
      break;
    case Refusal::stopping:
      log().information("MQTT requests refused: the host is stopping");
      break;
    }
  }
  // a retained request's requester is long gone, an expired one's no longer waits
  if (why == Refusal::retained || why == Refusal::expired) return;
  answer_(job, makeJsonDefault(-1, text));
}

bool MqttDispatch::leave() { return !leaving_.exchange(true); }

void MqttDispatch::close() {
  std::deque<std::shared_ptr<Pending>> left;
  {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    closed_ = true;
    left.swap(waiting_);
  }
  waitingChanged_.notify_all();
  if (kvx::WorkerPool* workers = pool()) workers->close();
  for (const auto& entry : left) {
    const Pending& pending = *entry;
    int queued = 0;
    if (!entry->claim.compare_exchange_strong(queued, 2)) continue; // a worker has it
    if (Clock::now() >= pending.expiresAt) {
      refuse(pending.job, Refusal::expired, "");
    } else {
      refuse(pending.job, Refusal::stopping, "host stopping");
    }
  }
}

bool MqttDispatch::drain(std::chrono::milliseconds limit) {
  kvx::WorkerPool* workers = pool();
  return !workers || workers->drain(limit);
}

void MqttDispatch::stop() {
  close();
  std::thread reaper;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    reaper.swap(reaper_);
  }
  if (reaper.joinable()) reaper.join();
  // joins the workers but the calling one (a handler stopping its own
  // client), which ends by itself once it returns
  if (kvx::WorkerPool* workers = pool()) workers->stop();
}

void MqttDispatch::late(const Pending& pending) {
  if (Clock::now() >= pending.expiresAt) {
    refuse(pending.job, Refusal::expired, "");
  } else {
    refuse(pending.job, Refusal::notStarted,
           "host busy: the request could not start within " + std::to_string(limits_.startLimit.count()) + " ms");
  }
}

void MqttDispatch::run(const std::shared_ptr<Pending>& pending) {
  int queued = 0;
  if (!pending->claim.compare_exchange_strong(queued, 1)) return; // refused already
  // closed before the client goes: while jobs start the client is there
  const auto now = Clock::now();
  if (now >= pending->expiresAt || now >= pending->startBy) {
    late(*pending);
  } else {
    // the job is this worker's now: the shell left in waiting_ holds no bytes
    const MqttJob job = std::move(pending->job);
    nameThread("mqtt-worker");
    handle(job);
  }
}

void MqttDispatch::reaperLoop() {
  kvx::WorkerPool* workers = pool();
  // While requests flow, the reaper wakes by itself at least once per start
  // limit, so that post() need not wake it for each request (a thread
  // switch per request): a job that arrives while it sleeps is due after
  // that wake-up unless its expiry is sooner. After a quiet spell it sleeps
  // until the next request wakes it.
  const auto tick = std::max<Clock::duration>(limits_.startLimit, std::chrono::milliseconds(100));
  nameThread("mqtt-reaper");
  std::unique_lock<std::mutex> lock(waitingMutex_);
  std::uint64_t seen = posts_;
  while (!closed_) {
    auto due = Clock::time_point::max();
    for (const auto& entry : waiting_) {
      if (entry->claim.load() == 0) due = std::min({due, entry->startBy, entry->expiresAt});
    }
    if (due == Clock::time_point::max() && posts_ != seen) due = Clock::now() + tick;
    seen = posts_;
    reaperWakes_ = due;
    if (due == Clock::time_point::max()) {
      waitingChanged_.wait(lock);
    } else {
      waitingChanged_.wait_until(lock, due);
    }
    reaperWakes_ = Clock::time_point::min(); // awake: it looks at every job before it sleeps again
    if (closed_) break;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Pending>> overdue;
    std::deque<std::shared_ptr<Pending>> kept;
    for (auto& entry : waiting_) {
      if (entry->claim.load() != 0) continue; // started: done with here
      if (entry->startBy <= now || entry->expiresAt <= now) {
        overdue.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    waiting_.swap(kept);
    lock.unlock();
    kept.clear();
    for (const auto& pending : overdue) {
      int queued = 0;
      if (!pending->claim.compare_exchange_strong(queued, 2)) continue; // a worker started it
      // its room in the queue is free again
      workers->takeBack(pending->ticket);
      this->late(*pending);
    }
    overdue.clear();
    lock.lock();
  }
}

void MqttDispatch::handle(const MqttJob& job) {
  const MqttRoute& route = job.route;
  if (!route.handler || !*route.handler) return;
  // a request that runs ends the episodes of refusals for want of room or time
  for (const Refusal why : {Refusal::queueFull, Refusal::notStarted, Refusal::tooLarge}) {
    if (const std::size_t n = episodes_[static_cast<int>(why)].end(); n > 1) {
      log().information("MQTT requests run again after %z refusals", n);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto record = std::make_shared<MqttAccessRecord>();
  record->pluginTopic = route.pluginTopic;
  record->prefix = limits_.prefix;
  ReplyContext context{job.handedTopic, job.replyTopic, job.hasCorrelation, job.correlation, job.qos, record};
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
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (m.duration) m.duration->observe(seconds);
  if (counter) counter->inc();
  record->codeText = codeText;
  record->seconds = seconds;
  // the line is written once this and the reply's completion have let go
}

} // namespace kavix_host
