// Fills and checks the host's settings once, from the configuration.
#include "config/host_settings.h"

#include <arpa/inet.h>

#include <limits>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "http/cors.h"
#include "mqtt/mqtt_settings.h"

namespace kavix_host {

const char* const numericAddressForm = "a numeric IPv4 or IPv6 address (host names are not resolved)";

namespace {

const char* const levelNames = "error, warning, information or debug";

int readInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int low, int high) {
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

std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& fallback) {
  try {
    return config.getString(key, fallback);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("configuration key " + key + " must be a text");
  }
}

MediaServiceSettings readMedia(const Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin) {
  MediaServiceSettings media;
  if (plugin.address.empty()) return media; // no plugin asks for a media service
  // the plugin wrote both at load: no fallback of the host's own
  media.address = readString(config, plugin.address, "");
  media.port = static_cast<std::uint16_t>(readInt(config, plugin.port, 0, 1, 65535));
  if (media.address.empty()) throw StartupError("configuration key " + plugin.address + " must not be empty");
  if (!isNumericAddress(media.address)) {
    throw InvalidSetting("configuration key " + plugin.address + " must be " + numericAddressForm + ", got " +
                         quotedValue(media.address));
  }
  return media;
}

HttpSettings readHttp(const Poco::Util::AbstractConfiguration& config) {
  HttpSettings h;
  h.address = readString(config, "http.address", "127.0.0.1");
  h.port = static_cast<std::uint16_t>(readInt(config, "http.port", defaultHttpPort, 0, 65535));
  h.maxBody = static_cast<std::size_t>(
      readInt(config, "http.max_body", static_cast<int>(h.maxBody), 1, std::numeric_limits<int>::max()));
  h.threads = readInt(config, "http.max_threads", h.threads, 4, 4096);
  h.keepAlive =
      std::chrono::seconds(readInt(config, "http.keep_alive_timeout", static_cast<int>(h.keepAlive.count()), 1, 300));
  h.maxKeepAliveRequests = readInt(config, "http.max_keep_alive_requests", h.maxKeepAliveRequests, 1, 1000000);
  h.maxStreams = readInt(config, "http.max_streams", h.maxStreams, 1, 1024);
  if (h.maxStreams >= h.threads) {
    throw StartupError("configuration key http.max_streams must be below http.max_threads");
  }
  h.maxConnections = readInt(config, "http.max_connections", h.maxConnections, 16, 1000000);
  h.requestTimeout = std::chrono::seconds(
      readInt(config, "http.request_timeout", static_cast<int>(h.requestTimeout.count()), 1, 3600));
  h.ioThreads = readInt(config, "http.io_threads", h.ioThreads, 1, 64);
  try {
    h.corsOrigins = parseCorsOrigins(readString(config, "http.cors_origins", ""));
  } catch (const std::invalid_argument& e) {
    throw StartupError(std::string("configuration key http.cors_origins ") + e.what());
  }
  if (h.address.empty()) throw StartupError("configuration key http.address must not be empty");
  return h;
}

EventSettings readEvents(const Poco::Util::AbstractConfiguration& config) {
  EventSettings e;
  constexpr int maxInt = std::numeric_limits<int>::max();
  e.queueBytes = static_cast<std::size_t>(
      readInt(config, "events.queue_bytes", static_cast<int>(e.queueBytes), 64 * 1024, maxInt));
  e.replayBytes = static_cast<std::size_t>(
      readInt(config, "events.replay_bytes", static_cast<int>(e.replayBytes), 64 * 1024, maxInt));
  e.replayAge = std::chrono::seconds(
      readInt(config, "events.replay_seconds", static_cast<int>(e.replayAge.count()), 1, 7 * 24 * 3600));
  try {
    e.webhooks = events::parseWebhooks(readString(config, "events.webhooks", ""));
  } catch (const std::invalid_argument& error) {
    throw InvalidSetting(std::string("configuration key ") + error.what());
  }
  return e;
}

LogSettings readLog(const Poco::Util::AbstractConfiguration& config) {
  LogSettings l;
  l.level = readString(config, "log.level", l.level);
  parseLogLevel(l.level);
  l.format = parseLogFormat(readString(config, "log.format", "plain"));
  return l;
}

} // namespace

bool MqttSettings::tls() const {
  for (const auto& broker : brokers) {
    if (broker.tls()) return true;
  }
  return false;
}

std::string MqttSettings::uriList() const {
  std::string text;
  for (const auto& broker : brokers) text += (text.empty() ? "" : ",") + broker.text;
  return text;
}

HostSettings readSettings(const Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin,
                          const char* envPassword) {
  // whatever is refused here is a wrong setting (exit status 2)
  try {
    HostSettings s;
    s.media = readMedia(config, plugin);
    s.http = readHttp(config);
    s.mqtt = readMqttSettings(config, envPassword);
    s.log = readLog(config);
    s.events = readEvents(config);
    if (!plugin.secret.empty()) s.secret = readString(config, plugin.secret, "");
    return s;
  } catch (const InvalidSetting&) {
    throw;
  } catch (const StartupError& e) {
    throw InvalidSetting(e.what());
  }
}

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
  unsigned char buffer[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  // an IPv6 address may carry a zone ("fe80::1%eth0")
  const auto zone = text.find('%');
  if (zone != std::string::npos && zone + 1 == text.size()) return false;
  return ::inet_pton(AF_INET6, text.substr(0, zone).c_str(), buffer) == 1;
}

std::string quotedValue(const std::string& value) {
  std::string out = "'";
  for (char c : value.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (value.size() > 200) out += "...";
  return out + "'";
}

} // namespace kavix_host
