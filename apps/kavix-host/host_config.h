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

#include "mqtt_settings.h"

namespace kavix_host {

constexpr std::uint16_t defaultHttpPort = 8089;

// A problem that stops the host from starting; its text is the one line
// printed on standard error, status() the exit status.
class StartupError : public std::runtime_error {
public:
  explicit StartupError(const std::string& what, int status = 1) : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// A flag or a setting whose value is wrong: exit status 2, which the shipped
// service unit does not restart for, since starting again cannot help.
class InvalidSetting : public StartupError {
public:
  explicit InvalidSetting(const std::string& what) : StartupError(what, 2) {}
};

struct CommandLine {
  bool help = false;
  bool version = false;
  std::vector<std::string> plugins;
  std::optional<std::string> configFile;
  std::optional<std::string> smsAddress;
  std::optional<std::string> smsPort;
  std::optional<std::string> httpAddress;
  std::optional<std::string> httpPort;
  std::optional<std::string> mqttUri;
  std::optional<std::string> logLevel;
  std::optional<std::string> logFormat;
};

// Throws StartupError for an unknown flag or a flag without its value, and
// InvalidSetting naming the flag for a value it cannot take.
CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText();
// "kavix-host 1.0.0 (commit 0123abcd4567)"; without the commit when unknown.
std::string versionText(const std::string& program);

// The type a configuration key must hold.
enum class KeyType {
  integer, // a JSON integer, or a text of one
  number,  // a JSON number, or a text of one
  text,    // a JSON text (null: empty)
  boolean, // true or false
  texts,   // a text or an array of texts
};
struct KnownKey {
  const char* name;
  KeyType type;
  bool secret; // its value never appears in a message
};
// Every key that the host or the plugins it ships with read.
const std::vector<KnownKey>& knownKeys();
const KnownKey* findKnownKey(const std::string& name);
// The known key (or section, such as "http") nearest to `name` by edit
// distance.
std::string nearestKnownKey(const std::string& name);

// Copies every member of the JSON object in `path` into `config` (nested
// objects become dotted keys), replacing values already there. Throws
// StartupError when the file is missing or is not a JSON object, and
// InvalidSetting for a known key with a value of the wrong type. Returns one
// warning per member whose key is not known.
std::vector<std::string> mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config);

// Writes the environment's secret and the flags given into `config`.
void applyOverrides(const CommandLine& cmd, const char* envSecret, Poco::Util::AbstractConfiguration& config);

enum class LogFormat { plain, json };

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
  int ioThreads = 4;
  std::vector<std::string> corsOrigins;
  std::string mqttUri; // empty: no MQTT client
  int mqttWorkers = 8;
  MqttOptions mqtt; // the other mqtt.* keys, and mqtt.uri as a list
  std::string logLevel = "information";
  LogFormat logFormat = LogFormat::plain;
  bool hasSecret = false;
};

// Reads and checks the settings; InvalidSetting names the offending key.
HostSettings readSettings(const Poco::Util::AbstractConfiguration& config);

// Poco priority of a level name; InvalidSetting for an unknown name.
int parseLogLevel(const std::string& name);
// InvalidSetting for a name other than plain or json.
LogFormat parseLogFormat(const std::string& name);

// True for a numeric IPv4 or IPv6 address (the media service is reached by
// address only, never by name).
bool isNumericAddress(const std::string& text);

} // namespace kavix_host
