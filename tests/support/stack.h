#pragma once
// The system under test as real processes on loopback ports: an MQTT broker,
// the media service emulator and kavix-host with the plugin.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

struct Binaries {
  static const char* host();
  static const char* emulator();
  static const char* plugin();
  static const char* broker();
};

class Stack {
public:
  Stack();
  ~Stack();

  // A broker on `port` (0: a free one). Ready when it accepts connections.
  void startBroker(std::uint16_t port = 0);
  void stopBroker();
  std::uint16_t brokerPort() const { return brokerPort_; }

  // The emulator with the stream live/demo online; `port` 0 lets it pick.
  void startEmulator(std::vector<std::string> extra = {}, std::uint16_t port = 0);
  void killEmulator();
  std::uint16_t smsPort() const { return smsPort_; }
  ChildProcess& emulator() { return *emulator_; }

  struct HostOptions {
    bool mqtt = true;
    bool secretInEnvironment = true;
    bool smsPortFlag = true; // --sms-port with the emulator's port
    std::string configJson;  // written to a file given with --config when not empty
    std::vector<std::string> extra;
    std::string logLevel = "debug"; // empty: no --log-level flag
  };
  void startHost(HostOptions options);
  void startHost() { startHost(HostOptions{}); }
  // SIGTERM (or `signal`), bounded; returns the exit status.
  int stopHost(int signal = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(20000));
  std::uint16_t httpPort() const { return httpPort_; }
  ChildProcess& host() { return *host_; }

  // Broker, emulator (live/demo) and host.
  void startAll();

  const std::string& secret() const { return secret_; }
  const TempDir& dir() const { return dir_; }
  // Standard error of every process, for a failing test's report.
  std::string logs() const;

private:
  TempDir dir_;
  std::string secret_;
  std::uint16_t brokerPort_ = 0;
  std::uint16_t smsPort_ = 0;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<ChildProcess> broker_;
  std::unique_ptr<ChildProcess> emulator_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<std::string> pastLogs_;
};

// Runs kavix-host to its end (bounded) and reports how it went.
struct HostRun {
  int status = 0;
  std::string out;
  std::string err;
};
HostRun runHostToEnd(const std::vector<std::string>& args, const TempDir& dir, std::vector<std::string> env = {},
                     std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

} // namespace e2e
