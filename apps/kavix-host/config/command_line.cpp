// The command line: the flags, their checks, the usage and version texts,
// and how the flags land in the configuration.
#include "config/command_line.h"

#include <algorithm>

#include <Poco/NumberParser.h>

#include "config/host_settings.h"
#include "kavix_version.h"
#include "mqtt/mqtt_settings.h"

namespace kavix_host {

namespace {

const char* const brokerUriForm =
    "a broker URI with a scheme (tcp, ssl, mqtt, mqtts, ws or wss), such as tcp://127.0.0.1:1883";

// Only plain digits pass, so a sign, a space or an empty text is refused before std::stoi could
// throw or stop early. The five-digit limit keeps stoi within int: "99999" is the largest text
// that reaches it and then fails the 65535 bound. `port` is already overwritten when the range
// check fails, so use it only after a true result.
bool parsePort(const std::string& text, int low, int& port) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), digit)) return false;
  port = std::stoi(text);
  return port >= low && port <= 65535;
}

using Check = void (*)(const std::string& flag, const std::string& value);

// Stands in for flags whose value is not judged here, so every row of valueFlags has a function
// and the parsing loop needs no null test.
void anyValue(const std::string&, const std::string&) {}

// Zero is let through because, for the HTTP listener, it asks for any free port; portFrom1 is for
// a port to connect to, where zero means nothing.
void portFrom0(const std::string& flag, const std::string& value) {
  int port = 0;
  if (!parsePort(value, 0, port))
    throw InvalidSetting(flag + ": expected a port number 0-65535, got " + quotedValue(value));
}

void portFrom1(const std::string& flag, const std::string& value) {
  int port = 0;
  if (!parsePort(value, 1, port))
    throw InvalidSetting(flag + ": expected a port number 1-65535, got " + quotedValue(value));
}

void numericAddress(const std::string& flag, const std::string& value) {
  if (!isNumericAddress(value))
    throw InvalidSetting(flag + ": expected " + numericAddressForm + ", got " + quotedValue(value));
}

// One flag may carry several URIs, which brokerUris splits. A text that yields none is quoted
// whole, while a bad URI in a list is quoted alone, so the message points at the entry to correct.
void brokerUriList(const std::string& flag, const std::string& value) {
  const auto uris = brokerUris(value);
  if (uris.empty()) throw InvalidSetting(flag + ": expected " + brokerUriForm + ", got " + quotedValue(value));
  for (const auto& uri : uris) {
    if (!brokerUriProblem(uri).empty()) {
      throw InvalidSetting(flag + ": expected " + brokerUriForm + ", got " + quotedValue(uri));
    }
  }
}

void logLevel(const std::string& flag, const std::string& value) {
  try {
    parseLogLevel(value);
  } catch (const InvalidSetting& e) {
    // parseLogLevel does not know which flag it serves, so its message gets the flag in front:
    // "--log-level: unknown log level loud (...)".
    throw InvalidSetting(flag + ": " + e.what());
  }
}

void logFormat(const std::string& flag, const std::string& value) {
  if (value != "plain" && value != "json")
    throw InvalidSetting(flag + ": expected plain or json, got " + quotedValue(value));
}

struct Flag {
  const char* name;
  // A pointer to member lets one loop fill any of the optional fields, through `cmd.*flag.field`.
  std::optional<std::string> CommandLine::*field;
  Check check;
};

