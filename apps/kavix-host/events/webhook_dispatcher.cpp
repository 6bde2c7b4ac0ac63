// Webhook queues, retries, metrics and health; the I/O thread that runs them.
#include "events/webhook_dispatcher.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Metrics.h"
#include "events/bounded_queue.h"
#include "events/episode.h"
#include "events/event_record.h"
#include "events/webhook_sender.h"
#include "events/webhook_signing.h"

namespace kavix_host::events {

namespace net = boost::asio;

namespace {

// what a queued event costs beside its body
constexpr std::size_t pendingOverhead = 128;

// One event waiting for one hook. The body is shared by the hooks that want the event, so a
// fan-out holds the text once; queuedAt is set in offer, so the latency measured in onResult
// includes the time in the queue.
struct Pending {
  std::shared_ptr<const std::string> body;
  std::string id;
  std::string kind;
  WebhookDispatcher::Clock::time_point queuedAt;
};

// Accepts 1 to 64 characters from a small ASCII set. body() clears a kind that fails, so such an
// event goes out without an "event" field and is matched against each hook's settings with an
// empty kind.
bool safeKind(const std::string& kind) {
  if (kind.empty() || kind.size() > 64) return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// UTC with milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string isoTime(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

} // namespace

// One webhook with its queue, sender and counters. Its members divide by who may touch them: some
// belong to the I/O thread, some are guarded by mutex, and failingSince is atomic so that status()
// can read it without the lock. An event moves from queue to current and stays there until it is
// delivered, rejected or given up at shutdown.
struct WebhookDispatcher::Hook {
  Hook(net::io_context& io, WebhookSettings settingsIn)
      : settings(std::move(settingsIn)), sender(io, settings), timer(io), random(std::random_device{}()),
        queue(settings.queueBytes, settings.queueCount),
        delivered(metric().counter("kavix_webhook_delivered_total", "Webhook events delivered (2xx)", labels())),
        retried(metric().counter("kavix_webhook_retries_total", "Webhook attempts failed and retried", labels())),
        droppedOverflow(dropped("overflow")), droppedRejected(dropped("rejected")),
        droppedShutdown(dropped("shutdown")),
        queueBytes(metric().gauge("kavix_webhook_queue_bytes", "Bytes of webhook events not yet delivered", labels())),
        queueEvents(metric().gauge("kavix_webhook_queue_events", "Webhook events not yet delivered", labels())),
        latency(metric().histogram("kavix_webhook_delivery_seconds",
                                   "From an event's arrival at a webhook to its delivery, retries included",
                                   labels())) {}

  static kvx::metrics::Registry& metric() { return kvx::metrics::registry(); }
  kvx::metrics::Labels labels() const { return {{"hook", settings.name}}; }
  kvx::metrics::Counter& dropped(const char* reason) {
    return metric().counter("kavix_webhook_dropped_total", "Webhook events given up",
                            {{"hook", settings.name}, {"reason", reason}});
  }
  // Under `mutex`.
  void publishQueueLocked() {
    // currentBytes is the event already taken from the queue. It includes pendingOverhead, so it
    // is nonzero whenever an event is in hand, even one with an empty body, and can serve as the
    // flag for counting it.
    queueBytes.set(static_cast<std::int64_t>(queue.bytes() + currentBytes));
    queueEvents.set(static_cast<std::int64_t>(queue.size() + (currentBytes ? 1 : 0)));
  }

  const WebhookSettings settings; // before sender, which keeps a reference
  WebhookSender sender;

  // I/O thread only
  net::steady_timer timer;
  std::mt19937_64 random;
  std::optional<Pending> current;
  // Counts the retries of the current event and sets its backoff; pump() resets it for each new
  // event, while failedAttempts runs on across events.
  unsigned attempt = 0;
  std::size_t failedAttempts = 0; // since the last delivery
  Episode refused;                // answers that rejected an event

  mutable std::mutex mutex; // guards the members below
  DropOldestQueue<Pending> queue;
  Episode overflow;
  std::atomic<bool> busy{false}; // a delivery chain runs on the I/O thread (written under mutex)
  std::size_t currentBytes = 0;
  std::string lastError;

  std::atomic<std::int64_t> failingSince{0}; // steady-clock ns of the first failure in a row, 0: none

