// The emulator and the hosts of the fleet suites.
#include "fleet_processes.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {

using namespace std::chrono_literals;

namespace {
constexpr auto readyLimit = 15s;
} // namespace

std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
  const auto pos = text.find(prefix);
  if (pos == std::string::npos) return 0;
  const auto end = text.find('\n', pos);
  const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

Emulator::Emulator(const TempDir& dir, const std::string& name, std::uint16_t port) {
  process_ = std::make_unique<ChildProcess>(
      name, std::vector<std::string>{Binaries::emulator(), "--port", std::to_string(port), "--preload", "live/demo"},
      dir.path());
  if (!process_->waitForOutput("sms-emulator listening on", readyLimit)) {
    throw std::runtime_error(name + " did not start: " + process_->errTail());
  }
  // Read back from the ready line rather than taken from the argument, since with port 0 the
  // emulator picks the number itself.
  port_ = portAfter(process_->out(), "sms-emulator listening on");
}

Host::Host(const TempDir& dir, const std::string& name, std::uint16_t smsPort, const Poco::JSON::Object& mqtt,
           std::vector<std::string> env)
    : logPath_(dir.file(name + ".log")) {
  Poco::JSON::Object config;
  config.set("mqtt", mqtt);
  // Must be written before the process starts, because --config names this file.
  dir.write(name + ".json", compact(config));
  env.push_back("SMS_RPC_SECRET=fleet-secret");
  process_ = std::make_unique<ChildProcess>(
      name,
      std::vector<std::string>{Binaries::host(), "--plugin", Binaries::plugin(), "--http-port", "0", "--sms-port",
                               std::to_string(smsPort), "--config", dir.file(name + ".json"), "--log-level",
                               "information"},
      dir.path(), env, std::vector<std::string>{"SMS_RPC_SECRET", "KAVIX_MQTT_PASSWORD"});
  if (!process_->waitForOutput("kavix-host listening on http://", readyLimit)) {
    throw std::runtime_error(name + " did not start: " + process_->errTail());
  }
  httpPort_ = portAfter(process_->out(), "kavix-host listening on http://");
}

Host::~Host() {
  if (process_) {
    // Stopping comes before the tail is saved, so that the report also holds what the host wrote
    // while shutting down.
    process_->stop(SIGTERM, 10s);
    std::ofstream(logPath_) << process_->errTail(80);
  }
}

std::string Host::log() const { return process_->err(); }

int Host::count(const std::string& needle) const {
  const std::string text = process_->err();
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

int Host::logged(const std::string& topic, const std::string& code) const {
  // The space at the end closes the code, so that asking for "1" does not count a line with
  // "code=10 ".
  return count("MQTT " + topic + " code=" + code + " ");
}

int Host::loggedAtLeast(int n, const std::string& topic, const std::string& code) const {
  int found = 0;
  // The predicate stores its latest count in found, so after a timeout the caller gets the real
  // number, which is then below n.
  sms_test::wait_until([&] { return (found = logged(topic, code)) >= n; }, 5s);
  return found;
}

std::string Host::metrics() const { return httpGet(httpPort_, "/metrics").body; }

Poco::JSON::Object::Ptr Host::health() const { return parseObject(httpGet(httpPort_, "/host/health").body); }

std::string Host::healthText(const std::string& member) const {
  const auto h = health();
  // health() gives null when the reply is no JSON object; that ends as "" just like an absent
  // member.
  return h ? h->optValue<std::string>(member, "") : "";
}

} // namespace e2e
