#pragma once
// A request target split into the path to route on, the path as sent and the query.
#include <string>

namespace kavix_host {

struct Target {
  std::string rawPath; // as sent, for the log
  std::string path;    // percent-decoded, for routing
  std::string query;
};

// False for a target whose path cannot be decoded.
bool splitTarget(const std::string& target, Target& out);

} // namespace kavix_host
