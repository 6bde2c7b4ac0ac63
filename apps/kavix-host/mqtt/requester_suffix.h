#pragma once
// MQTT 3.1.1 has no Response Topic and no Correlation Data: a requester
// tells its answers from the others' by a level of its own choosing, sent
// as <topic>/req/<suffix> and echoed as <topic>/reply/<suffix>. A request
// on <topic> itself is answered on <topic>/reply, as in MQTT 5. The
// request filter <topic>/req/+ never matches a reply topic.
#include <optional>
#include <string>

namespace kavix_host {

// What is subscribed, beside the request topic itself, on a 3.1.1 connection.
inline std::string suffixedRequestFilter(const std::string& mounted) { return mounted + "/req/+"; }

// The requester's suffix of a message on `topic` for the request topic
// `mounted`; nullopt when `topic` is not <mounted>/req/<one level>.
inline std::optional<std::string> requesterSuffix(const std::string& mounted, const std::string& topic) {
  const std::string head = mounted + "/req/";
  if (topic.size() <= head.size() || topic.compare(0, head.size(), head) != 0) return std::nullopt;
  std::string suffix = topic.substr(head.size());
  if (suffix.find('/') != std::string::npos) return std::nullopt;
  return suffix;
}

inline std::string suffixedReplyTopic(const std::string& mounted, const std::string& suffix) {
  return mounted + "/reply/" + suffix;
}

} // namespace kavix_host
