// Builds a route handler's parameter object from the query and the body.
#include "http/request_params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <Poco/Exception.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

namespace kavix_host {

namespace {

// A name for a refusal text: at most 64 bytes, cut at a character boundary.
std::string shown(std::string_view name) {
  if (name.size() <= 64) return std::string(name);
  std::size_t end = 64;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "...";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[at] ('\\'), or -1.
long escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Digits of an integer token without sign and leading zeros fit below `max`?
bool fitsBelow(std::string_view digits, std::string_view max) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() != max.size()) return digits.size() < max.size();
  return digits <= max;
}

void refuseNumber(bool integer, std::string_view member) {
  std::string text = integer ? "integer out of the 64-bit range" : "number out of range";
  text += member.empty() ? std::string(" in JSON body") : " in JSON member " + shown(member);
  throw BadRequest(text);
}

// What Poco's parser lets through unremarked: bytes that are not UTF-8,
// escapes of lone surrogates (both become text the service cannot read),
// integers it would clamp to the 64-bit range and numbers that overflow a
// double. The rest of the grammar is the parser's business.
void checkJsonText(std::string_view text) {
  if (!isValidUtf8(text)) throw BadRequest("malformed JSON body");
  std::string_view lastString, member;
  char previous = 0; // the last significant character outside strings
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      while (i < n && text[i] != '"') {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const long unit = escapedUnit(text, i);
        if (unit < 0) {
          i += 2;
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw BadRequest("malformed JSON body");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escapedUnit(text, i + 6);
          if (low < 0xDC00 || low > 0xDFFF) throw BadRequest("malformed JSON body");
          i += 12;
        } else {
          i += 6;
        }
      }
      lastString = text.substr(start, std::min(i, n) - start);
      previous = '"';
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      bool integer = true;
      while (i < n && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '+' ||
                       text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
        if (text[i] == '.' || text[i] == 'e' || text[i] == 'E') integer = false;
        ++i;
      }
      const std::string_view token = text.substr(start, i - start);
      const std::string_view name = previous == ':' ? member : std::string_view();
      if (integer) {
        const bool negative = token[0] == '-';
        const std::string_view digits = token.substr(negative ? 1 : 0);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
            !fitsBelow(digits, negative ? "9223372036854775808" : "18446744073709551615")) {
          refuseNumber(true, name);
        }
      } else if (!std::isfinite(std::strtod(std::string(token).c_str(), nullptr))) {
        refuseNumber(false, name);
      }
      previous = '0';
      continue;
    }
    if (c == ':') member = lastString;
    if (!std::isspace(static_cast<unsigned char>(c))) previous = c;
    ++i;
  }
}

} // namespace

BodyKind bodyKindOf(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type.empty()) return BodyKind::none;
  if (type == "application/x-www-form-urlencoded") return BodyKind::form;
  if (type == "application/json") return BodyKind::json;
  return BodyKind::other;
}

void addUrlEncoded(const std::string& text, Poco::JSON::Object& params) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(pos, end - pos);
    // '+' is a space in form encoding (a literal plus arrives as %2B)
    std::replace(pair.begin(), pair.end(), '+', ' ');
    pos = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name, value;
    try {
      Poco::URI::decode(pair.substr(0, eq), name);
      if (eq != std::string::npos) Poco::URI::decode(pair.substr(eq + 1), value);
    } catch (const Poco::Exception&) {
      throw BadRequest("malformed url-encoded parameters");
    }
    if (name.empty()) continue;
    if (!isValidUtf8(name)) throw BadRequest("a parameter name is not valid UTF-8");
    if (!isValidUtf8(value)) throw BadRequest("parameter " + shown(name) + " is not valid UTF-8");
    params.set(name, value);
  }
}

void addJsonObject(const std::string& text, Poco::JSON::Object& params) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) return;
  checkJsonText(text);
  Poco::Dynamic::Var parsed;
  try {
    // A fresh parser per body: a parser reused after a failure misreads the next text.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parsed = parser.parse(text);
  } catch (const std::exception&) {
    throw BadRequest("malformed JSON body");
  }
  Poco::JSON::Object::Ptr body;
  try {
    body = parsed.extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    throw BadRequest("JSON body must be an object");
  }
  if (!body) throw BadRequest("JSON body must be an object");
  for (const auto& member : *body) params.set(member.first, member.second);
}

void addRequestParams(const std::string& query, const std::string& contentType, const std::string& body,
                      Poco::JSON::Object& params) {
  addUrlEncoded(query, params);
  const BodyKind kind = bodyKindOf(contentType);
  if (kind == BodyKind::json) {
    addJsonObject(body, params);
    return;
  }
  // Only a form body is read; any other type (text/plain, none) is ignored,
  // and the query alone makes the parameters.
  if (kind != BodyKind::form) return;
  // curl -d sends a form type whatever the text: JSON read as form fields
  // would be misread, so say what to change.
  const auto first = std::find_if(body.begin(), body.end(), [](unsigned char c) { return !std::isspace(c); });
  if (first != body.end() && *first == '{') {
    throw BadRequest("body looks like JSON: send Content-Type: application/json");
  }
  addUrlEncoded(body, params);
}

bool readBounded(std::istream& in, std::size_t limit, std::string& out) {
  out.clear();
  char chunk[8192];
  while (in) {
    in.read(chunk, sizeof chunk);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (out.size() + got > limit) {
      out.clear();
      return false;
    }
    out.append(chunk, got);
  }
  return true;
}

bool discardBounded(std::istream& in, std::size_t limit) {
  char chunk[8192];
  std::size_t dropped = 0;
  while (in) {
    in.read(chunk, sizeof chunk);
    dropped += static_cast<std::size_t>(in.gcount());
    if (dropped > limit) return false;
  }
  return true;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

} // namespace kavix_host
