// The one reader of a reply's top-level "code" member.
#include "reply_code.h"

#include <cctype>
#include <cstdlib>

namespace kavix_host {

bool replyCode(const std::string& json, long& code) {
  // A scan, not a parse: every reply passes here, and only the top level's
  // keys are looked at (a key is the one string followed by ':').
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t begin = i + 1;
      std::size_t end = begin;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      if (end >= json.size()) return false;
      i = end;
      if (depth != 1 || json.compare(begin, end - begin, "code") != 0) continue;
      std::size_t j = end + 1;
      while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j]))) ++j;
      if (j >= json.size() || json[j] != ':') continue;
      ++j;
      while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j]))) ++j;
      const char* first = json.c_str() + j;
      char* last = nullptr;
      const long value = std::strtol(first, &last, 10);
      if (last == first || (*last != ',' && *last != '}' && !std::isspace(static_cast<unsigned char>(*last)))) {
        return false;
      }
      code = value;
      return true;
    }
  }
  return false;
}

std::string replyCodeLabel(const std::string& json) {
  long code = 0;
  if (!replyCode(json, code)) return "none";
  return code == 0 ? "0" : code == -1 ? "-1" : "other";
}

} // namespace kavix_host