  kvx::metrics::Counter& delivered;
  kvx::metrics::Counter& retried;
  kvx::metrics::Counter& droppedOverflow;
  kvx::metrics::Counter& droppedRejected;
  kvx::metrics::Counter& droppedShutdown;
  kvx::metrics::Gauge& queueBytes;
  kvx::metrics::Gauge& queueEvents;
  kvx::metrics::Histogram& latency;
};

// Owns the I/O loop and the hooks. The vector is filled here and not changed afterwards, so
// offer() walks it without a lock, and handlers may keep Hook references for as long as the loop
// runs.
struct WebhookDispatcher::Impl {
  Impl(std::vector<WebhookSettings> settings, Poco::Logger& logIn) : log(logIn), work(net::make_work_guard(io)) {
    for (auto& s : settings) hooks.push_back(std::make_unique<Hook>(io, std::move(s)));
  }

  void pump(Hook& hook);
  void sendCurrent(Hook& hook);
  void onResult(Hook& hook, AttemptResult result);

  Poco::Logger& log;
  // io before the hooks: their timers and sockets must go before it
  net::io_context io;
  // Keeps io.run() from returning while no hook has work; stop() releases it.
  net::executor_work_guard<net::io_context::executor_type> work;
  std::vector<std::unique_ptr<Hook>> hooks;
  std::thread thread;
  std::atomic<bool> stopping{false}; // offer() takes nothing more
  bool ioStopping = false;           // I/O thread only: no new attempt starts

  std::mutex idleMutex; // with idle: stop() waits for the hooks to go idle
  std::condition_variable idle;
};

WebhookDispatcher::WebhookDispatcher(std::vector<WebhookSettings> hooks, Poco::Logger& log)
    : impl_(std::make_unique<Impl>(std::move(hooks), log)) {}

WebhookDispatcher::~WebhookDispatcher() { stop(std::chrono::milliseconds(0)); }

bool WebhookDispatcher::empty() const { return impl_->hooks.empty(); }

void WebhookDispatcher::start() {
  // A second call while the thread exists does nothing, and without hooks no thread is made.
  if (impl_->thread.joinable() || impl_->hooks.empty()) return;
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        // An exception thrown by a handler leaves run() but does not stop the context, so the loop
        // enters it again and the other hooks carry on. A normal return means the loop was
        // stopped.
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        impl->log.error("webhook I/O thread: %s", std::string(e.what()));
      }
    }
  });
}

// Wraps a payload in the JSON envelope that receivers get, and reports the kind found in it, or an
// empty one, through kindOut when that is given.
std::string WebhookDispatcher::body(const std::string& id, const std::string& source, std::string_view payload,
                                    std::chrono::system_clock::time_point time, std::string* kindOut) {
  std::string kind;
  bool json = false;
  // Only a JSON object or array is embedded as it stands. Anything else, a bare number or invalid
  // UTF-8 for instance, is sent as a JSON string, which keeps the envelope parseable.
  if (!payload.empty() && (payload.front() == '{' || payload.front() == '[') && isUtf8(payload)) {
    try {
      Poco::JSON::Parser parser;
      const Poco::Dynamic::Var value = parser.parse(std::string(payload));
      json = true;
      if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
        const auto& object = value.extract<Poco::JSON::Object::Ptr>();
        if (object && object->has("event") && object->get("event").isString()) {
          kind = object->get("event").convert<std::string>();
          if (!safeKind(kind)) kind.clear();
        }
      }
    } catch (const std::exception&) {
      // The flag may already be true when reading the kind throws, so it is taken back here.
      json = false;
    }
  }
  std::string out;
  out.reserve(payload.size() + 160);
  out += "{\"id\":";
  appendJsonString(out, id);
  out += ",\"type\":\"media_event\"";
  if (!kind.empty()) {
    out += ",\"event\":";
    appendJsonString(out, kind);
  }
  out += ",\"source\":";
  appendJsonString(out, source);
  out += ",\"time\":\"" + isoTime(time) + "\",\"data\":";
  if (json) {
    // Appends the original bytes rather than the parsed value, so key order and number spelling
    // stay as the plugin wrote them.
    out.append(payload);
  } else {
    appendJsonString(out, payload);
  }
  out += '}';
  if (kindOut) *kindOut = kind;
  return out;
}

