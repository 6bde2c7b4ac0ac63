// Host SDK: configuration, logger name and the refusal reply.
#include "KavixCommon.h"

#include <sstream>

namespace kvx {

Poco::Util::JSONConfiguration& configInstance() {
  // A function-local static: plugins write their defaults while they are
  // being loaded, possibly before this library's own statics would be ready.
  static Poco::Util::JSONConfiguration config;
  return config;
}

std::string logName() { return "Kavix"; }

} // namespace kvx

// The message by value: the signature plugins link against.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::string makeJsonDefault(int code, std::string message) {
  Poco::JSON::Object reply; // sorted keys: "code" before "msg"
  reply.set("code", code);
  reply.set("msg", message); // Poco's Var copies whatever it is given
  std::ostringstream out;
  reply.stringify(out, 0, -1);
  return out.str();
}
