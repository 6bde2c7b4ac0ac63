#pragma once
// The `events.webhooks` setting: a list of {url, secret, events} objects,
// with optional tuning members, read and checked once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavix_host::events {

struct WebhookUrl {
  bool tls = false;
  std::string host; // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string target; // path and query, at least "/"
};
// http:// or https:// URLs without user information or fragment; throws
// std::invalid_argument saying what is wrong (never quoting the URL, whose
// path or query may hold a token).
WebhookUrl parseWebhookUrl(const std::string& url);

struct WebhookSettings {
  std::string name; // in metrics, logs and health; never the URL (it may hold a token)
  std::string url;
  WebhookUrl endpoint;
  std::string secret;                                    // the signing key
  std::vector<std::string> events;                       // media event kinds sent ("*" or empty: all)
  std::string caFile;                                    // https: trust these CAs instead of the system's
  std::chrono::milliseconds timeout{5000};               // one attempt, connection to answer head
  std::size_t queueBytes = std::size_t{4} * 1024 * 1024; // undelivered events kept, at most
  std::size_t queueCount = 10000;
  std::chrono::milliseconds retryMin{500};   // the first retry's ceiling; doubles
  std::chrono::milliseconds retryMax{60000}; // the ceiling's ceiling

  // Whether an event of `kind` ("" when it names none) goes to this hook.
  bool wants(const std::string& kind) const;
};

// The JSON text of `events.webhooks` (the configuration keeps lists as
// their JSON text; empty: no hooks). Throws std::invalid_argument naming the
// entry and the member, such as "events.webhooks[1].url: must start with
// http:// or https://". A name not given is the URL's host and port, made
// unique with "#2", "#3".
std::vector<WebhookSettings> parseWebhooks(const std::string& jsonText);

} // namespace kavix_host::events
