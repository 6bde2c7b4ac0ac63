#pragma once
// Log lines go to standard error, either as text with time, level and source
// or as one JSON object a line (log.format json) for log shippers.
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "config/host_settings.h"

namespace kavix_host {

// The logger of the host's own messages.
const std::string& hostLoggerName();

// Installs the channel on the root logger and sets `level` (a Poco priority)
// on every logger, those that exist already included, and on the plugins'
// logger kvx::logName(). The lines go to `sink` when given (tests), to
// standard error otherwise.
void setupLogging(int level, LogFormat format = LogFormat::plain, Poco::AutoPtr<Poco::Channel> sink = {});

// One log line in the JSON format, without the newline:
//   {"time":"2026-01-01T12:00:00.000Z","level":"information","source":"kavix-host","message":"...",...}
// followed by the message's parameters (Poco::Message::set) that
// host_log.cpp lists (Poco 1.11 cannot enumerate them), status, code and
// duration_ms as numbers.
std::string jsonLogLine(const Poco::Message& message);

} // namespace kavix_host
