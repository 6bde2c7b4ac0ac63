// CORS: which origins are allowed, and the fields their replies carry.
#include "http/cors.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>

namespace kavix_host {

namespace {

// Turns a configured text into a list of origins and matches request origins against that list by
// plain string comparison. Both accepted spellings end in the same vector, and each entry then
// passes one syntax check, so a single bad entry rejects the whole value. The check wants a
// lower-case http or https scheme followed only by host and port characters: a host with :8443
// passes, while a trailing slash or a * fails.
bool isOrigin(const std::string& text) {
  std::string rest;
  if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("https://", 0) == 0) {
    rest = text.substr(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

} // namespace

std::vector<std::string> parseCorsOrigins(const std::string& text) {
  const std::string trimmed = Poco::trim(text);
  std::vector<std::string> origins;
  if (trimmed.empty()) return origins;
  if (trimmed[0] == '[') {
    Poco::JSON::Array::Ptr array;
    try {
      Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
      array = parser.parse(trimmed).extract<Poco::JSON::Array::Ptr>();
    } catch (const std::exception&) {
      // Syntax errors and a failed cast to an array both derive from std::exception, so callers
      // see one exception type.
      throw std::invalid_argument("must be a list of origins");
    }
    for (std::size_t i = 0; array && i < array->size(); ++i) {
      const Poco::Dynamic::Var item = array->get(static_cast<unsigned>(i));
      if (!item.isString()) throw std::invalid_argument("must be a list of origin texts");
      origins.push_back(Poco::trim(item.extract<std::string>()));
    }
  } else {
    std::size_t pos = 0;
    // The <= keeps an empty last entry: "a," has size 2, so pos 2 still yields "", which the check
    // below rejects. With "a,b" pos goes 0, 2, 4 and the loop ends.
    while (pos <= trimmed.size()) {
      std::size_t comma = trimmed.find(',', pos);
      if (comma == std::string::npos) comma = trimmed.size();
      origins.push_back(Poco::trim(trimmed.substr(pos, comma - pos)));
      pos = comma + 1;
    }
  }
  for (const auto& origin : origins) {
    if (!isOrigin(origin)) {
      throw std::invalid_argument("\"" + origin + "\" is not an origin (scheme://host[:port], no path, no wildcard)");
    }
  }
  return origins;
}

std::vector<std::pair<std::string, std::string>> corsFields(const std::vector<std::string>& allowed,
                                                            const std::string* origin, bool preflight) {
  std::vector<std::pair<std::string, std::string>> fields;
  // The match is exact and case-sensitive, port included.
  if (!origin || std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) return fields;
  fields.emplace_back("Access-Control-Allow-Origin", *origin);
  // The field above echoes one origin, so caches must keep replies to different origins apart.
  fields.emplace_back("Vary", "Origin");
  if (preflight) {
    fields.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    fields.emplace_back("Access-Control-Allow-Headers", "X-Api-Secret, Content-Type");
    fields.emplace_back("Access-Control-Max-Age", "600");
  }
  return fields;
}

} // namespace kavix_host
