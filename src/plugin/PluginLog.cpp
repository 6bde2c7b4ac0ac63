/*
 * Looks the logger up by name on each call and passes the LogLine value as the source line number.
 */
#include "plugin/PluginLog.h"

#include <Poco/Logger.h>

#include "KavixCommon.h"

namespace kvx {

void logPluginError(const std::string& text, LogLine line) {
  Poco::Logger& logger = Poco::Logger::get(logName());
  if (logger.error()) logger.error(text, "src/plugin/MediaServer", static_cast<int>(line));
}

} // namespace kvx
