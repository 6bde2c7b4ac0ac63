// Reads and checks the mqtt.* keys: broker URIs (each split once), topics,
// credentials and TLS files.
#include "mqtt/mqtt_settings.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>

#include "config/host_settings.h"
#include "config/startup_error.h"
#include "mqtt/protocol_version.h"
#include "text_checks.h"

namespace kavix_host {

namespace {

// Builds an MqttSettings from the mqtt.* keys and throws at the first value it refuses, with a
// message naming the key. Texts come in trimmed through readText(), and topics, files and numbers
// have a checking reader each. A broker list is cut up by splitBrokerUris(), which brokerUris()
// uses leniently and parseBrokerUris() strictly, handing the members to parseBrokerUri(). Order
// matters in readMqttSettings(): the TLS files are weighed against the brokers already read, and
// the queue size against the payload limit. The functions share no mutable state.
const char* const brokerUriForm =
    "a broker URI with a scheme (tcp, ssl, mqtt, mqtts, ws or wss), such as tcp://127.0.0.1:1883";

// A missing key and a blank one both come back as "", so callers take an empty text as "not
// configured"; readTopic() has to ask the configuration itself to tell them apart.
std::string readText(const Poco::Util::AbstractConfiguration& config, const std::string& key) {
  try {
    return Poco::trim(config.getString(key, ""));
  } catch (const Poco::Exception&) {
    throw StartupError("configuration key " + key + " must be a text");
  }
}

std::string readFileText(const std::string& key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError("configuration key " + key + ": cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A topic of the host's own, in the plugins' naming.
std::string readTopic(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                      const std::string& fallback) {
  // The fallback is for a missing key only. A key that is present but blank gives an empty topic,
  // which is refused below; that needs its own test because validTopicPrefix() accepts an empty
  // text.
  std::string topic = config.has(key) ? readText(config, key) : fallback;
  if (topic.empty() || !validTopicPrefix(topic)) {
    throw StartupError("configuration key " + key + ": \"" + topic +
                       "\" is no topic (no + # $ or white space, no empty level, no trailing /)");
  }
  return topic;
}

// A file the TLS handshake will need: checked now, so that a typo is one
// clear line at start rather than a connection that never comes up.
std::string readableFile(const Poco::Util::AbstractConfiguration& config, const std::string& key) {
  std::string path = readText(config, key);
  // An empty path means the file is not configured and passes unchecked.
  if (!path.empty() && ::access(path.c_str(), R_OK) != 0) {
    throw StartupError("configuration key " + key + ": cannot read " + path);
  }
  return path;
}

// A mqtt.uri value split as written: members trimmed, empty ones kept.
struct UriMembers {
  std::vector<std::string> members;
  bool json = false;    // written as a JSON array
  bool nonText = false; // a member of that array is no text
  bool broken = false;  // not valid JSON after all: `members` holds the whole text
};

// Splits without judging: findings go into the flags and the callers decide what to refuse. A
// leading '[' selects JSON, anything else the comma list, so "a, b" gives "a" and "b", and an
// empty text gives one empty member.
UriMembers splitBrokerUris(const std::string& value) {
  UriMembers out;
  const std::string text = Poco::trim(value);
  if (!text.empty() && text.front() == '[') {
    out.json = true;
    try {
      Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
      auto array = parser.parse(text).extract<Poco::JSON::Array::Ptr>();
      for (std::size_t i = 0; array && i < array->size(); ++i) {
        const auto member = array->get(static_cast<unsigned>(i));
        // Set before the conversion, which throws for a null member; the flag then survives next
        // to `broken`, and parseBrokerUris() can give the more exact message.
        if (!member.isString()) out.nonText = true;
        out.members.push_back(Poco::trim(member.convert<std::string>()));
      }
    } catch (const std::exception&) {
      out.broken = true;
      // Replaces members already collected, so that a caller sees the whole text and not the part
      // before the error.
      out.members = {text};
    }
    return out;
  }
  // every comma separates two members: "a," has an empty second one
  for (std::size_t begin = 0;;) {
    const auto comma = text.find(',', begin);
    out.members.push_back(
        Poco::trim(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin)));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return out;
}

} // namespace

std::optional<BrokerUri> parseBrokerUri(const std::string& uri) {
  if (!brokerUriProblem(uri).empty()) return std::nullopt;
  // Found for certain, with at least one character behind it, because brokerUriProblem() has just
  // accepted the URI.
  const auto sep = uri.find("://");
  BrokerUri out;
  out.text = uri;
  out.scheme = uri.substr(0, sep);
  const std::string rest = uri.substr(sep + 3);
  const auto slash = rest.find('/');
  // Comparing two characters covers both ws and wss.
  if (slash != std::string::npos && uri.compare(0, 2, "ws") != 0) return std::nullopt; // a path only for websockets
  const std::string authority = rest.substr(0, slash);
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    // Refusing '@' keeps user names and passwords out of the URI; they have keys of their own.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '@' || c == ',' || static_cast<unsigned char>(c) < 0x20) {
      return std::nullopt;
    }
  }
  std::string host = authority;
  std::string port;
  // Brackets hold an IPv6 address, whose colons would otherwise be taken for the port's. "[]" has
  // its closing bracket at index 1 and is refused as an empty host.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // A colon left in the host after cutting at the last one means an IPv6 address without
    // brackets: "::1" would split into host ":" and port "1", and is refused.
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty() || host.find(':') != std::string::npos) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = host;
  if (!port.empty()) {
    // Five digits at most keep std::stoi() within an int, so it cannot throw; 99999 gets through
    // here and fails the range check.
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(n);
  } else {
    out.port = out.scheme == "ssl" || out.scheme == "mqtts" ? 8883
               : out.scheme == "ws"                         ? 80
               : out.scheme == "wss"                        ? 443
                                                            : 1883;
  }
  return out;
}

