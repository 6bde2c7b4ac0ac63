// A private rabbitmq-server node (with rabbitmq_mqtt), started and stopped by a test.
#include "rabbitmq_node.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "probes.h"
#include "test_support.h"

namespace e2e {

namespace {
// Debian's layout: the start script beside the Erlang runtime's epmd.
const char* const serverScript = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const epmdBinary = "/usr/bin/epmd";
} // namespace

std::string RabbitMqNode::binary() {
  return ::access(serverScript, X_OK) == 0 && ::access(epmdBinary, X_OK) == 0 ? serverScript : "";
}

RabbitMqNode::RabbitMqNode(const TempDir& dir, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint16_t epmdPort = sms_test::free_port();
  const std::uint16_t amqpPort = sms_test::free_port();
  const std::uint16_t distPort = sms_test::free_port();
  mqttPort_ = sms_test::free_port();
  // An epmd of our own, in the foreground: the one Erlang would start is a
  // daemon that outlives the test, and the system's may not be there.
  epmd_ = std::make_unique<ChildProcess>(
      "epmd", std::vector<std::string>{epmdBinary, "-port", std::to_string(epmdPort), "-address", "127.0.0.1"},
      dir.path());
  if (!sms_test::wait_until([&] { return acceptsConnections(epmdPort) || !epmd_->running(); },
                            std::chrono::seconds(5)) ||
      !epmd_->running()) {
    throw std::runtime_error("epmd did not start: " + epmd_->errTail());
  }
  dir.write("rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort) +
                                 "\nmqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(mqttPort_) +
                                 "\nmqtt.allow_anonymous = true\n");
  dir.write("rabbitmq-env.conf", "");
  const std::string name = "kavix" + std::to_string(::getpid()) + "x" + std::to_string(mqttPort_) + "@localhost";
  std::vector<std::string> env{
      "HOME=" + dir.path(), // Erlang's cookie
      "RABBITMQ_NODENAME=" + name,
      "RABBITMQ_MNESIA_BASE=" + dir.file("rabbitmq-data"),
      "RABBITMQ_LOG_BASE=" + dir.file("rabbitmq-log"),
      "RABBITMQ_LOGS=-", // to standard output, kept by the child's files
      "RABBITMQ_CONFIG_FILE=" + dir.file("rabbitmq.conf"),
      "RABBITMQ_CONF_ENV_FILE=" + dir.file("rabbitmq-env.conf"),
      "RABBITMQ_ENABLED_PLUGINS=rabbitmq_mqtt",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir.file("enabled_plugins"),
      "RABBITMQ_PID_FILE=" + dir.file("rabbitmq.pid"),
      "RABBITMQ_DIST_PORT=" + std::to_string(distPort),
      "ERL_EPMD_PORT=" + std::to_string(epmdPort),
      "ERL_EPMD_ADDRESS=127.0.0.1",
      // the distribution port on loopback too
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
  };
  server_ =
      std::make_unique<ChildProcess>("rabbitmq", std::vector<std::string>{serverScript}, dir.path(), std::move(env));
  if (!sms_test::wait_until([&] { return acceptsConnections(mqttPort_) || !server_->running(); }, limit) ||
      !server_->running()) {
    throw std::runtime_error("rabbitmq-server did not take MQTT connections: " + log());
  }
  startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

RabbitMqNode::~RabbitMqNode() {
  // the script and the Erlang VM share the group; a VM stopped with TERM
  // takes a few seconds to write its tables, which this node never needs again
  if (server_) server_->stop(SIGKILL, std::chrono::seconds(5));
  if (epmd_) epmd_->stop(SIGTERM, std::chrono::seconds(2));
}

std::string RabbitMqNode::log() const {
  if (!server_) return "";
  const std::string out = server_->out();
  const auto from = out.size() > 4000 ? out.size() - 4000 : 0;
  return out.substr(from) + server_->errTail(20);
}

} // namespace e2e