// Names are compared whole, dashes included. A new flag needs its row here, its field in
// CommandLine, its line in usageText and, if it overrides a setting, its write in applyOverrides.
const Flag valueFlags[] = {
    {"--config", &CommandLine::configFile, anyValue},   {"--sms-address", &CommandLine::smsAddress, numericAddress},
    {"--sms-port", &CommandLine::smsPort, portFrom1},   {"--http-address", &CommandLine::httpAddress, anyValue},
    {"--http-port", &CommandLine::httpPort, portFrom0}, {"--mqtt", &CommandLine::mqttUri, brokerUriList},
    {"--log-level", &CommandLine::logLevel, logLevel},  {"--log-format", &CommandLine::logFormat, logFormat},
};

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits "--flag=value" at the first '=' only, so a value may hold more of them:
    // "--config=a=b.json" gives "a=b.json". "--config=" gives a value that is present but empty,
    // and the next argument is not taken in its place.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // With an inline value, as in "--help=x", this does not match and the argument ends as an
    // unknown option.
    if ((arg == "--help" || arg == "-h") && !inlineValue) {
      cmd.help = true;
      continue;
    }
    if (arg == "--version" && !inlineValue) {
      cmd.version = true;
      continue;
    }
    // Advances `i` past a value given as a separate argument, so call it at most once per flag.
    // The next argument is taken whatever it looks like: "--config --help" names a file "--help".
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw StartupError("option " + arg + " needs a value", 2);
      return args[++i];
    };
    // Kept apart from valueFlags because it repeats: paths are appended in the order given, where
    // a table flag given twice keeps its last value.
    if (arg == "--plugin") {
      cmd.plugins.push_back(takeValue());
      continue;
    }
    bool known = false;
    for (const auto& flag : valueFlags) {
      if (arg == flag.name) {
        const std::string value = takeValue();
        // The check throws on a bad value, so it has to come before the store: a field that is set
        // has passed its check.
        flag.check(arg, value);
        cmd.*flag.field = value;
        known = true;
        break;
      }
    }
    // A bare word without dashes ends here too, as no positional arguments exist. The 2 is the
    // status that the usage text gives for a wrong flag.
    if (!known) throw StartupError("unknown option " + arg + " (see --help)", 2);
  }
  return cmd;
}

// The defaults in this text are typed by hand, so a change to HttpSettings::address or
// defaultHttpPort has to be repeated here.
std::string usageText() {
  return "usage: kavix-host --plugin PATH [--plugin PATH ...] [options]\n"
         "\n"
         "Loads the plugins, starts them against the media service and serves their\n"
         "HTTP routes and MQTT topics until SIGINT or SIGTERM.\n"
         "\n"
         "  --plugin PATH        plugin shared library (repeatable)\n"
         "  --config FILE        JSON configuration; its values replace the plugins' defaults\n"
         "  --sms-address ADDR   media service address, numeric IPv4 or IPv6 (the plugin's address key)\n"
         "  --sms-port N         media service port (the plugin's port key)\n"
         "  --http-address ADDR  HTTP listen address (http.address, default 127.0.0.1)\n"
         "  --http-port N        HTTP listen port (http.port, default 8089; 0 picks a free one)\n"
         "  --mqtt URI           MQTT broker, e.g. tcp://127.0.0.1:1883 (mqtt.uri; none: no MQTT)\n"
         "  --log-level LEVEL    error, warning, information or debug (log.level)\n"
         "  --log-format FORMAT  plain or json, one object a line (log.format)\n"
         "  --version            version and commit\n"
         "  --help               this text\n"
         "\n"
         "The API secret is read from the configuration, beside the plugin's address\n"
         "and port (sms_rpc.secret for the SMS plugin), or from the environment\n"
         "(SMS_RPC_SECRET), which wins; it is never a flag.\n"
         "Exit status: 1 when starting fails, 2 for a wrong flag or setting.\n";
}

std::string versionText(const std::string& program) {
  const std::string commit = KAVIX_GIT_COMMIT;
  return program + " " + KAVIX_VERSION + (commit.empty() ? "" : " (commit " + commit + ")");
}

// Each write replaces what is there, so this must run after mergeConfigFile for the flags to win
// over the file. Fields that were not given write nothing and leave the lower-ranking value in
// place.
void applyOverrides(const CommandLine& cmd, const PluginKeys& plugin, const char* envSecret,
                    Poco::Util::AbstractConfiguration& config) {
  // The pointer is tested before it is read, as an unset variable may come as null. A variable set
  // to an empty text counts as unset and does not blank a secret from the file.
  if (!plugin.secret.empty() && envSecret && *envSecret) config.setString(plugin.secret, envSecret);
  if (!plugin.address.empty() && cmd.smsAddress) config.setString(plugin.address, *cmd.smsAddress);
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
      // parseCommandLine lets only digits through, so this branch serves a CommandLine that was
      // filled another way; the text is kept for the reader of the key to judge.
      config.setString(key, text);
    }
  };
  if (!plugin.port.empty() && cmd.smsPort) setPort(plugin.port.c_str(), *cmd.smsPort);
  if (cmd.httpPort) setPort("http.port", *cmd.httpPort);
}

} // namespace kavix_host
