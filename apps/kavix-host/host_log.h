#pragma once
// Log lines go to standard error with time, level and source.
#include <string>

namespace kavix_host {

// The logger of the host's own messages.
const std::string& hostLoggerName();

// Installs the standard-error channel on the root logger and sets `level`
// (a Poco priority) on every logger, those that exist already included, and
// on the plugins' logger kvx::logName().
void setupLogging(int level);

} // namespace kavix_host
