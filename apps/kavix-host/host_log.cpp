#include "host_log.h"

#include <iostream>

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/StreamChannel.h>

#include "KavixCommon.h"

namespace kavix_host {

const std::string& hostLoggerName() {
  static const std::string name = "kavix-host";
  return name;
}

void setupLogging(int level) {
  Poco::AutoPtr<Poco::PatternFormatter> formatter(
      new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i %p %s: %t"));
  formatter->setProperty("times", "local");
  Poco::AutoPtr<Poco::StreamChannel> stream(new Poco::StreamChannel(std::cerr));
  Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, stream));
  // The root first: setChannel("") only reaches loggers that exist already,
  // and loggers made later copy the root's channel and level.
  Poco::Logger::root().setChannel(channel);
  Poco::Logger::root().setLevel(level);
  Poco::Logger::setChannel("", channel);
  Poco::Logger::setLevel("", level);
  Poco::Logger::get(kvx::logName()).setLevel(level);
  Poco::Logger::get(hostLoggerName()).setLevel(level);
}

} // namespace kavix_host
