/*
 * Turns the command line, a JSON configuration file and the API secret from the environment into
 * one checked HostSettings. parseCommandLine() checks each flag's value as far as its text allows,
 * mergeConfigFile() flattens the file's nested objects into dotted keys of a Poco configuration,
 * applyOverrides() writes the secret and the flags over them, and readSettings() reads the result
 * with defaults and ranges. The merge has to come before the overrides, or the file would win over
 * the flags. The table of known keys decides which file keys are type-checked and which only draw
 * a warning. Wrong values surface as InvalidSetting, with text from outside made printable before
 * it enters a message.
 */
#include "host_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>

#include "http_front.h"
#include "kavix_version.h"

namespace kavix_host {

namespace {

// Every key that the host or the plugin read. A new key is one more line
// here: its type is then checked when a file is read, and it no longer draws
// the "unknown configuration key" warning.
const std::vector<KnownKey> knownKeyTable = {
    {"sms_rpc.address", KeyType::text, false},
    {"sms_rpc.port", KeyType::integer, false},
    {"sms_rpc.secret", KeyType::text, true},
    {"http.address", KeyType::text, false},
    {"http.port", KeyType::integer, false},
    {"http.max_body", KeyType::integer, false},
    {"http.max_threads", KeyType::integer, false},
    {"http.keep_alive_timeout", KeyType::integer, false},
    {"http.max_keep_alive_requests", KeyType::integer, false},
    {"http.max_streams", KeyType::integer, false},
    {"http.max_connections", KeyType::integer, false},
    {"http.header_timeout", KeyType::number, false},
    {"http.request_timeout", KeyType::integer, false},
    {"http.io_threads", KeyType::integer, false},
    {"http.cors_origins", KeyType::texts, false},
    {"mqtt.uri", KeyType::texts, false},
    {"mqtt.workers", KeyType::integer, false},
    {"mqtt.client_id", KeyType::text, false},
    {"mqtt.max_inflight", KeyType::integer, false},
    {"mqtt.max_payload", KeyType::integer, false},
    {"mqtt.queue_bytes", KeyType::integer, false},
    {"mqtt.reconnect_max_ms", KeyType::integer, false},
    {"mqtt.topic_prefix", KeyType::text, false},
    {"mqtt.share_group", KeyType::text, false},
    {"mqtt.username", KeyType::text, false},
    {"mqtt.password_file", KeyType::text, false},
    {"mqtt.ca_file", KeyType::text, false},
    {"mqtt.cert_file", KeyType::text, false},
    {"mqtt.key_file", KeyType::text, false},
    {"log.level", KeyType::text, false},
    {"log.format", KeyType::text, false},
};

const char* const levelNames = "error, warning, information or debug";
// Shared by the --mqtt check and by readSettings(), so a bad URI is described the same way whether
// it came from a flag or from the file.
const char* const brokerUriForm =
    "a broker URI with a scheme (tcp, ssl, mqtt, mqtts, ws or wss), such as tcp://127.0.0.1:1883";
const char* const addressForm = "a numeric IPv4 or IPv6 address (host names are not resolved)";

// A value as it may appear inside a one-line message.
std::string quoted(const std::string& value) {
  std::string out = "'";
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // every UTF-8 letter would turn into '?'. Control characters are replaced so that a value cannot
  // break the line: "a", newline, "b" comes out as 'a?b'. The 200 limit counts bytes.
  for (char c : value.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (value.size() > 200) out += "...";
  return out + "'";
}

// Takes decimal digits alone, so "+80", " 80" and "" are refused, while "00080" gives 80. `port`
// is meaningful only when the result is true: 70000 is written to it before the range test fails.
bool parsePort(const std::string& text, int low, int& port) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The limit of five digits also keeps std::stoi from throwing, since 99999 is the largest number
  // that can reach it.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), digit)) return false;
  port = std::stoi(text);
  return port >= low && port <= 65535;
}

using Check = void (*)(const std::string& flag, const std::string& value);

// For flags whose text is not judged while parsing. An empty --http-address, for instance, is
// refused later, by readValues().
void anyValue(const std::string&, const std::string&) {}

// 0 is allowed for the listening port, where it asks for a free one.
void portFrom0(const std::string& flag, const std::string& value) {
  int port = 0;
  if (!parsePort(value, 0, port)) throw InvalidSetting(flag + ": expected a port number 0-65535, got " + quoted(value));
}

// 0 is refused here because this port is one to connect to, not one to listen on.
void portFrom1(const std::string& flag, const std::string& value) {
  int port = 0;
  if (!parsePort(value, 1, port)) throw InvalidSetting(flag + ": expected a port number 1-65535, got " + quoted(value));
}

void numericAddress(const std::string& flag, const std::string& value) {
  if (!isNumericAddress(value)) throw InvalidSetting(flag + ": expected " + addressForm + ", got " + quoted(value));
}

// An empty list is refused for the flag, whereas readSettings() accepts one from the
// configuration, which means no MQTT. When one URI of several is wrong, the message quotes that
// URI and not the whole value.
void brokerUriList(const std::string& flag, const std::string& value) {
  const auto uris = brokerUris(value);
  if (uris.empty()) throw InvalidSetting(flag + ": expected " + brokerUriForm + ", got " + quoted(value));
  for (const auto& uri : uris) {
    if (!brokerUriProblem(uri).empty()) {
      throw InvalidSetting(flag + ": expected " + brokerUriForm + ", got " + quoted(uri));
    }
  }
}

// Goes through parseLogLevel() so that the flag and the log.level key accept the same names; the
// error is thrown again only to put the flag's name in front.
void logLevel(const std::string& flag, const std::string& value) {
  try {
    parseLogLevel(value);
  } catch (const InvalidSetting& e) {
    throw InvalidSetting(flag + ": " + e.what());
  }
}

// The two names must stay in step with parseLogFormat(), whose own message names the configuration
// key instead of the flag.
void logFormat(const std::string& flag, const std::string& value) {
  if (value != "plain" && value != "json")
    throw InvalidSetting(flag + ": expected plain or json, got " + quoted(value));
}

// One flag that takes a value: parseCommandLine() runs `check` on the text and, if it does not
// throw, stores the text through the member pointer `field`.
struct Flag {
  const char* name;
  std::optional<std::string> CommandLine::*field;
  Check check;
};

// A flag added here is parsed at once, but reaches the configuration only with a matching line in
// applyOverrides(), and needs its line in usageText(). --plugin, --help and --version are handled
// apart, since the first may be repeated and the others take no value.
const Flag valueFlags[] = {
    {"--config", &CommandLine::configFile, anyValue},   {"--sms-address", &CommandLine::smsAddress, numericAddress},
    {"--sms-port", &CommandLine::smsPort, portFrom1},   {"--http-address", &CommandLine::httpAddress, anyValue},
    {"--http-port", &CommandLine::httpPort, portFrom0}, {"--mqtt", &CommandLine::mqttUri, brokerUriList},
    {"--log-level", &CommandLine::logLevel, logLevel},  {"--log-format", &CommandLine::logFormat, logFormat},
};

// The words follow "must be" in the message of mergeValue().
const char* typeName(KeyType type) {
  switch (type) {
  case KeyType::integer:
    return "an integer";
  case KeyType::number:
    return "a number";
  case KeyType::text:
    return "a text";
  case KeyType::boolean:
    return "true or false";
  case KeyType::texts:
    return "a text or an array of texts";
  }
  // Reached only by a value outside the enumerators; a new KeyType needs its own case above.
  return "?";
}

// What a JSON value is, for a message; a secret's value is never shown.
std::string describe(const Poco::Dynamic::Var& value, bool secret) {
  if (value.isEmpty()) return "null";
  if (value.type() == typeid(Poco::JSON::Object::Ptr)) return "an object";
  if (value.type() == typeid(Poco::JSON::Array::Ptr)) return "an array";
  // Has to come before the numeric test, because Poco counts a bool as numeric.
  if (value.type() == typeid(bool)) return value.extract<bool>() ? "true" : "false";
  if (value.isNumeric()) return secret ? "a number" : value.convert<std::string>();
  return secret ? "a text" : quoted(value.convert<std::string>());
}

bool isText(const Poco::Dynamic::Var& value) { return value.isString(); }

// Tells whether a JSON value may stand under a key of this type. Numbers and booleans are also
// accepted as text, so "8089" passes for an integer and "80a" does not. Null passes only for the
// text types, where storeValue() turns it into an empty string.
bool fitsType(const Poco::Dynamic::Var& value, KeyType type) {
  switch (type) {
  case KeyType::integer: {
    // Poco reports a bool as an integer too, so without the second test `true` would pass as a
    // port number.
    if (value.isInteger() && value.type() != typeid(bool)) return true;
    Poco::Int64 n = 0;
    return isText(value) && Poco::NumberParser::tryParse64(value.convert<std::string>(), n);
  }
  case KeyType::number: {
    if (value.isNumeric() && value.type() != typeid(bool)) return true;
    double d = 0;
    return isText(value) && Poco::NumberParser::tryParseFloat(value.convert<std::string>(), d);
  }
  case KeyType::text:
    return value.isEmpty() || isText(value);
  case KeyType::boolean: {
    if (value.type() == typeid(bool)) return true;
    if (!isText(value)) return false;
    const std::string text = value.convert<std::string>();
    // Only these lower-case spellings count as a boolean in text form.
    return text == "true" || text == "false";
  }
  case KeyType::texts: {
    if (value.isEmpty() || isText(value)) return true;
    if (value.type() != typeid(Poco::JSON::Array::Ptr)) return false;
    const auto array = value.extract<Poco::JSON::Array::Ptr>();
    // An empty array passes. One element that is not a text, such as the 1 in ["a", 1], refuses
    // the whole list.
    for (std::size_t i = 0; array && i < array->size(); ++i) {
      if (!array->get(static_cast<unsigned>(i)).isString()) return false;
    }
    return true;
  }
  }
  return false;
}

// Stores by the type found in the JSON, not by the type of the known key: the text "8089" stays a
// text and is converted when readInt() reads it. The order of the tests matters, as a bool would
// otherwise be caught by the integer branch.
void storeValue(const std::string& key, const Poco::Dynamic::Var& value, Poco::Util::AbstractConfiguration& config) {
  if (value.isEmpty()) {
    config.setString(key, "");
  } else if (value.type() == typeid(bool)) {
    config.setBool(key, value.extract<bool>());
  } else if (value.isInteger()) {
    // An integer too large for Int64 makes convert() throw a Poco exception, which
    // mergeConfigFile() reports as a wrong setting.
    const auto n = value.convert<Poco::Int64>();
    // Without this test the cast to int would change larger values: 2147483648 is one past the
    // maximum and goes to setInt64().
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
    // An indent of 0 keeps the array on one line, so ["a", "b"] is stored as the text ["a","b"].
    value.extract<Poco::JSON::Array::Ptr>()->stringify(text, 0, -1);
    config.setString(key, text.str());
  } else {
    config.setString(key, value.convert<std::string>());
  }
}

// Walks the JSON tree and joins member names with dots. {"http": {"port": 8089}} is visited with
// the keys "", "http" and "http.port", and the last one is stored; a flat member "http.port" at
// the top reaches the same key. Values are stored as they are met, so an exception leaves the
// earlier ones in `config`.
void mergeValue(const std::string& key, const Poco::Dynamic::Var& value, const std::string& path,
                Poco::Util::AbstractConfiguration& config, std::vector<std::string>& warnings) {
  const KnownKey* known = key.empty() ? nullptr : findKnownKey(key);
  // An object under a known key is not descended into. It falls through to the type check instead,
  // so {"http": {"port": {}}} is refused with "must be an integer, got an object".
  if (value.type() == typeid(Poco::JSON::Object::Ptr) && !known) {
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    for (const auto& member : *object) {
      mergeValue(key.empty() ? member.first : key + "." + member.first, member.second, path, config, warnings);
    }
    return;
  }
  // Reached by a top-level member whose name is the empty string; it has no usable key and is
  // dropped without a warning.
  if (key.empty()) return;
  if (!known) {
    warnings.push_back("unknown configuration key " + key + " in " + path +
                       ", ignored (nearest known: " + nearestKnownKey(key) + ")");
    // The value still goes into the configuration, without a type check. An unknown section draws
    // one warning for each value inside it, not one for the section.
    storeValue(key, value, config);
    return;
  }
  if (!fitsType(value, known->type)) {
    throw InvalidSetting("configuration key " + key + " must be " + typeName(known->type) + ", got " +
                         describe(value, known->secret) + " (in " + path + ")");
  }
  storeValue(key, value, config);
}

// Both ends of the range are allowed, and the fallback has to lie within it too, or a missing key
// would be refused. Not for secret keys: the error message quotes the stored text.
int readInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int low, int high) {
  int value = fallback;
  try {
    if (config.has(key)) value = config.getInt(key);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("configuration key " + key + " must be an integer, got " + quoted(config.getString(key, "")));
  }
  if (value < low || value > high) {
    throw InvalidSetting("configuration key " + key + " must be between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", got " + std::to_string(value));
  }
  return value;
}

// The fallback stands in only for a missing key; a key set to "" returns "". Poco expands ${name}
// references while reading and throws on a circular one. The message leaves the value out, which
// matters because sms_rpc.secret is read through here.
std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& fallback) {
  try {
    return config.getString(key, fallback);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("configuration key " + key + " must be a text");
  }
}

// Levenshtein distance, the number of single-character insertions, deletions and replacements,
// kept in one row of the usual table. "prot" to "port" gives 2, as a swap of neighbours counts as
// two replacements.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the cell up and to the left, which the single row would otherwise have overwritten by
    // the time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

} // namespace

