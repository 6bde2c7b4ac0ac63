// The settings model's own checks and texts: log levels and formats,
// numeric addresses, values quoted in messages, bounded integers.
#include "config/host_settings.h"

#include <arpa/inet.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace kavix_host {

// Worded to follow "expected" in a message, as numericAddress in command_line.cpp uses it.
const char* const numericAddressForm = "a numeric IPv4 or IPv6 address (host names are not resolved)";

namespace {
const char* const levelNames = "error, warning, information or debug";
} // namespace

// One TLS broker in a mixed list is enough; an empty list gives false.
bool MqttSettings::tls() const {
  for (const auto& broker : brokers) {
    if (broker.tls()) return true;
  }
  return false;
}

// `text` is empty only before the first broker, so no comma leads the list.
std::string MqttSettings::uriList() const {
  std::string text;
  for (const auto& broker : brokers) text += (text.empty() ? "" : ",") + broker.text;
  return text;
}

// Poco decides what is valid, so its further level names, such as notice or trace, pass as well as
// the four in the message.
int parseLogLevel(const std::string& name) {
  try {
    return Poco::Logger::parseLevel(name);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("unknown log level " + name + " (" + levelNames + ")");
  }
}

LogFormat parseLogFormat(const std::string& name) {
  if (name == "plain") return LogFormat::plain;
  if (name == "json") return LogFormat::json;
  throw InvalidSetting("configuration key log.format must be plain or json, got " + quotedValue(name));
}

bool isNumericAddress(const std::string& text) {
  // Sized for the larger, 16-byte IPv6 form, so either call fits. Only the return code counts; the
  // bytes are dropped.
  unsigned char buffer[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  // an IPv6 address may carry a zone ("fe80::1%eth0")
  const auto zone = text.find('%');
  // "fe80::1%" has a zone mark without a zone and is refused. Without a '%', substr(0, npos) below
  // passes the whole text on.
  if (zone != std::string::npos && zone + 1 == text.size()) return false;
  return ::inet_pton(AF_INET6, text.substr(0, zone).c_str(), buffer) == 1;
}

// The fallback goes through the same range check, so a caller's default outside [low, high] throws
// even when the key is absent.
int readBoundedInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int low,
                   int high) {
  int value = fallback;
  try {
    if (config.has(key)) value = config.getInt(key);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("configuration key " + key + " must be an integer, got " +
                         quotedValue(config.getString(key, "")));
  }
  if (value < low || value > high) {
    throw InvalidSetting("configuration key " + key + " must be between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", got " + std::to_string(value));
  }
  return value;
}

std::string quotedValue(const std::string& value) {
  std::string out = "'";
  // Control characters become '?', so a value with a line break cannot split the message. The cast
  // matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20 and turn
  // UTF-8 text into question marks.
  for (char c : value.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (value.size() > 200) out += "...";
  return out + "'";
}

} // namespace kavix_host
