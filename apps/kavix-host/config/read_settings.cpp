// Fills the host's settings from the configuration, checking each once.
#include "config/read_settings.h"

#include <limits>

#include <Poco/Exception.h>

#include "http/cors.h"
#include "mqtt/mqtt_settings.h"

namespace kavix_host {

namespace {

// The fallback covers only a key that is absent. A key present with an empty value comes back as
// "", which is why callers test for empty even after passing a non-empty fallback.
std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& fallback) {
  try {
    return config.getString(key, fallback);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("configuration key " + key + " must be a text");
  }
}

// Without a plugin address key the result keeps the defaults of MediaServiceSettings and the port
// key is not looked at.
MediaServiceSettings readMedia(const Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin) {
  MediaServiceSettings media;
  if (plugin.address.empty()) return media; // no plugin asks for a media service
  // the plugin wrote both at load: no fallback of the host's own
  media.address = readString(config, plugin.address, "");
  // The bounds end at 65535, the largest uint16_t, so the narrowing loses nothing for a value
  // within them.
  media.port = static_cast<std::uint16_t>(readBoundedInt(config, plugin.port, 0, 1, 65535));
  // Tested before the numeric form so that an empty value gets its own message instead of an empty
  // quotation.
  if (media.address.empty()) throw StartupError("configuration key " + plugin.address + " must not be empty");
  if (!isNumericAddress(media.address)) {
    throw InvalidSetting("configuration key " + plugin.address + " must be " + numericAddressForm + ", got " +
                         quotedValue(media.address));
  }
  return media;
}

// Most fallbacks are the values a fresh HttpSettings already holds, so those defaults live in the
// struct and only the allowed ranges live here.
HttpSettings readHttp(const Poco::Util::AbstractConfiguration& config) {
  HttpSettings h;
  h.address = readString(config, "http.address", "127.0.0.1");
  // 0 is accepted here, unlike for the media service's port.
  h.port = static_cast<std::uint16_t>(readBoundedInt(config, "http.port", defaultHttpPort, 0, 65535));
  // The limit is read as an int, so the struct's default must fit in one too, and the range ends
  // at the largest int.
  h.maxBody = static_cast<std::size_t>(
      readBoundedInt(config, "http.max_body", static_cast<int>(h.maxBody), 1, std::numeric_limits<int>::max()));
  h.threads = readBoundedInt(config, "http.max_threads", h.threads, 4, 4096);
  h.keepAlive = std::chrono::seconds(
      readBoundedInt(config, "http.keep_alive_timeout", static_cast<int>(h.keepAlive.count()), 1, 300));
  h.maxKeepAliveRequests = readBoundedInt(config, "http.max_keep_alive_requests", h.maxKeepAliveRequests, 1, 1000000);
  h.maxStreams = readBoundedInt(config, "http.max_streams", h.maxStreams, 1, 1024);
  // Equality is refused as well: with 4 threads, 3 streams pass and 4 do not, which leaves at
  // least one thread beyond the streams.
  if (h.maxStreams >= h.threads) {
    throw StartupError("configuration key http.max_streams must be below http.max_threads");
  }
  h.maxConnections = readBoundedInt(config, "http.max_connections", h.maxConnections, 16, 1000000);
  h.requestTimeout = std::chrono::seconds(
      readBoundedInt(config, "http.request_timeout", static_cast<int>(h.requestTimeout.count()), 1, 3600));
  h.ioThreads = readBoundedInt(config, "http.io_threads", h.ioThreads, 1, 64);
  h.maxHeldBytes = static_cast<std::size_t>(readBoundedInt(
      config, "http.max_held_bytes", static_cast<int>(h.maxHeldBytes), 1024 * 1024, std::numeric_limits<int>::max()));
  // std::invalid_argument is no StartupError, so untranslated it would pass both handlers in
  // readSettings and reach the caller without the key's name.
  try {
    h.corsOrigins = parseCorsOrigins(readString(config, "http.cors_origins", ""));
  } catch (const std::invalid_argument& e) {
    throw StartupError(std::string("configuration key http.cors_origins ") + e.what());
  }
  if (h.address.empty()) throw StartupError("configuration key http.address must not be empty");
  h.tlsCertFile = readString(config, "http.tls_cert_file", "");
  h.tlsKeyFile = readString(config, "http.tls_key_file", "");
  h.tlsCaFile = readString(config, "http.tls_ca_file", "");
  // Comparing the two empty() results refuses exactly one file given alone; both set or both empty
  // pass.
  if (h.tlsCertFile.empty() != h.tlsKeyFile.empty()) {
    throw InvalidSetting("configuration keys http.tls_cert_file and http.tls_key_file go together");
  }
  // The pair check above has run, so an empty certificate here means the key file is empty too.
  if (!h.tlsCaFile.empty() && h.tlsCertFile.empty()) {
    throw InvalidSetting("configuration key http.tls_ca_file needs http.tls_cert_file and http.tls_key_file");
  }
  return h;
}

EventSettings readEvents(const Poco::Util::AbstractConfiguration& config) {
  EventSettings e;
  constexpr int maxInt = std::numeric_limits<int>::max();
  e.queueBytes = static_cast<std::size_t>(
      readBoundedInt(config, "events.queue_bytes", static_cast<int>(e.queueBytes), 64 * 1024, maxInt));
  e.replayBytes = static_cast<std::size_t>(
      readBoundedInt(config, "events.replay_bytes", static_cast<int>(e.replayBytes), 64 * 1024, maxInt));
  // From one second to a week (604800 seconds).
  e.replayAge = std::chrono::seconds(
      readBoundedInt(config, "events.replay_seconds", static_cast<int>(e.replayAge.count()), 1, 7 * 24 * 3600));
  try {
    e.webhooks = events::parseWebhooks(readString(config, "events.webhooks", ""));
  } catch (const std::invalid_argument& error) {
    // Only "configuration key " is put in front, so the parser's text has to begin with the key's
    // name.
    throw InvalidSetting(std::string("configuration key ") + error.what());
  }
  return e;
}

LogSettings readLog(const Poco::Util::AbstractConfiguration& config) {
  LogSettings l;
  l.level = readString(config, "log.level", l.level);
  // The result is dropped and the level stays a text; the call matters only for what it throws.
  parseLogLevel(l.level);
  l.format = parseLogFormat(readString(config, "log.format", "plain"));
  return l;
}

} // namespace

HostSettings readSettings(const Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin,
                          const char* envPassword) {
  // whatever is refused here is a wrong setting (exit status 2)
  try {
    // The groups are read in this order and the first refusal ends the reading, so one bad key is
    // reported per start.
    HostSettings s;
    s.media = readMedia(config, plugin);
    s.http = readHttp(config);
    s.mqtt = readMqttSettings(config, envPassword);
    s.log = readLog(config);
    s.events = readEvents(config);
    if (!plugin.secret.empty()) s.secret = readString(config, plugin.secret, "");
    return s;
  } catch (const InvalidSetting&) {
    // This handler must stand first: InvalidSetting derives from StartupError and would otherwise
    // be caught below and rebuilt for nothing.
    throw;
  } catch (const StartupError& e) {
    // Keeps the text but turns the default status 1 of a plain StartupError into 2.
    throw InvalidSetting(e.what());
  }
}

} // namespace kavix_host
