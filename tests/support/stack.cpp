/*
 * Runs the processes of an end-to-end test, a mosquitto broker, the SMS emulator and the host, as
 * children that work in one temporary folder. Each start method launches its child, blocks until
 * that child shows it is ready and throws with its error output otherwise. The broker and emulator
 * starts record their ports, which the host start turns into command-line flags, so they run
 * before it when those flags are wanted. Stopping a child saves its error output, so a failing
 * test can still report it.
 */
#include "stack.h"

#include <unistd.h>

#include <cctype>
#include <random>
#include <stdexcept>
#include <thread>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "probes.h"
#include "test_support.h"

namespace e2e {

// These paths are macros, so they are fixed when the tests are compiled.
const char* Binaries::host() { return KAVIX_HOST_BIN; }
const char* Binaries::emulator() { return SMS_EMULATOR_BIN; }
const char* Binaries::plugin() { return KAVIX_PLUGIN_SO; }
const char* Binaries::broker() { return MOSQUITTO_BIN; }

namespace {
// Applies to each start separately: startAll can wait up to 3 x 15 = 45 seconds.
constexpr auto readyLimit = std::chrono::milliseconds(15000);

// The port after the first ':' that follows `prefix` in `text`; 0 when none.
std::uint16_t portFrom(const std::string& text, const std::string& prefix) {
  const auto pos = text.find(prefix);
  if (pos == std::string::npos) return 0;
  const auto colon = text.find(':', pos + prefix.size());
  if (colon == std::string::npos) return 0;
  // For ":8080/" end stops at the slash, so end - colon is 5 and the four digits are converted. No
  // digits, or more than five, gives 0, which callers treat as a failed start.
  std::size_t end = colon + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == colon + 1 || end - colon > 6) return 0;
  return static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, end - colon - 1)));
}
} // namespace

Stack::Stack() {
  std::random_device device;
  secret_ = "e2e-" + std::to_string(device()) + "-" + std::to_string(device());
}

// Explicit resets keep this order whatever order the members are declared in.
Stack::~Stack() {
  // host first: it holds connections to the other two
  host_.reset();
  emulator_.reset();
  broker_.reset();
}

void Stack::startBroker(std::uint16_t port) {
  // Port 0 picks a free one; a given port lets a test bring a stopped broker back at the address a
  // running host already uses.
  brokerPort_ = port ? port : sms_test::free_port();
  std::string config = "listener " + std::to_string(brokerPort_) +
                       " 127.0.0.1\n"
                       "allow_anonymous true\npersistence false\n"
                       // Nagle on the broker's sockets costs ~44 ms per request in flight
                       "set_tcp_nodelay true\n";
  if (::geteuid() == 0) config += "user root\n"; // its folder is ours, not the mosquitto user's
  dir_.write("mosquitto.conf", config);
  broker_ = std::make_unique<ChildProcess>(
      "mosquitto", std::vector<std::string>{Binaries::broker(), "-c", dir_.file("mosquitto.conf")}, dir_.path());
  // its log is buffered when redirected: readiness is an accepted connection
  if (!sms_test::wait_until([&] { return acceptsConnections(brokerPort_) || !broker_->running(); }, readyLimit) ||
      !broker_->running()) {
    // Reached on a timeout or an early exit. The wait also ends when the child dies, so running()
    // is checked again: a connection taken by another listener on that port does not count as
    // ready.
    throw std::runtime_error("mosquitto did not start: " + broker_->errTail());
  }
}

void Stack::stopBroker() {
  if (!broker_) return;
  broker_->stop(15);
  // The output is read before reset() destroys the child object that provides it.
  pastLogs_.push_back("[mosquitto]\n" + broker_->err());
  broker_.reset();
}

