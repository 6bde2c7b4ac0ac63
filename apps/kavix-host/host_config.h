#pragma once
// Command line, configuration file and the settings the host runs with.
// Precedence: built-in defaults < plugin defaults (written at load) < the
// configuration file < SMS_RPC_SECRET (secret only) < command-line flags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

namespace kavix_host {

constexpr std::uint16_t defaultHttpPort = 8089;

// A problem that stops the host from starting; its text is the one line
// printed on standard error.
class StartupError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  std::vector<std::string> plugins;
  std::optional<std::string> configFile;
  std::optional<std::string> smsAddress;
  std::optional<std::string> smsPort;
  std::optional<std::string> httpAddress;
  std::optional<std::string> httpPort;
  std::optional<std::string> mqttUri;
  std::optional<std::string> logLevel;
};

// Throws StartupError for an unknown flag or a flag without its value.
CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText();

// Copies every member of the JSON object in `path` into `config` (nested
// objects become dotted keys), replacing values already there. Throws
// StartupError when the file is missing or is not a JSON object.
void mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config);

// Writes the environment's secret and the flags given into `config`.
void applyOverrides(const CommandLine& cmd, const char* envSecret, Poco::Util::AbstractConfiguration& config);

struct HostSettings {
  std::string smsAddress;
  std::uint16_t smsPort = 0;
  std::string httpAddress;
  std::uint16_t httpPort = defaultHttpPort; // 0: any free port
  std::size_t maxBody = 1024 * 1024;
  int httpThreads = 512;
  int keepAliveSeconds = 5;
  int maxKeepAliveRequests = 1000;
  int maxStreams = 64;
  int maxConnections = 10000;
  int requestTimeoutSeconds = 10;
  int ioThreads = 1;
  std::vector<std::string> corsOrigins;
  std::string mqttUri; // empty: no MQTT client
  int mqttWorkers = 8;
  std::string logLevel = "information";
};

// Reads and checks the settings; StartupError names the offending key.
HostSettings readSettings(const Poco::Util::AbstractConfiguration& config);

// Poco priority of a level name; StartupError for an unknown name.
int parseLogLevel(const std::string& name);

} // namespace kavix_host