const std::vector<KnownKey>& knownKeys() { return knownKeyTable; }

// Exact, case-sensitive match. The pointer refers into the constant table, so it stays valid while
// the program runs and must not be freed.
const KnownKey* findKnownKey(const std::string& name) {
  for (const auto& key : knownKeyTable) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// Section names compete with the full keys, so "htp" is answered with "http", at distance 1, and
// "http.prot" with "http.port", at distance 2. On a tie the earlier table entry wins.
std::string nearestKnownKey(const std::string& name) {
  std::vector<std::string> candidates;
  for (const auto& key : knownKeyTable) {
    const std::string full = key.name;
    candidates.push_back(full);
    candidates.push_back(full.substr(0, full.find('.')));
  }
  std::string best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : candidates) {
    const std::size_t d = editDistance(name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

// Expects the arguments without the program name, as args[0] is already read as an option. A
// repeated flag keeps its last value, while --plugin collects them all in order.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits --flag=value at the first '=', so the value may hold more of them. Only arguments
    // starting with "--" are split.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if ((arg == "--help" || arg == "-h") && !inlineValue) {
      // Parsing goes on after --help, so a wrong option later in the line still throws. "--help=x"
      // does not match here and ends as an unknown option.
      cmd.help = true;
      continue;
    }
    if (arg == "--version" && !inlineValue) {
      cmd.version = true;
      continue;
    }
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw StartupError("option " + arg + " needs a value", 2);
      // Moves the loop's own index, so that the value is not read again as an option. The next
      // argument is taken as it stands, even if it begins with "--".
      return args[++i];
    };
    if (arg == "--plugin") {
      cmd.plugins.push_back(takeValue());
      continue;
    }
    bool known = false;
    for (const auto& flag : valueFlags) {
      if (arg == flag.name) {
        const std::string value = takeValue();
        // Runs before the value is stored and reports a bad one by throwing.
        flag.check(arg, value);
        cmd.*flag.field = value;
        known = true;
        break;
      }
    }
    // The 2 is the exit status that usageText() gives for a wrong flag.
    if (!known) throw StartupError("unknown option " + arg + " (see --help)", 2);
  }
  return cmd;
}

