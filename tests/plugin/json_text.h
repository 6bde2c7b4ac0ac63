#pragma once
// JSON texts as the plugin writes them: parsed without key order, written
// compactly, and the error envelope a caller sees.
#include <sstream>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

namespace plugin_test {

inline Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

inline std::string compact(const Poco::JSON::Object& o) {
  std::ostringstream out;
  o.stringify(out, 0, -1);
  return out.str();
}

inline std::string errorEnvelope(const std::string& msg) {
  Poco::JSON::Object o;
  o.set("code", -1);
  o.set("msg", msg);
  return compact(o);
}

} // namespace plugin_test