bool validBrokerUri(const std::string& uri) { return parseBrokerUri(uri).has_value(); }

// Skips empty members and validates nothing, so "a,,b" gives two entries; a caller that needs
// usable URIs has to check them.
std::vector<std::string> brokerUris(const std::string& value) {
  UriMembers split = splitBrokerUris(value);
  if (split.broken) return split.members; // refused as a URI
  std::vector<std::string> uris;
  for (auto& uri : split.members) {
    if (!uri.empty()) uris.push_back(std::move(uri));
  }
  return uris;
}

std::string brokerUriProblem(const std::string& uri) {
  static const char* const schemes[] = {"tcp", "ssl", "mqtt", "mqtts", "ws", "wss"};
  const auto separator = uri.find("://");
  if (separator == std::string::npos) return "no scheme";
  const std::string scheme = uri.substr(0, separator);
  if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) return "unknown scheme " + scheme;
  if (separator + 3 >= uri.size()) return "no host";
  return "";
}

std::vector<BrokerUri> parseBrokerUris(const std::string& text) {
  UriMembers split = splitBrokerUris(text);
  // Tested before `broken`, since an array with a null member sets both.
  if (split.nonText) throw StartupError("configuration key mqtt.uri: every member must be a text");
  if (split.broken) {
    throw InvalidSetting("configuration key mqtt.uri must be " + std::string(brokerUriForm) + ", got " +
                         quotedValue(split.members.front()));
  }
  std::vector<std::string> uris = std::move(split.members);
  // An empty text splits into one empty member; clearing it leads to the "no broker URI given"
  // message. In "a," or a JSON [""] the empty member stays and is refused as a URI.
  if (!split.json && uris.size() == 1 && uris.front().empty()) uris.clear();
  if (uris.empty()) throw StartupError("configuration key mqtt.uri: no broker URI given");
  // Scheme problems in the whole list are reported before any host or port problem. Empty members
  // are left to the second loop.
  for (const auto& uri : uris) {
    if (!uri.empty() && !brokerUriProblem(uri).empty()) {
      throw InvalidSetting("configuration key mqtt.uri must be " + std::string(brokerUriForm) + ", got " +
                           quotedValue(uri));
    }
  }
  std::vector<BrokerUri> brokers;
  for (const auto& uri : uris) {
    auto broker = parseBrokerUri(uri);
    if (!broker) {
      throw StartupError("configuration key mqtt.uri: \"" + uri +
                         "\" is no broker URI (scheme://host:port with tcp, mqtt, ssl, mqtts, ws or wss)");
    }
    brokers.push_back(std::move(*broker));
  }
  return brokers;
}

// The result holds letters, digits and '-' only and is far below 128 characters, so it meets
// validTopicLevelName() without being checked. Keep it so when changing the format, because
// readMqttSettings() does not check a generated id.
std::string makeClientId() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digits(0, 0xffff);
  char text[64];
  std::snprintf(text, sizeof text, "kavix-host-%ld-%04x%04x", static_cast<long>(::getpid()), digits(device),
                digits(device));
  return text;
}

bool validTopicPrefix(const std::string& prefix) {
  if (prefix.empty()) return true;
  if (prefix.size() > 256 || !isValidUtf8(prefix) || prefix.front() == '$' || prefix.back() == '/') return false;
  for (char c : prefix) {
    const auto u = static_cast<unsigned char>(c);
    // Below 0x21 lie NUL, the control characters and the space; bytes from 0x80 up pass, as parts
    // of UTF-8 characters already checked.
    if (c == '+' || c == '#' || u < 0x21 || u == 0x7f) return false;
  }
  // one leading '/' is how the plugin's own topics start; any other empty level is a slip
  const std::string body = prefix.front() == '/' ? prefix.substr(1) : prefix;
  // "/a/b" is judged as "a/b" and passes; "//a" leaves "/a" and is refused, as is "a//b".
  return !body.empty() && body.front() != '/' && body.find("//") == std::string::npos;
}

