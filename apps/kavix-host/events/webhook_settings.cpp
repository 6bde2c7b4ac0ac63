// Reading and checking `events.webhooks`.
#include "events/webhook_settings.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace kavix_host::events {

namespace {

// Turns the JSON text of the setting into checked hook settings, or throws at the first thing
// wrong. parseWebhooks() goes through the list, reads each member by type and range, and has
// parseWebhookUrl() split the address; the URL's error text is prefixed with the entry it came
// from. Every refusal goes through this one throw. A second pass names the unnamed hooks, and
// wants() later applies the event filter read here.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(what); }

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// ASCII only: an internationalised name must be given in its encoded ASCII form.
bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

} // namespace

WebhookUrl parseWebhookUrl(const std::string& url) {
  WebhookUrl out;
  const std::string head = lower(url.substr(0, 8));
  std::size_t pos = 0;
  if (head.rfind("https://", 0) == 0) {
    out.tls = true;
    pos = 8;
  } else if (head.rfind("http://", 0) == 0) {
    pos = 7;
  } else {
    fail("must start with http:// or https://");
  }
  // The target later goes as it stands into the request line, which a space or line break would
  // split.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) fail("must not contain spaces or control characters");
  if (url.find('#') != std::string::npos) fail("must not have a fragment (#)");
  const std::size_t end = url.find_first_of("/?", pos);
  const std::string authority = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (authority.find('@') != std::string::npos) fail("must not hold user information (user@); sign with the secret");
  std::string host;
  std::string port;
  // Brackets are handled first, as the address's own colons would be taken for the port separator.
  // "[::1]:9000" gives the host "::1" and the port "9000".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) fail("has an IPv6 address without its closing ]");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') fail("has something after the IPv6 address that is not a port");
      port = authority.substr(close + 2);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      fail("has an invalid IPv6 address");
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (host.empty()) fail("has no host");
    if (!std::all_of(host.begin(), host.end(), validHostChar)) fail("has an invalid host name");
  }
  if (port.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    // Five digits at most keep stoul from overflowing; "99999" passes here and is refused by the
    // range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) fail("has an invalid port");
    const unsigned long n = std::stoul(port);
    if (n == 0 || n > 65535) fail("has a port outside 1-65535");
    out.port = static_cast<std::uint16_t>(n);
  }
  out.host = host;
  out.target = end == std::string::npos ? "/" : url.substr(end);
  // A query straight after the host still needs a path: "?x=1" becomes "/?x=1".
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

// Names are compared exactly, case included. An event without a kind matches only an empty list or
// "*", since the parser refuses empty names.
bool WebhookSettings::wants(const std::string& kind) const {
  if (events.empty()) return true;
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e == "*" || e == kind; });
}

namespace {

// Every member parseWebhooks() reads must be listed here, or an entry using it is refused as
// unknown. A misspelt optional member thus raises an error and does not silently leave the default
// in force.
const std::set<std::string> members = {"url",        "secret",      "events",       "name",        "ca_file",
                                       "timeout_ms", "queue_bytes", "retry_min_ms", "retry_max_ms"};

// The type is checked before the conversion, because Poco would turn a number into text without
// complaint.
std::string text(const Poco::JSON::Object& o, const std::string& key, const std::string& where) {
  const auto v = o.get(key);
  if (!v.isString()) fail(where + "." + key + ": must be a text");
  return v.convert<std::string>();
}

// Both bounds are inclusive. A fraction such as 1.5 or a quoted "500" is refused, not converted.
std::int64_t integer(const Poco::JSON::Object& o, const std::string& key, const std::string& where, std::int64_t low,
                     std::int64_t high) {
  const auto v = o.get(key);
  if (!v.isInteger()) fail(where + "." + key + ": must be an integer");
  const auto n = v.convert<std::int64_t>();
  if (n < low || n > high)
    fail(where + "." + key + ": must be between " + std::to_string(low) + " and " + std::to_string(high));
  return n;
}

} // namespace