// The flags and defaults are written out by hand here and have to follow valueFlags and
// readValues().
std::string usageText() {
  return "usage: kavix-host --plugin PATH [--plugin PATH ...] [options]\n"
         "\n"
         "Loads the plugins, starts them against the media service and serves their\n"
         "HTTP routes and MQTT topics until SIGINT or SIGTERM.\n"
         "\n"
         "  --plugin PATH        plugin shared library (repeatable)\n"
         "  --config FILE        JSON configuration; its values replace the plugins' defaults\n"
         "  --sms-address ADDR   media service address, numeric IPv4 or IPv6 (sms_rpc.address)\n"
         "  --sms-port N         media service port (sms_rpc.port)\n"
         "  --http-address ADDR  HTTP listen address (http.address, default 127.0.0.1)\n"
         "  --http-port N        HTTP listen port (http.port, default 8089; 0 picks a free one)\n"
         "  --mqtt URI           MQTT broker, e.g. tcp://127.0.0.1:1883 (mqtt.uri; none: no MQTT)\n"
         "  --log-level LEVEL    error, warning, information or debug (log.level)\n"
         "  --log-format FORMAT  plain or json, one object a line (log.format)\n"
         "  --version            version and commit\n"
         "  --help               this text\n"
         "\n"
         "The API secret is read from the configuration (sms_rpc.secret) or from the\n"
         "environment variable SMS_RPC_SECRET, which wins; it is never a flag.\n"
         "Exit status: 1 when starting fails, 2 for a wrong flag or setting.\n";
}