void WebhookDispatcher::offer(const std::string& id, const std::string& source, std::string_view payload,
                              std::chrono::system_clock::time_point time) {
  if (impl_->hooks.empty() || impl_->stopping) return;
  std::string kind;
  // Built once, before the loop, with no hook's lock held; each queue entry then only adds a
  // reference to it.
  auto text = std::make_shared<const std::string>(body(id, source, payload, time, &kind));
  const auto now = Clock::now();
  for (auto& hookPtr : impl_->hooks) {
    Hook& hook = *hookPtr;
    if (!hook.settings.wants(kind)) continue;
    std::size_t dropped = 0;
    bool firstDrop = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(hook.mutex);
      dropped = hook.queue.push(Pending{text, id, kind, now}, text->size() + pendingOverhead);
      firstDrop = dropped > 0 && hook.overflow.hit(dropped);
      // busy is tested and set under the same lock in which pump() finds the queue empty and
      // clears it. Either pump() sees this event, or this call sees busy false and posts a new
      // pump. Split across two locks, an event could be left in the queue with nobody to send it.
      wake = !hook.busy;
      hook.busy = true;
      hook.publishQueueLocked();
    }
    if (dropped > 0) hook.droppedOverflow.inc(dropped);
    if (firstDrop) {
      impl_->log.warning("webhook %s: queue full (%z bytes), dropping its oldest events until it drains",
                         hook.settings.name, hook.settings.queueBytes);
    }
    // Posted rather than called, because current, timer and sender belong to the I/O thread; it
    // also spares the caller the delivery itself.
    if (wake) net::post(impl_->io, [impl = impl_.get(), &hook] { impl->pump(hook); });
  }
}

// Takes the next event in hand, or marks the hook idle when there is none. It runs when offer()
// wakes an idle hook and after onResult() has finished with an event, so current is empty on
// entry.
void WebhookDispatcher::Impl::pump(Hook& hook) {
  if (ioStopping) return;
  std::size_t episode = 0;
  {
    std::lock_guard<std::mutex> lock(hook.mutex);
    // an overflow ends once the queue is back under half its bound
    if (hook.overflow.open() && hook.queue.bytes() <= hook.queue.maxBytes() / 2) episode = hook.overflow.end();
    if (hook.queue.empty()) {
      hook.currentBytes = 0;
      hook.publishQueueLocked();
      hook.busy = false;
    } else {
      hook.current = hook.queue.pop();
      hook.currentBytes = hook.current->body->size() + pendingOverhead;
      hook.publishQueueLocked();
    }
  }
  if (episode > 0) {
    log.warning("webhook %s: %z events dropped while its queue was full", hook.settings.name, episode);
  }
  // Read without the mutex, since current belongs to this thread until stop() has joined it.
  if (!hook.current) {
    // taken and released so that stop() cannot miss the notice between its check and its wait
    { std::lock_guard<std::mutex> idleLock(idleMutex); }
    idle.notify_all();
    return;
  }
  hook.attempt = 0;
  sendCurrent(hook);
}

void WebhookDispatcher::Impl::sendCurrent(Hook& hook) {
  // A retry timer may already have fired when stop() cancels it, so its handler can still arrive
  // here.
  if (ioStopping || !hook.current) return;
  hook.sender.send(hook.current->body, hook.current->id, hook.current->kind,
                   [this, &hook](AttemptResult result) { onResult(hook, std::move(result)); });
}

// Ends one attempt. Delivered and rejected both finish the event and pump the next; any other
// outcome keeps it in current and arms the timer, so the events behind it wait until it is
// settled.
void WebhookDispatcher::Impl::onResult(Hook& hook, AttemptResult result) {
  if (ioStopping || !hook.current) return;
  const auto now = Clock::now();
  using Outcome = AttemptResult::Outcome;
  if (result.outcome == Outcome::delivered) {
    hook.delivered.inc();
    hook.latency.observe(std::chrono::duration<double>(now - hook.current->queuedAt).count());
    // Reads and clears the failure mark in one step, so the recovery is logged once per run of
    // failures. failedAttempts must be reset after this message, which reports it.
    if (hook.failingSince.exchange(0) != 0) {
      log.information("webhook %s: delivering again after %z failed attempts", hook.settings.name, hook.failedAttempts);
    }
    if (const std::size_t refused = hook.refused.end()) {
      log.warning("webhook %s: %z events were refused by the receiver and dropped", hook.settings.name, refused);
    }
    hook.failedAttempts = 0;
    hook.current.reset();
    pump(hook);
    return;
  }
  // Read before the mark is set below, so it is true only for the first failure since the last
  // delivery; later ones are counted without the "delivery failed" warning.
  const bool firstFailure = hook.failingSince.load() == 0;
  if (firstFailure)
    hook.failingSince = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  ++hook.failedAttempts;
  {
    // status() copies this string from other threads. A later delivery does not clear it, so it
    // names the latest failure, not necessarily a present one.
    std::lock_guard<std::mutex> lock(hook.mutex);
    hook.lastError = result.error;
  }
  if (result.outcome == Outcome::rejected) {
    // A rejection drops the event but still counts as a failure: failingSince stays set until
    // something is delivered, so a receiver that refuses everything shows up in failing().
    hook.droppedRejected.inc();
    if (hook.refused.hit()) {
      log.warning("webhook %s: the receiver %s event %s; dropped (not retried)", hook.settings.name, result.error,
                  hook.current->id);
    }
    hook.current.reset();
    pump(hook);
    return;
  }
  hook.retried.inc();
  if (firstFailure) {
    log.warning("webhook %s: delivery failed (%s); retrying with backoff", hook.settings.name, result.error);
  }
  // The count is passed before it is raised, so an event's first retry uses 0.
  auto delay = backoffDelay(hook.attempt++, hook.settings.retryMin, hook.settings.retryMax, hook.random);
  // The receiver's wish can lengthen the wait but not shorten it, and retryMax caps it. With a
  // retryMax of 60 s and a delay of 8 s, a wish of 5 s gives 8 s, 20 s gives 20 s and 300 s gives
  // 60 s.
  if (result.retryAfter) delay = std::max(delay, std::min(*result.retryAfter, hook.settings.retryMax));
  hook.timer.expires_after(delay);
  hook.timer.async_wait([this, &hook](const boost::system::error_code& ec) {
    if (!ec) sendCurrent(hook);
  });
}

