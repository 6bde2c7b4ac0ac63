#pragma once
// The host's command line: its flags, checked as they are read, and where
// each lands in the configuration.
#include <optional>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

#include "config/plugin_keys.h"
#include "config/startup_error.h"

namespace kavix_host {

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

// Writes the environment's secret and the flags given into `config`. The
// media service's address, port and secret go to the keys `plugin` names
// (dropped when it names none).
void applyOverrides(const CommandLine& cmd, const PluginKeys& plugin, const char* envSecret,
                    Poco::Util::AbstractConfiguration& config);

} // namespace kavix_host