// The part in brackets is left out when the build supplies an empty commit.
std::string versionText(const std::string& program) {
  const std::string commit = KAVIX_GIT_COMMIT;
  return program + " " + KAVIX_VERSION + (commit.empty() ? "" : " (commit " + commit + ")");
}

// Keys in the file replace those already in `config`; others stay. The merge is not undone on
// failure, so a caller that must keep its settings after a broken file should pass a separate
// configuration. The returned warnings are not logged here.
std::vector<std::string> mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError("cannot open configuration file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Poco::Dynamic::Var parsed;
  try {
    // The parser takes ownership of the handler. `false` means that the order of members in the
    // file is not kept.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parsed = parser.parse(text.str());
  } catch (const Poco::Exception& e) {
    throw InvalidSetting("configuration file " + path + " is not valid JSON: " + e.message());
  } catch (const std::exception& e) {
    throw InvalidSetting("configuration file " + path + " is not valid JSON: " + e.what());
  }
  // Rules out arrays and plain values at the top, and a null object pointer, which mergeValue()
  // would go on to dereference.
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr) || !parsed.extract<Poco::JSON::Object::Ptr>()) {
    throw InvalidSetting("configuration file " + path + " must hold a JSON object");
  }
  std::vector<std::string> warnings;
  try {
    mergeValue("", parsed, path, config, warnings);
  } catch (const Poco::Exception& e) {
    throw InvalidSetting("configuration file " + path + ": " + e.displayText());
  }
  return warnings;
}

