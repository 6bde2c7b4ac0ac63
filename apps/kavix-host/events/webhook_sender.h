#pragma once
// One delivery attempt of a webhook: a signed JSON POST over HTTP or HTTPS
// (verified against the system's CAs or the hook's own), bounded as a whole
// by the hook's timeout, from name resolution to the answer's head.
// Everything runs on the dispatcher's I/O thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events/webhook_settings.h"

namespace boost::asio {
class io_context;
}

namespace kavix_host::events {

struct AttemptResult {
  enum class Outcome {
    delivered, // 2xx
    retry,     // 5xx, 408, 425, 429, timeout, refused or broken connection, TLS failure
    rejected,  // any other answer: sending the same again cannot help
  };
  Outcome outcome = Outcome::retry;
  int status = 0;    // the HTTP status, 0 without an answer
  std::string error; // for the log and the health summary; never the URL or the secret
  std::optional<std::chrono::milliseconds> retryAfter; // asked for by a 429 or 503
};

class WebhookSender {
public:
  // Throws std::invalid_argument when the hook's CA file cannot be used.
  WebhookSender(boost::asio::io_context& io, const WebhookSettings& settings);
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // I/O thread: POSTs `body`, signed with a timestamp taken now; `done` runs
  // once, on the I/O thread, unless the I/O context is stopped first.
  void send(const std::shared_ptr<const std::string>& body, const std::string& eventId, const std::string& kind,
            std::function<void(AttemptResult)> done);
  // I/O thread: ends the attempt under way (its `done` reports an error).
  void cancel();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kavix_host::events
