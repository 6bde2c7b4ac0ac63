#pragma once
// The processes of the fleet suites: an emulator and kavix-host hosts with
// their own configuration, started and stopped by their owners.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "child_process.h"

namespace e2e {

// The port after the last ':' of the first line that starts with `prefix`; 0 if none.
std::uint16_t portAfter(const std::string& text, const std::string& prefix);

// sms-emulator with live/demo online; port 0: any free one.
class Emulator {
public:
  Emulator(const TempDir& dir, const std::string& name = "emulator", std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// kavix-host with the plugin; `mqtt` is the configuration's "mqtt" object.
// Its standard error stays in the folder for a failing test's report.
class Host {
public:
  Host(const TempDir& dir, const std::string& name, std::uint16_t smsPort, const Poco::JSON::Object& mqtt,
       std::vector<std::string> env = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ChildProcess& process() { return *process_; }
  std::uint16_t httpPort() const { return httpPort_; }
  std::string log() const;
  // How often `needle` stands in the host's standard error.
  int count(const std::string& needle) const;
  // Access log lines of one topic that carry `code`.
  int logged(const std::string& topic, const std::string& code = "0") const;
  // The same once at least `n` are there, or after a few seconds: a line
  // is written when the broker has taken the reply, which may come after
  // the requester has it.
  int loggedAtLeast(int n, const std::string& topic, const std::string& code = "0") const;
  std::string metrics() const;
  Poco::JSON::Object::Ptr health() const;
  // A text member of /host/health; "" when absent.
  std::string healthText(const std::string& member) const;

private:
  std::string logPath_;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

} // namespace e2e