// Call after mergeConfigFile(), since the later write wins. A flag that was not given leaves its
// key untouched, so the file's value or the default remains.
void applyOverrides(const CommandLine& cmd, const char* envSecret, Poco::Util::AbstractConfiguration& config) {
  // A variable that is set but empty counts as not set and does not erase the secret from the
  // file.
  if (envSecret && *envSecret) config.setString("sms_rpc.secret", envSecret);
  if (cmd.smsAddress) config.setString("sms_rpc.address", *cmd.smsAddress);
  if (cmd.httpAddress) config.setString("http.address", *cmd.httpAddress);
  if (cmd.mqttUri) config.setString("mqtt.uri", *cmd.mqttUri);
  if (cmd.logLevel) config.setString("log.level", *cmd.logLevel);
  if (cmd.logFormat) config.setString("log.format", *cmd.logFormat);
  // ports as numbers when they are numbers, so the plugin reads the type it wrote
  auto setPort = [&](const char* key, const std::string& text) {
    int n = 0;
    if (Poco::NumberParser::tryParse(text, n)) {
      config.setInt(key, n);
    } else {
      // Values from parseCommandLine() are digits and take the branch above. Other text is kept as
      // it is, for readInt() to refuse with the key's name.
      config.setString(key, text);
    }
  };
  if (cmd.smsPort) setPort("sms_rpc.port", *cmd.smsPort);
  if (cmd.httpPort) setPort("http.port", *cmd.httpPort);
}

