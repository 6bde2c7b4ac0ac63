/*
 * Turns what arrives with a request into parameters and bounds how much of it is read. A content
 * type is sorted into a BodyKind, and url-encoded text or a JSON body is merged into the caller's
 * Poco object, where a later value replaces an earlier one of the same name. Text that cannot be
 * decoded ends in BadRequest. The stream helpers report an exceeded limit by returning false
 * instead.
 */
#include "request_params.h"

#include <algorithm>
#include <cctype>

#include <Poco/Exception.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

namespace kavix_host {

// Parameters after ';' are cut off and case and whitespace ignored: "Application/JSON;
// charset=utf-8" gives json.
BodyKind bodyKindOf(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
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
    // Moved on before the skips below, or an empty pair would repeat forever.
    pos = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name, value;
    try {
      // Split at the first '=' before decoding, so an encoded one stays data: "a=b%3Dc" sets a to
      // "b=c". A name without '=' gets an empty value.
      Poco::URI::decode(pair.substr(0, eq), name);
      if (eq != std::string::npos) Poco::URI::decode(pair.substr(eq + 1), value);
    } catch (const Poco::Exception&) {
      throw BadRequest("malformed url-encoded parameters");
    }
    if (name.empty()) continue;
    params.set(name, value);
  }
}

void addJsonObject(const std::string& text, Poco::JSON::Object& params) {
  // An empty or blank body adds nothing and is no error.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) return;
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

bool readBounded(std::istream& in, std::size_t limit, std::string& out) {
  out.clear();
  char chunk[8192];
  while (in) {
    in.read(chunk, sizeof chunk);
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    // Checked before appending, so `out` never grows past `limit`; exactly `limit` bytes still
    // pass.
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

// The loop has no early exit. Missing bytes count as 0, so only the starting value of diff tells
// "ab" from "ab" plus a zero byte.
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
