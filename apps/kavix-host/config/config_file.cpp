// The configuration file and the keys it may hold: merged into the
// configuration, each known key's type checked, the others warned about.
#include "config/config_file.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>

#include "config/host_settings.h"

namespace kavix_host {

namespace {

// Every key that the host reads. A new key is one more line here: its type
// is then checked when a file is read, and it no longer draws the "unknown
// configuration key" warning. The plugins' keys come from what they write.
const KnownKey hostKeyTable[] = {
    {"http.address", KeyType::text, false},
    {"http.port", KeyType::integer, false},
    {"http.max_body", KeyType::integer, false},
    {"http.max_threads", KeyType::integer, false},
    {"http.keep_alive_timeout", KeyType::integer, false},
    {"http.max_keep_alive_requests", KeyType::integer, false},
    {"http.max_streams", KeyType::integer, false},
    {"http.max_connections", KeyType::integer, false},
    {"http.max_held_bytes", KeyType::integer, false},
    {"http.request_timeout", KeyType::integer, false},
    {"http.io_threads", KeyType::integer, false},
    {"http.cors_origins", KeyType::texts, false},
    {"http.tls_cert_file", KeyType::text, false},
    {"http.tls_key_file", KeyType::text, false},
    {"http.tls_ca_file", KeyType::text, false},
    {"mqtt.uri", KeyType::texts, false},
    {"mqtt.workers", KeyType::integer, false},
    {"mqtt.client_id", KeyType::text, false},
    {"mqtt.max_inflight", KeyType::integer, false},
    {"mqtt.max_payload", KeyType::integer, false},
    {"mqtt.queue_bytes", KeyType::integer, false},
    {"mqtt.reconnect_max_ms", KeyType::integer, false},
    {"mqtt.topic_prefix", KeyType::text, false},
    {"mqtt.share_group", KeyType::text, false},
    {"mqtt.version", KeyType::text, false},
    {"mqtt.username", KeyType::text, false},
    {"mqtt.password_file", KeyType::text, false},
    {"mqtt.ca_file", KeyType::text, false},
    {"mqtt.cert_file", KeyType::text, false},
    {"mqtt.key_file", KeyType::text, false},
    {"mqtt.messages_topic", KeyType::text, false},
    {"mqtt.presence_topic", KeyType::text, false},
    {"log.level", KeyType::text, false},
    {"log.format", KeyType::text, false},
    {"events.queue_bytes", KeyType::integer, false},
    {"events.replay_bytes", KeyType::integer, false},
    {"events.replay_seconds", KeyType::integer, false},
    {"events.webhooks", KeyType::list, true}, // holds the hooks' secrets
};

// The phrases are worded to follow "must be" in mergeValue's error.
const char* typeName(KeyType type) {
  switch (type) {
  case KeyType::integer:
    return "an integer";
  case KeyType::text:
    return "a text";
  case KeyType::boolean:
    return "true or false";
  case KeyType::texts:
    return "a text or an array of texts";
  case KeyType::list:
    return "an array";
  }
  return "?";
}

// What a JSON value is, for a message; a secret's value is never shown.
std::string describe(const Poco::Dynamic::Var& value, bool secret) {
  // Null goes first because converting an empty Var throws. The bool test must precede isNumeric,
  // since Poco counts a bool as a number.
  if (value.isEmpty()) return "null";
  if (value.type() == typeid(Poco::JSON::Object::Ptr)) return "an object";
  if (value.type() == typeid(Poco::JSON::Array::Ptr)) return "an array";
  if (value.type() == typeid(bool)) return value.extract<bool>() ? "true" : "false";
  if (value.isNumeric()) return secret ? "a number" : value.convert<std::string>();
  return secret ? "a text" : quotedValue(value.convert<std::string>());
}

bool isText(const Poco::Dynamic::Var& value) { return value.isString(); }

// Judges the type alone; a range is the reader's matter, as in readBoundedInt. For an integer key
// both 8089 and "8089" fit, while 80.5, "80x" and null do not.
bool fitsType(const Poco::Dynamic::Var& value, KeyType type) {
  switch (type) {
  case KeyType::integer: {
    // Poco's isInteger also holds for a bool, so without the second test `true` would pass as a
    // port number.
    if (value.isInteger() && value.type() != typeid(bool)) return true;
    Poco::Int64 n = 0;
    return isText(value) && Poco::NumberParser::tryParse64(value.convert<std::string>(), n);
  }
  case KeyType::text:
    // A null is a valid way to blank a text key: storeValue then writes an empty string over the
    // plugin's default.
    return value.isEmpty() || isText(value);
  case KeyType::boolean: {
    if (value.type() == typeid(bool)) return true;
    if (!isText(value)) return false;
    const std::string text = value.convert<std::string>();
    // The match is exact, so "True", "yes" and "1" are refused.
    return text == "true" || text == "false";
  }
  case KeyType::texts: {
    if (value.isEmpty() || isText(value)) return true;
    if (value.type() != typeid(Poco::JSON::Array::Ptr)) return false;
    const auto& array = value.extract<Poco::JSON::Array::Ptr>();
    // One element that is not a text, a null included, refuses the whole array; an empty array
    // fits. The pointer is tested in the loop condition because the Var may hold a null array
    // pointer.
    for (std::size_t i = 0; array && i < array->size(); ++i) {
      if (!array->get(static_cast<unsigned>(i)).isString()) return false;
    }
    return true;
  }
  case KeyType::list:
    // The elements are not looked at here, only that the value is an array or null.
    return value.isEmpty() || value.type() == typeid(Poco::JSON::Array::Ptr);
  }
  return false;
}

// The order of the tests matters. Null comes first because converting it throws, bool comes before
// integer because Poco counts it as one, and integer comes before numeric because otherwise 8089
// would be stored as a double.
void storeValue(const std::string& key, const Poco::Dynamic::Var& value, Poco::Util::AbstractConfiguration& config) {
  if (value.isEmpty()) {
    config.setString(key, "");
  } else if (value.type() == typeid(bool)) {
    config.setBool(key, value.extract<bool>());
  } else if (value.isInteger()) {
    const auto n = value.convert<Poco::Int64>();
    // A number that fits an int is stored as one, the type getInt readers expect. A larger one,
    // such as 3000000000, is kept whole through setInt64 instead of being cut by the cast.
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
      config.setInt(key, static_cast<int>(n));
    } else {
      config.setInt64(key, n);
    }
  } else if (value.isNumeric()) {
    config.setDouble(key, value.convert<double>());
  } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
    // lists are kept as their JSON text (see brokerUris)
    std::ostringstream text;
    value.extract<Poco::JSON::Array::Ptr>()->stringify(text, 0, -1);
    config.setString(key, text.str());
  } else {
    config.setString(key, value.convert<std::string>());
  }
}