// The values as they stand; readSettings() checks them further.
static HostSettings readValues(const Poco::Util::AbstractConfiguration& config) {
  // Most fallbacks below are the defaults that HostSettings gives its own members, so those are
  // changed there and not here.
  HostSettings s;
  s.smsAddress = readString(config, "sms_rpc.address", "127.0.0.1");
  // The range given to readInt() is what makes the cast to 16 bits lossless.
  s.smsPort = static_cast<std::uint16_t>(readInt(config, "sms_rpc.port", 9527, 1, 65535));
  s.httpAddress = readString(config, "http.address", "127.0.0.1");
  s.httpPort = static_cast<std::uint16_t>(readInt(config, "http.port", defaultHttpPort, 0, 65535));
  s.maxBody = static_cast<std::size_t>(
      readInt(config, "http.max_body", static_cast<int>(s.maxBody), 1, std::numeric_limits<int>::max()));
  s.httpThreads = readInt(config, "http.max_threads", s.httpThreads, 4, 4096);
  s.keepAliveSeconds = readInt(config, "http.keep_alive_timeout", s.keepAliveSeconds, 1, 300);
  s.maxKeepAliveRequests = readInt(config, "http.max_keep_alive_requests", s.maxKeepAliveRequests, 1, 1000000);
  s.maxStreams = readInt(config, "http.max_streams", s.maxStreams, 1, 1024);
  // Checked on the final values, defaults included, so lowering http.max_threads alone can trip
  // it. With the smallest allowed 4 threads, at most 3 streams may be set.
  if (s.maxStreams >= s.httpThreads) {
    throw StartupError("configuration key http.max_streams must be below http.max_threads");
  }
  s.maxConnections = readInt(config, "http.max_connections", s.maxConnections, 16, 1000000);
  s.requestTimeoutSeconds = readInt(config, "http.request_timeout", s.requestTimeoutSeconds, 1, 3600);
  s.ioThreads = readInt(config, "http.io_threads", s.ioThreads, 1, 64);
  try {
    s.corsOrigins = parseCorsOrigins(readString(config, "http.cors_origins", ""));
  } catch (const std::invalid_argument& e) {
    throw StartupError(std::string("configuration key http.cors_origins ") + e.what());
  }
  s.mqttUri = readString(config, "mqtt.uri", "");
  s.mqttWorkers = readInt(config, "mqtt.workers", s.mqttWorkers, 1, 256);
  s.logLevel = readString(config, "log.level", s.logLevel);
  // Called only for its exception; the level is kept as a name.
  parseLogLevel(s.logLevel);
  s.logFormat = parseLogFormat(readString(config, "log.format", "plain"));
  // An empty address comes from an explicit "" or null, as a missing key would have received the
  // default.
  if (s.smsAddress.empty()) throw StartupError("configuration key sms_rpc.address must not be empty");
  if (s.httpAddress.empty()) throw StartupError("configuration key http.address must not be empty");
  return s;
}

// Gives either a fully checked HostSettings or an exception. The numeric form is required of the
// media service address; the HTTP address only has to be non-empty.
HostSettings readSettings(const Poco::Util::AbstractConfiguration& config) {
  // whatever is refused here is a wrong setting (exit status 2)
  try {
    HostSettings s = readValues(config);
    if (!isNumericAddress(s.smsAddress)) {
      throw InvalidSetting("configuration key sms_rpc.address must be " + std::string(addressForm) + ", got " +
                           quoted(s.smsAddress));
    }
    // With no broker configured the list is expected to be empty, and the loop then checks
    // nothing.
    for (const auto& uri : brokerUris(s.mqttUri)) {
      if (!brokerUriProblem(uri).empty()) {
        throw InvalidSetting("configuration key mqtt.uri must be " + std::string(brokerUriForm) + ", got " +
                             quoted(uri));
      }
    }
    // getenv() returns null when the variable is not set, and that null is passed on.
    s.mqtt = readMqttOptions(config, std::getenv(mqttPasswordVariable));
    // Records only whether a secret is present; its text is not copied into hasSecret.
    s.hasSecret = !readString(config, "sms_rpc.secret", "").empty();
    return s;
  } catch (const InvalidSetting&) {
    // Passed on unchanged; only the other startup errors are converted below.
    throw;
  } catch (const StartupError& e) {
    throw InvalidSetting(e.what());
  }
}

// Poco ignores case and knows more levels than the four in the message, such as fatal and trace,
// so those are accepted as well.
int parseLogLevel(const std::string& name) {
  try {
    return Poco::Logger::parseLevel(name);
  } catch (const Poco::Exception&) {
    throw InvalidSetting("unknown log level " + name + " (" + levelNames + ")");
  }
}

// Case matters here, unlike in parseLogLevel(): "JSON" is refused.
LogFormat parseLogFormat(const std::string& name) {
  if (name == "plain") return LogFormat::plain;
  if (name == "json") return LogFormat::json;
  throw InvalidSetting("configuration key log.format must be plain or json, got " + quoted(name));
}

// No name lookup takes place. inet_pton() wants the full dotted form, so "127.1" is refused, and
// so is an IPv6 address in brackets. The buffer is sized for IPv6 and therefore holds an IPv4
// address too.
bool isNumericAddress(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  // an IPv6 address may carry a zone ("fe80::1%eth0")
  const auto zone = text.find('%');
  // A '%' with nothing after it, as in "fe80::1%", is refused. The zone name itself is not looked
  // up.
  if (zone != std::string::npos && zone + 1 == text.size()) return false;
  return ::inet_pton(AF_INET6, text.substr(0, zone).c_str(), buffer) == 1;
}

} // namespace kavix_host