void Stack::startEmulator(std::vector<std::string> extra, std::uint16_t port) {
  std::vector<std::string> args{Binaries::emulator(), "--port", std::to_string(port), "--preload", "live/demo"};
  args.insert(args.end(), extra.begin(), extra.end());
  emulator_ = std::make_unique<ChildProcess>("sms-emulator", args, dir_.path());
  if (!emulator_->waitForOutput("sms-emulator listening on", readyLimit)) {
    throw std::runtime_error("sms-emulator did not start: " + emulator_->errTail());
  }
  // The port is read back from the announcement rather than taken from the argument.
  smsPort_ = portFrom(emulator_->out(), "sms-emulator listening on");
  if (smsPort_ == 0) throw std::runtime_error("no port in: " + emulator_->out());
}

void Stack::killEmulator() {
  if (!emulator_) return;
  emulator_->kill();
  pastLogs_.push_back("[sms-emulator]\n" + emulator_->err());
  emulator_.reset();
}

void Stack::startHost(HostOptions options) {
  // Port 0 lets the system choose; the real port is parsed from the output below.
  std::vector<std::string> args{Binaries::host(), "--plugin", Binaries::plugin(), "--http-port", "0"};
  if (!options.logLevel.empty()) { // empty: the level of the --config file
    args.push_back("--log-level");
    args.push_back(options.logLevel);
  }
  if (options.smsPortFlag) {
    args.push_back("--sms-port");
    args.push_back(std::to_string(smsPort_));
  }
  if (options.mqtt) {
    args.push_back("--mqtt");
    args.push_back("tcp://127.0.0.1:" + std::to_string(brokerPort_));
  }
  if (!options.configJson.empty()) {
    dir_.write("host.json", options.configJson);
    args.push_back("--config");
    args.push_back(dir_.file("host.json"));
  }
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  // The variable is always listed for removal, so a value in the test runner's own environment is
  // not mistaken for the one added by secretInEnvironment.
  std::vector<std::string> env, unset{"SMS_RPC_SECRET"};
  if (options.secretInEnvironment) env.push_back("SMS_RPC_SECRET=" + secret_);
  host_ = std::make_unique<ChildProcess>("kavix-host", args, dir_.path(), env, unset);
  if (!host_->waitForOutput("kavix-host listening on http", readyLimit)) {
    throw std::runtime_error("kavix-host did not start: " + host_->errTail());
  }
  const bool https = host_->out().find("listening on https://") != std::string::npos;
  // The prefix includes the address because portFrom takes the first colon after it: ending at
  // "http" would find the one in "://", with no digits behind it, and give 0.
  httpPort_ = portFrom(host_->out(), https ? "kavix-host listening on https://127.0.0.1"
                                           : "kavix-host listening on http://127.0.0.1");
  if (httpPort_ == 0) throw std::runtime_error("no port in: " + host_->out());
}

// Returns -1 when no host was started. host_ is kept afterwards, unlike the broker and emulator
// pointers.
int Stack::stopHost(int signal, std::chrono::milliseconds grace) {
  if (!host_) return -1;
  const int status = host_->stop(signal, grace);
  pastLogs_.push_back("[kavix-host]\n" + host_->err());
  return status;
}

void Stack::startAll() {
  startBroker();
  startEmulator();
  startHost();
}

std::string Stack::logs() const {
  std::string text;
  for (const auto& past : pastLogs_) text += past + "\n";
  if (broker_) text += "[mosquitto]\n" + broker_->errTail() + "\n";
  if (emulator_) text += "[sms-emulator]\n" + emulator_->errTail() + "\n";
  if (host_) text += "[kavix-host]\n" + host_->errTail(80) + "\n";
  return text;
}

HostRun runHostToEnd(const std::vector<std::string>& args, const TempDir& dir, std::vector<std::string> env,
                     std::chrono::milliseconds limit) {
  std::vector<std::string> full{Binaries::host()};
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess host("kavix-host-run", full, dir.path(), std::move(env), {"SMS_RPC_SECRET"});
  HostRun run;
  if (!host.waitForExit(limit)) {
    host.kill();
    // A marker for a host that had to be killed at the limit; its output up to then is still
    // returned.
    run.status = -1000; // did not end by itself
  } else {
    run.status = host.status();
  }
  run.out = host.out();
  run.err = host.err();
  return run;
}

} // namespace e2e