// Shuts down in a fixed order: refuse new events, wait up to drain for the hooks to go idle, stop
// the loop on its own thread, join it, then count what is left as dropped.
void WebhookDispatcher::stop(std::chrono::milliseconds drain) {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) {
    // Only the first call does the work; a later one at most waits for the thread, and skips that
    // on the I/O thread, which cannot join itself.
    if (impl.thread.joinable() && impl.thread.get_id() != std::this_thread::get_id()) impl.thread.join();
    return;
  }
  if (impl.thread.joinable()) {
    {
      std::unique_lock<std::mutex> lock(impl.idleMutex);
      // busy covers queued events, the one in hand and a pending retry, so a hook whose receiver
      // is down uses up the whole drain. A drain of zero only checks once.
      impl.idle.wait_for(lock, drain, [&] {
        for (const auto& hook : impl.hooks)
          if (hook->busy) return false;
        return true;
      });
    }
    // Posted because the timers, the senders and ioStopping belong to the I/O thread. The flag is
    // set first, so that handlers run after this point return without starting an attempt.
    net::post(impl.io, [&impl] {
      impl.ioStopping = true;
      for (auto& hook : impl.hooks) {
        hook->timer.cancel();
        hook->sender.cancel();
      }
      impl.work.reset();
      impl.io.stop(); // a name lookup under way is not waited for
    });
    impl.thread.join();
  }
  for (auto& hook : impl.hooks) {
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(hook->mutex);
      // With the thread joined, current may be touched from here. The event in hand is counted
      // too, since its delivery was not confirmed. This also runs when the thread was never
      // started.
      left = hook->queue.clear() + (hook->current ? 1 : 0);
      hook->current.reset();
      hook->currentBytes = 0;
      hook->publishQueueLocked();
    }
    if (left == 0) continue;
    hook->droppedShutdown.inc(left);
    impl.log.warning("webhook %s: %z events undelivered at shutdown", hook->settings.name, left);
  }
}

// Takes each hook's lock only for its queue figures and last error; counters and failingSince are
// read outside it, so a status may mix values from slightly different moments.
std::vector<WebhookDispatcher::HookStatus> WebhookDispatcher::status(Clock::time_point now) const {
  std::vector<HookStatus> out;
  for (const auto& hookPtr : impl_->hooks) {
    const Hook& hook = *hookPtr;
    HookStatus s;
    s.name = hook.settings.name;
    s.delivered = hook.delivered.value();
    s.retried = hook.retried.value();
    s.dropped = hook.droppedOverflow.value() + hook.droppedRejected.value() + hook.droppedShutdown.value();
    {
      std::lock_guard<std::mutex> lock(hook.mutex);
      s.queued = hook.queue.size() + (hook.currentBytes ? 1 : 0);
      s.queueBytes = hook.queue.bytes() + hook.currentBytes;
      s.lastError = hook.lastError;
    }
    const std::int64_t since = hook.failingSince.load();
    if (since != 0) {
      const auto start = Clock::time_point(std::chrono::nanoseconds(since));
      s.failingFor = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<WebhookDispatcher::HookStatus> WebhookDispatcher::failing(std::chrono::milliseconds limit,
                                                                      Clock::time_point now) const {
  std::vector<HookStatus> out;
  // A hook that is not failing has no failingFor and is left out, as is one failing for exactly
  // the limit.
  for (auto& s : status(now))
    if (s.failingFor && *s.failingFor > limit) out.push_back(std::move(s));
  return out;
}

} // namespace kavix_host::events