// With '/', '+' and '#' excluded, the name stays one topic level and cannot act as a wildcard.
// Unlike a prefix, an empty name is refused, so callers with an optional key test for that first.
bool validTopicLevelName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

MqttSettings readMqttSettings(const Poco::Util::AbstractConfiguration& config, const char* envPassword) {
  MqttSettings o;
  const std::string uri = readText(config, "mqtt.uri");
  if (!uri.empty()) o.brokers = parseBrokerUris(uri);
  o.workers = readBoundedInt(config, "mqtt.workers", o.workers, 1, 256);

  o.clientId = readText(config, "mqtt.client_id");
  if (!o.clientId.empty() && !validTopicLevelName(o.clientId)) {
    throw StartupError("configuration key mqtt.client_id: letters, digits, '_', '-' and '.' only, at most 128");
  }
  // Filled in after the check, so from here on the client id is not empty.
  if (o.clientId.empty()) o.clientId = makeClientId();
  o.topicPrefix = readText(config, "mqtt.topic_prefix");
  if (!validTopicPrefix(o.topicPrefix)) {
    throw StartupError("configuration key mqtt.topic_prefix: \"" + o.topicPrefix +
                       "\" is no topic prefix (no + # $ or white space, no empty level, no trailing /)");
  }
  // An empty share group is allowed and means none.
  o.shareGroup = readText(config, "mqtt.share_group");
  if (!o.shareGroup.empty() && !validTopicLevelName(o.shareGroup)) {
    throw StartupError("configuration key mqtt.share_group: letters, digits, '_', '-' and '.' only, at most 128");
  }

  if (const std::string version = readText(config, "mqtt.version"); !version.empty()) {
    const auto setting = parseMqttVersion(version);
    if (!setting) {
      throw StartupError("configuration key mqtt.version must be \"5\", \"3.1.1\" or \"auto\", got \"" + version +
                         "\"");
    }
    o.version = *setting;
  }

  o.username = readText(config, "mqtt.username");
  // A variable set to "" counts as unset and lets the password file be used. The variable's value
  // is taken as it is, without trimming.
  if (envPassword && *envPassword) {
    o.password = envPassword;
  } else if (const std::string file = readText(config, "mqtt.password_file"); !file.empty()) {
    // Spaces in the file are part of the password; only line ends at its very end are removed, so
    // "pw \r\n" becomes "pw ".
    o.password = readFileText("mqtt.password_file", file);
    // the line end an editor leaves is no part of the password
    while (!o.password.empty() && (o.password.back() == '\n' || o.password.back() == '\r')) o.password.pop_back();
  }

  o.caFile = readableFile(config, "mqtt.ca_file");
  o.certFile = readableFile(config, "mqtt.cert_file");
  o.keyFile = readableFile(config, "mqtt.key_file");
  // True when exactly one of the two is set.
  if (o.certFile.empty() != o.keyFile.empty()) {
    throw StartupError("configuration keys mqtt.cert_file and mqtt.key_file go together");
  }
  if (!o.tls() && !(o.caFile.empty() && o.certFile.empty())) {
    throw StartupError("configuration keys mqtt.ca_file, mqtt.cert_file and mqtt.key_file need an ssl:// or "
                       "mqtts:// broker URI");
  }

  o.maxInflight = static_cast<std::size_t>(readBoundedInt(config, "mqtt.max_inflight", 1000, 1, 65535));
  // The value already in the settings is the default, so a missing key leaves it unchanged.
  o.maxPayload = static_cast<std::size_t>(readBoundedInt(config, "mqtt.max_payload", static_cast<int>(o.maxPayload),
                                                         1024, static_cast<int>(mqttPayloadCeiling)));
  o.queueBytes = static_cast<std::size_t>(readBoundedInt(config, "mqtt.queue_bytes", static_cast<int>(o.queueBytes),
                                                         64 << 10, std::numeric_limits<int>::max()));
  // The bounds above check each number alone; this relates the two, and equal values pass.
  if (o.queueBytes < o.maxPayload) {
    throw StartupError("configuration key mqtt.queue_bytes must be at least mqtt.max_payload");
  }
  o.reconnectCap = std::chrono::milliseconds(
      readBoundedInt(config, "mqtt.reconnect_max_ms", static_cast<int>(o.reconnectCap.count()), 1000, 3600000));
  o.messagesTopic = readTopic(config, "mqtt.messages_topic", o.messagesTopic);
  o.presenceTopic = readTopic(config, "mqtt.presence_topic", o.presenceTopic);
  return o;
}

} // namespace kavix_host
