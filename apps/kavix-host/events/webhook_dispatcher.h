#pragma once
// Webhooks: each media event POSTed, signed, to every hook that wants its
// kind, at least once and in order per hook. Each hook has its own queue
// (bounded by bytes and count, oldest dropped first) and one attempt in
// flight; retries wait an exponential backoff with full jitter. All network
// work runs on one I/O thread of asynchronous operations, so a slow or dead
// receiver holds only its own hook: offer() never waits for one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <Poco/Logger.h>

#include "events/webhook_settings.h"

namespace kavix_host::events {

class WebhookDispatcher {
public:
  using Clock = std::chrono::steady_clock;

  // Throws std::invalid_argument when a hook's CA file cannot be used.
  WebhookDispatcher(std::vector<WebhookSettings> hooks, Poco::Logger& log);
  ~WebhookDispatcher();
  WebhookDispatcher(const WebhookDispatcher&) = delete;
  WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

  void start();
  bool empty() const;

  // Any thread (the event hub's): queues the media event `payload`, whose
  // record id is `id`, for every hook that wants its kind (the payload's
  // "event" member). Waits for nothing but each hook's queue lock.
  void offer(const std::string& id, const std::string& source, std::string_view payload,
             std::chrono::system_clock::time_point time);

  // Lets the hooks deliver what they hold for at most `drain`, then ends the
  // I/O thread; what is left undelivered is counted as dropped and logged.
  void stop(std::chrono::milliseconds drain);

  struct HookStatus {
    std::string name;
    std::uint64_t delivered = 0;
    std::uint64_t retried = 0;
    std::uint64_t dropped = 0;
    std::size_t queued = 0; // the one in flight included
    std::size_t queueBytes = 0;
    std::optional<std::chrono::milliseconds> failingFor; // since the first failed attempt with no success after it
    std::string lastError;
  };
  std::vector<HookStatus> status(Clock::time_point now = Clock::now()) const;
  // The hooks failing for longer than `limit` (the health summary).
  std::vector<HookStatus> failing(std::chrono::milliseconds limit = std::chrono::minutes(1),
                                  Clock::time_point now = Clock::now()) const;

  // The body POSTed for an event (also used by tests and documentation):
  // {"id":..,"type":"media_event","event":..,"source":..,"time":..,"data":..}
  // with the payload itself as "data" when it is a JSON object or array, as
  // a JSON string otherwise.
  static std::string body(const std::string& id, const std::string& source, std::string_view payload,
                          std::chrono::system_clock::time_point time, std::string* kind = nullptr);

private:
  struct Hook;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kavix_host::events