std::vector<WebhookSettings> parseWebhooks(const std::string& jsonText) {
  std::vector<WebhookSettings> hooks;
  // Blank text means no hooks; the JSON parser would reject it as an error.
  if (jsonText.find_first_not_of(" \t\r\n") == std::string::npos) return hooks;
  Poco::JSON::Array::Ptr list;
  try {
    Poco::JSON::Parser parser;
    list = parser.parse(jsonText).extract<Poco::JSON::Array::Ptr>();
  } catch (const Poco::Exception&) {
    fail("events.webhooks: must be a list of objects");
  }
  if (!list) fail("events.webhooks: must be a list of objects");
  std::set<std::string> names;
  for (unsigned i = 0; i < list->size(); ++i) {
    const std::string where = "events.webhooks[" + std::to_string(i) + "]";
    const auto object = list->getObject(i);
    if (!object) fail(where + ": must be an object with url, secret and events");
    for (const auto& member : *object)
      if (!members.count(member.first)) fail(where + ": unknown member " + member.first);
    WebhookSettings hook;
    if (!object->has("url")) fail(where + ".url: missing");
    hook.url = text(*object, "url", where);
    try {
      hook.endpoint = parseWebhookUrl(hook.url);
    } catch (const std::invalid_argument& e) {
      fail(where + ".url: " + e.what());
    }
    if (!object->has("secret")) fail(where + ".secret: missing (receivers check the signature made with it)");
    hook.secret = text(*object, "secret", where);
    if (hook.secret.empty()) fail(where + ".secret: must not be empty");
    // A missing or empty list leaves hook.events empty, which wants() takes as every event.
    if (object->has("events")) {
      const auto events = object->getArray("events");
      if (!events) fail(where + ".events: must be a list of event names");
      for (unsigned k = 0; k < events->size(); ++k) {
        const auto v = events->get(k);
        if (!v.isString() || v.convert<std::string>().empty()) fail(where + ".events: must be a list of event names");
        hook.events.push_back(v.convert<std::string>());
      }
    }
    if (object->has("ca_file")) {
      hook.caFile = text(*object, "ca_file", where);
      if (!hook.endpoint.tls) fail(where + ".ca_file: only for https URLs");
    }
    if (object->has("timeout_ms"))
      hook.timeout = std::chrono::milliseconds(integer(*object, "timeout_ms", where, 50, 600000));
    // The upper bound is 16 GiB; the shift is done in 64 bits because it would overflow an int.
    if (object->has("queue_bytes"))
      hook.queueBytes = static_cast<std::size_t>(integer(*object, "queue_bytes", where, 1024, std::int64_t(1) << 34));
    if (object->has("retry_min_ms"))
      hook.retryMin = std::chrono::milliseconds(integer(*object, "retry_min_ms", where, 1, 3600000));
    if (object->has("retry_max_ms"))
      hook.retryMax = std::chrono::milliseconds(integer(*object, "retry_max_ms", where, 1, 3600000));
    // Checked once both are read, so the defaults count too: retry_min_ms of 90000 alone is
    // refused against the default maximum of 60000.
    if (hook.retryMax < hook.retryMin) fail(where + ".retry_max_ms: must not be below retry_min_ms");
    if (object->has("name")) {
      hook.name = text(*object, "name", where);
      if (hook.name.empty() || hook.name.size() > 100) fail(where + ".name: must have 1 to 100 characters");
      if (!names.insert(hook.name).second) fail(where + ".name: " + hook.name + " is used twice");
    }
    hooks.push_back(std::move(hook));
  }
  // unnamed hooks last, so that a configured name is never taken by a default
  for (auto& hook : hooks) {
    if (!hook.name.empty()) continue;
    const bool v6 = hook.endpoint.host.find(':') != std::string::npos;
    const std::string base =
        (v6 ? "[" + hook.endpoint.host + "]" : hook.endpoint.host) + ":" + std::to_string(hook.endpoint.port);
    std::string name = base;
    // The insert both tests and reserves the name. Two unnamed hooks on a.example:443 become
    // "a.example:443" and "a.example:443#2"; a configured name equal to the base pushes the first
    // one to "#2" as well.
    for (int n = 2; !names.insert(name).second; ++n) name = base + "#" + std::to_string(n);
    hook.name = name;
  }
  return hooks;
}

} // namespace kavix_host::events
