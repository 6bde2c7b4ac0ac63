#pragma once
// A cluster of nats-server nodes on 127.0.0.1 for the MQTT system tests:
// private client, route and MQTT ports and a data folder per node, static
// routes between them. nats speaks MQTT 3.1.1 only, grants QoS 1 at most and
// accepts $share/... filters without delivering anything on them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

class NatsCluster {
public:
  // The nats-server binary, or "" when it is not installed.
  static std::string binary();

  // Ready when a QoS 1 message crosses from the first node to all.
  // `jetstream[i]`: node i stores the MQTT sessions. A node that is to be
  // killed should have none: nats stalls MQTT QoS 1 for seconds while it
  // elects new JetStream leaders after a node with JetStream dies.
  NatsCluster(const TempDir& dir, const std::vector<bool>& jetstream);
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  std::size_t size() const { return nodes_.size(); }
  std::uint16_t mqttPort(std::size_t node) const { return nodes_.at(node).mqttPort; }
  std::string uri(std::size_t node) const { return "tcp://127.0.0.1:" + std::to_string(mqttPort(node)); }
  // Every node's URI, `first` first and then the others in turn.
  std::vector<std::string> uris(std::size_t first) const;
  void kill(std::size_t node);
  // The last lines the node wrote, for a failing test's report.
  std::string log(std::size_t node) const;
  bool running(std::size_t node);

private:
  struct Node {
    std::uint16_t clientPort = 0, routePort = 0, mqttPort = 0;
    std::unique_ptr<ChildProcess> process;
  };
  std::vector<Node> nodes_;
};

} // namespace e2e