// Walks the parsed tree depth first, joining names with dots. For {"http": {"port": 8089}} the
// calls carry the keys "", "http" and "http.port"; the last is known as an integer and is stored.
// A member written flat as "http.port" lands on the same key.
void mergeValue(const std::string& key, const Poco::Dynamic::Var& value, const std::string& path,
                Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin,
                std::vector<std::string>& warnings) {
  // The empty key stands for the root object and is never looked up. An object is descended into
  // only when its own key is not known, so an object given for "http.port" goes on to the type
  // check and is refused as "an object".
  const std::optional<KnownKey> known = key.empty() ? std::nullopt : findKnownKey(key, plugin);
  if (value.type() == typeid(Poco::JSON::Object::Ptr) && !known) {
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    for (const auto& member : *object) {
      mergeValue(key.empty() ? member.first : key + "." + member.first, member.second, path, config, plugin, warnings);
    }
    return;
  }
  // Reached by a top-level member whose name is empty and whose value is no object: there is no
  // key to store it under, so it is skipped.
  if (key.empty()) return;
  if (!known) {
    warnings.push_back("unknown configuration key " + key + " in " + path +
                       ", ignored (nearest known: " + nearestKnownKey(key, plugin) + ")");
    storeValue(key, value, config);
    return;
  }
  // The check comes before the store, so a value of the wrong type never lands under a known key.
  // Members merged before the failing one stay in `config`, so after a throw it holds part of the
  // file.
  if (!fitsType(value, known->type)) {
    throw InvalidSetting("configuration key " + key + " must be " + typeName(known->type) + ", got " +
                         describe(value, known->secret) + " (in " + path + ")");
  }
  storeValue(key, value, config);
}

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// characters of `a` into the first j of `b`. "htpp" against "http" gives 1, for one replaced
// letter. With `b` empty the result is the length of `a`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value has to be saved before the next line overwrites it, as it is the diagonal of
      // the next column.
      const std::size_t above = row[j];
      // In order: drop a character of `a`, insert one of `b`, or replace one, which is free when
      // the two are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

