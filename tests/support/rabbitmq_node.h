#pragma once
// One rabbitmq-server node with its MQTT plugin, for the MQTT system tests:
// its own epmd, node name, data and log folders, AMQP, distribution and
// MQTT ports, all on 127.0.0.1 in the test's folder; never the system's
// service. rabbitmq speaks MQTT 3.1.1 only, drops an MQTT 5 CONNECT before
// any CONNACK, and accepts $share/... filters without delivering anything.
#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace e2e {

class RabbitMqNode {
public:
  // The server's start script, or "" when rabbitmq-server is not installed.
  static std::string binary();

  // Ready when its MQTT port takes connections (Erlang's start takes
  // seconds); throws with the node's log after `limit`.
  RabbitMqNode(const TempDir& dir, std::chrono::milliseconds limit);
  ~RabbitMqNode();
  RabbitMqNode(const RabbitMqNode&) = delete;
  RabbitMqNode& operator=(const RabbitMqNode&) = delete;

  std::uint16_t mqttPort() const { return mqttPort_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(mqttPort_); }
  // The last lines the node wrote, for a failing test's report.
  std::string log() const;
  // How long it took to take MQTT connections.
  std::chrono::milliseconds startTime() const { return startTime_; }

private:
  std::uint16_t mqttPort_ = 0;
  std::chrono::milliseconds startTime_{0};
  std::unique_ptr<ChildProcess> epmd_;
  std::unique_ptr<ChildProcess> server_;
};

} // namespace e2e
