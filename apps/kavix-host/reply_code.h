#pragma once
// The one reader of a reply's top-level "code" member, for the metrics and
// the log lines of HTTP and MQTT alike.
#include <string>

namespace kavix_host {

// The top-level "code" member of a compact JSON reply, when it is an
// integer; false when there is none.
bool replyCode(const std::string& json, long& code);

// "0", "-1", "other" (any other integer) or "none" (no integer code).
std::string replyCodeLabel(const std::string& json);

} // namespace kavix_host