std::vector<KnownKey> knownKeys(const PluginKeys& plugin) {
  std::vector<KnownKey> keys(std::begin(hostKeyTable), std::end(hostKeyTable));
  for (const auto& written : plugin.written) {
    Poco::Int64 n = 0;
    keys.push_back(
        {written.name, Poco::NumberParser::tryParse64(written.value, n) ? KeyType::integer : KeyType::text, false});
  }
  // Added even when no plugin wrote it, so a secret in the file draws no warning. The flag makes
  // describe() name only the kind of a wrong text or number.
  if (!plugin.secret.empty()) keys.push_back({plugin.secret, KeyType::text, true});
  return keys;
}

// The match is exact and case-sensitive. The list is rebuilt on each call, which suits the few
// lookups of a start but not a busy path.
std::optional<KnownKey> findKnownKey(const std::string& name, const PluginKeys& plugin) {
  for (auto& key : knownKeys(plugin)) {
    if (key.name == name) return key;
  }
  return std::nullopt;
}

std::string nearestKnownKey(const std::string& name, const PluginKeys& plugin) {
  std::vector<std::string> candidates;
  for (const auto& key : knownKeys(plugin)) {
    candidates.push_back(key.name);
    // Offers the section as well, so a stray top-level "htpp": 1 is answered with "http". For a
    // name without a dot, find gives npos and substr returns the whole name.
    candidates.push_back(key.name.substr(0, key.name.find('.')));
  }
  std::string best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : candidates) {
    const std::size_t d = editDistance(name, candidate);
    // The strict comparison keeps the first of equally near candidates, so the order of the host's
    // table decides ties. That table is not empty, so a name is always found.
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

std::vector<std::string> mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config,
                                         const PluginKeys& plugin) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError("cannot open configuration file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Poco::Dynamic::Var parsed;
  try {
    // The parser's shared pointer takes over the handler. With false the members' order in the
    // file is not kept, so warnings may come in another order than the lines they are about.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parsed = parser.parse(text.str());
  } catch (const Poco::Exception& e) {
    throw InvalidSetting("configuration file " + path + " is not valid JSON: " + e.message());
  } catch (const std::exception& e) {
    throw InvalidSetting("configuration file " + path + " is not valid JSON: " + e.what());
  }
  // mergeValue relies on this: a root that is an array or a bare value would have no key and would
  // be dropped in silence.
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr) || !parsed.extract<Poco::JSON::Object::Ptr>()) {
    throw InvalidSetting("configuration file " + path + " must hold a JSON object");
  }
  std::vector<std::string> warnings;
  try {
    mergeValue("", parsed, path, config, plugin, warnings);
  } catch (const Poco::Exception& e) {
    // Poco's conversions inside mergeValue can throw errors of their own, which know nothing of
    // the file; its path is added here.
    throw InvalidSetting("configuration file " + path + ": " + e.displayText());
  }
  return warnings;
}

} // namespace kavix_host
