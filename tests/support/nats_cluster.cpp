// nats-server nodes joined into one cluster, started and stopped by a test.
#include "nats_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <mqtt/async_client.h>

#include "probes.h"
#include "test_support.h"

namespace e2e {

namespace {

// One QoS 1 message published on the first node reaches a subscriber on
// every node: the routes are up and JetStream holds the MQTT sessions (a
// host that connects before then may be dropped some seconds later).
bool carriesAcross(const std::vector<std::string>& uris) {
  // One client per node, in the order of uris. An early return or an exception means "not yet",
  // and the constructor of the cluster calls again until its own limit is over.
  std::vector<std::unique_ptr<mqtt::async_client>> clients;
  std::atomic<int> arrived{0};
  const auto options = mqtt::connect_options_builder()
                           .mqtt_version(MQTTVERSION_3_1_1)
                           .clean_session(true)
                           .connect_timeout(std::chrono::seconds(2))
                           .finalize();
  try {
    for (std::size_t i = 0; i < uris.size(); ++i) {
      // Ids differ by node and by test process, because an MQTT broker closes the older of two
      // connections that share an id.
      clients.push_back(std::make_unique<mqtt::async_client>(
          uris[i], "nats-ready-" + std::to_string(::getpid()) + "-" + std::to_string(i),
          mqtt::create_options(MQTTVERSION_3_1_1)));
      clients.back()->set_message_callback([&](mqtt::const_message_ptr) { ++arrived; });
      if (!clients.back()->connect(options)->wait_for(std::chrono::seconds(3))) return false;
      // The subscription has to be acknowledged on every node before the publish below; the
      // message is not retained, so a later subscriber would miss it.
      if (!clients.back()->subscribe("kavix-test/ready", 1)->wait_for(std::chrono::seconds(3))) return false;
    }
    clients.front()->publish("kavix-test/ready", "1", 1, 1, false)->wait_for(std::chrono::seconds(3));
    // The publishing client is subscribed as well, so with three nodes three arrivals are needed.
    const bool all =
        sms_test::wait_until([&] { return arrived.load() >= static_cast<int>(uris.size()); }, std::chrono::seconds(2));
    for (auto& client : clients) {
      client->disconnect()->wait_for(std::chrono::seconds(1));
      client->disable_callbacks();
    }
    return all;
  } catch (const std::exception&) {
    return false;
  }
}

} // namespace

std::string NatsCluster::binary() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

NatsCluster::NatsCluster(const TempDir& dir, const std::vector<bool>& jetstream) : nodes_(jetstream.size()) {
  // The ports of all nodes are chosen before any configuration is written, because each file lists
  // the route ports of the whole cluster.
  for (auto& node : nodes_) {
    node.clientPort = sms_test::free_port();
    node.routePort = sms_test::free_port();
    node.mqttPort = sms_test::free_port();
  }
  std::string routes;
  for (const auto& node : nodes_) {
    routes += (routes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:") + std::to_string(node.routePort);
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const std::string name = "nats" + std::to_string(i + 1);
    std::string config = "server_name: " + name + "\nlisten: 127.0.0.1:" + std::to_string(nodes_[i].clientPort) + "\n";
    if (jetstream[i]) config += "jetstream { store_dir: \"" + dir.file(name + "-data") + "\" }\n";
    config += "cluster { name: kavix, listen: 127.0.0.1:" + std::to_string(nodes_[i].routePort) + ", routes: [" +
              routes + "] }\n";
    // One replica lets the MQTT streams live on a single JetStream node, so the cluster also works
    // when only one entry of jetstream is true.
    config += "mqtt { listen: 127.0.0.1:" + std::to_string(nodes_[i].mqttPort) + ", stream_replicas: 1 }\n";
    dir.write(name + ".conf", config);
    nodes_[i].process = std::make_unique<ChildProcess>(
        name, std::vector<std::string>{binary(), "-c", dir.file(name + ".conf")}, dir.path());
  }
  // Waiting starts after the last node was launched, so that the nodes can reach each other's
  // route ports while they come up.
  for (auto& node : nodes_) {
    // A node that exits ends the wait at once instead of using up the 15 seconds; running() is
    // then asked again to tell that case from an open port.
    if (!sms_test::wait_until([&] { return acceptsConnections(node.mqttPort) || !node.process->running(); },
                              std::chrono::seconds(15)) ||
        !node.process->running()) {
      throw std::runtime_error(node.process->name() + " did not start: " + node.process->errTail());
    }
  }
  // An open MQTT port does not show that the routes are up, hence this second check with real
  // messages, published through node 0.
  if (!sms_test::wait_until([&] { return carriesAcross(uris(0)); }, std::chrono::seconds(30))) {
    throw std::runtime_error("the nats cluster does not carry MQTT across its nodes: " + nodes_[0].process->errTail());
  }
}

std::string NatsCluster::log(std::size_t node) const { return nodes_.at(node).process->errTail(30); }

NatsCluster::~NatsCluster() {
  for (auto& node : nodes_) {
    if (node.process) node.process->stop(SIGTERM, std::chrono::seconds(5));
  }
}

std::vector<std::string> NatsCluster::uris(std::size_t first) const {
  std::vector<std::string> list;
  // The index wraps around: with three nodes, first = 1 gives the nodes 1, 2, 0.
  for (std::size_t i = 0; i < nodes_.size(); ++i) list.push_back(uri((first + i) % nodes_.size()));
  return list;
}

// The entry stays in nodes_, so log(), running() and uris() keep their numbering after a kill. An
// index out of range throws std::out_of_range.
void NatsCluster::kill(std::size_t node) { nodes_.at(node).process->kill(); }

bool NatsCluster::running(std::size_t node) { return nodes_.at(node).process->running(); }

} // namespace e2e
