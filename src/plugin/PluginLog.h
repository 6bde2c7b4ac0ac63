#pragma once
// Error lines of the plugin, on the host's logger.
#include <string>

namespace kvx {

// Source lines under which the plugin's messages are logged. They are fixed
// values that log readers and tests match on, not lines of any file here:
// moving code must not change them.
enum LogLine : int {
  logConnectFailed = 69,
  logConnectException = 82,
  logInterfaceMissing = 135,
  logNotJsonObject = 140,
  logPushedException = 145,
  logWebApiNull = 178,
  logMqttClientNull = 206,
};

// Writes `text` at error priority on Poco::Logger::get(logName()), with the
// source path "src/plugin/MediaServer", if that logger admits errors.
void logPluginError(const std::string& text, LogLine line);

} // namespace kvx
