#pragma once
// The access log line and the metrics of one answered HTTP request.
#include <string>

#include "http/work_items.h"

namespace kavix_host {

// The reply's "code" member for the metrics: "0", "-1", "other" or "none";
// only a JSON object has one.
std::string codeLabel(const std::string& contentType, const std::string& body);
std::string contentTypeOf(const ReplyHead& head);

// Metrics and the access log line of one answered request. `path` is the
// raw path (never the query, which may hold the secret); `route` the metric
// label; `start` when the request was complete.
void recordRequest(const std::string& route, const std::string& method, const std::string& path, int status,
                   const std::string& code, Clock::time_point start);
// The same for a reply that was written to its socket (`delivered`) or lost
// with its connection: the line then says so, and the metrics count it
// under status 0.
void recordReply(const AccessRecord& record, bool delivered);

} // namespace kavix_host
