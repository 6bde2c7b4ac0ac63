#include "host_config.h"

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

namespace kavix_host {

namespace {

struct Flag {
  const char* name;
  std::optional<std::string> CommandLine::*field;
};

const Flag valueFlags[] = {
    {"--config", &CommandLine::configFile},      {"--sms-address", &CommandLine::smsAddress},
    {"--sms-port", &CommandLine::smsPort},       {"--http-address", &CommandLine::httpAddress},
    {"--http-port", &CommandLine::httpPort},     {"--mqtt", &CommandLine::mqttUri},
    {"--log-level", &CommandLine::logLevel},
};

void mergeValue(const std::string& key, const Poco::Dynamic::Var& value,
                Poco::Util::AbstractConfiguration& config) {
  if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    for (const auto& member : *object) {
      mergeValue(key.empty() ? member.first : key + "." + member.first, member.second, config);
    }
    return;
  }
  if (key.empty()) return;
  if (value.isEmpty()) {
    config.setString(key, "");
  } else if (value.type() == typeid(bool)) {
    config.setBool(key, value.extract<bool>());
  } else if (value.isInteger()) {
    const auto n = value.convert<Poco::Int64>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
      config.setInt(key, static_cast<int>(n));
    } else {
      config.setInt64(key, n);
    }
  } else if (value.isNumeric()) {
    config.setDouble(key, value.convert<double>());
  } else if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
    // none of our keys is a list: keep the array as its JSON text
    std::ostringstream text;
    value.extract<Poco::JSON::Array::Ptr>()->stringify(text, 0, -1);
    config.setString(key, text.str());
  } else {
    config.setString(key, value.convert<std::string>());
  }
}

int readInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int low,
            int high) {
  int value = fallback;
  try {
    if (config.has(key)) value = config.getInt(key);
  } catch (const Poco::Exception&) {
    throw StartupError("configuration key " + key + " must be an integer");
  }
  if (value < low || value > high) {
    throw StartupError("configuration key " + key + " must be between " + std::to_string(low) + " and " +
                       std::to_string(high));
  }
  return value;
}

std::string readString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                       const std::string& fallback) {
  try {
    return config.getString(key, fallback);
  } catch (const Poco::Exception&) {
    throw StartupError("configuration key " + key + " must be a text");
  }
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if ((arg == "--help" || arg == "-h") && !inlineValue) {
      cmd.help = true;
      continue;
    }
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw StartupError("option " + arg + " needs a value");
      return args[++i];
    };
    if (arg == "--plugin") {
      cmd.plugins.push_back(takeValue());
      continue;
    }
    bool known = false;
    for (const auto& flag : valueFlags) {
      if (arg == flag.name) {
        cmd.*flag.field = takeValue();
        known = true;
        break;
      }
    }
    if (!known) throw StartupError("unknown option " + arg + " (see --help)");
  }
  return cmd;
}

std::string usageText() {
  return "usage: kavix-host --plugin PATH [--plugin PATH ...] [options]\n"
         "\n"
         "Loads the plugins, starts them against the media service and serves their\n"
         "HTTP routes and MQTT topics until SIGINT or SIGTERM.\n"
         "\n"
         "  --plugin PATH        plugin shared library (repeatable)\n"
         "  --config FILE        JSON configuration; its values replace the plugins' defaults\n"
         "  --sms-address ADDR   media service address (sms_rpc.address)\n"
         "  --sms-port N         media service port (sms_rpc.port)\n"
         "  --http-address ADDR  HTTP listen address (http.address, default 127.0.0.1)\n"
         "  --http-port N        HTTP listen port (http.port, default 8089; 0 picks a free one)\n"
         "  --mqtt URI           MQTT broker, e.g. tcp://127.0.0.1:1883 (mqtt.uri; none: no MQTT)\n"
         "  --log-level LEVEL    error, warning, information or debug (log.level)\n"
         "  --help               this text\n"
         "\n"
         "The API secret is read from the configuration (sms_rpc.secret) or from the\n"
         "environment variable SMS_RPC_SECRET, which wins; it is never a flag.\n";
}

void mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError("cannot open configuration file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Poco::Dynamic::Var parsed;
  try {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parsed = parser.parse(text.str());
  } catch (const Poco::Exception& e) {
    throw StartupError("configuration file " + path + " is not valid JSON: " + e.message());
  } catch (const std::exception& e) {
    throw StartupError("configuration file " + path + " is not valid JSON: " + e.what());
  }
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr) || !parsed.extract<Poco::JSON::Object::Ptr>()) {
    throw StartupError("configuration file " + path + " must hold a JSON object");
  }
  try {
    mergeValue("", parsed, config);
  } catch (const Poco::Exception& e) {
    throw StartupError("configuration file " + path + ": " + e.displayText());
  }
}

void applyOverrides(const CommandLine& cmd, const char* envSecret, Poco::Util::AbstractConfiguration& config) {
  if (envSecret && *envSecret) config.setString("sms_rpc.secret", envSecret);
  if (cmd.smsAddress) config.setString("sms_rpc.address", *cmd.smsAddress);
  if (cmd.httpAddress) config.setString("http.address", *cmd.httpAddress);
  if (cmd.mqttUri) config.setString("mqtt.uri", *cmd.mqttUri);
  if (cmd.logLevel) config.setString("log.level", *cmd.logLevel);
  // ports as numbers when they are numbers, so the plugin reads the type it wrote
  auto setPort = [&](const char* key, const std::string& text) {
    int n = 0;
    if (Poco::NumberParser::tryParse(text, n)) {
      config.setInt(key, n);
    } else {
      config.setString(key, text);
    }
  };
  if (cmd.smsPort) setPort("sms_rpc.port", *cmd.smsPort);
  if (cmd.httpPort) setPort("http.port", *cmd.httpPort);
}

HostSettings readSettings(const Poco::Util::AbstractConfiguration& config) {
  HostSettings s;
  s.smsAddress = readString(config, "sms_rpc.address", "127.0.0.1");
  s.smsPort = static_cast<std::uint16_t>(readInt(config, "sms_rpc.port", 9527, 1, 65535));
  s.httpAddress = readString(config, "http.address", "127.0.0.1");
  s.httpPort = static_cast<std::uint16_t>(readInt(config, "http.port", defaultHttpPort, 0, 65535));
  s.maxBody = static_cast<std::size_t>(
      readInt(config, "http.max_body", static_cast<int>(s.maxBody), 1, std::numeric_limits<int>::max()));
  s.httpThreads = readInt(config, "http.max_threads", s.httpThreads, 4, 4096);
  s.keepAliveSeconds = readInt(config, "http.keep_alive_timeout", s.keepAliveSeconds, 1, 300);
  s.maxKeepAliveRequests = readInt(config, "http.max_keep_alive_requests", s.maxKeepAliveRequests, 1, 1000000);
  s.maxStreams = readInt(config, "http.max_streams", s.maxStreams, 1, 1024);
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
  parseLogLevel(s.logLevel);
  if (s.smsAddress.empty()) throw StartupError("configuration key sms_rpc.address must not be empty");
  if (s.httpAddress.empty()) throw StartupError("configuration key http.address must not be empty");
  return s;
}

int parseLogLevel(const std::string& name) {
  try {
    return Poco::Logger::parseLevel(name);
  } catch (const Poco::Exception&) {
    throw StartupError("unknown log level " + name + " (error, warning, information or debug)");
  }
}

} // namespace kavix_host
