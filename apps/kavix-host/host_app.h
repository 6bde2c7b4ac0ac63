#pragma once
// The host program: plugins, configuration, MQTT client, HTTP server and
// the message hub, started in order and shut down in the order that keeps
// plugin code from running while, or after, it is being unloaded.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include "Metrics.h"
#include "config/command_line.h"
#include "config/host_settings.h"
#include "config/plugin_keys.h"
#include "events/event_hub.h"
#include "http/server.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_presence.h"
#include "plugins/host_status.h"
#include "plugins/plugin_loader.h"

namespace kavix_host {

class HostApp {
public:
  HostApp() = default;
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Before start(): log lines go to `sink` instead of standard error (tests).
  void setLogSink(Poco::AutoPtr<Poco::Channel> sink) { logSink_ = std::move(sink); }

  // Throws StartupError; whatever had started is left for shutdown().
  void start(const CommandLine& cmd);
  const HostSettings& settings() const { return settings_; }
  std::uint16_t httpPort() const;

  // Host thread (main), idempotent:
  //  1. HTTP: stop accepting, close connections, withdraw the routes (waits
  //     for running handlers), end the event streams, join request threads;
  //  2. MQTT: withdraw the subscriptions, let the taken requests finish
  //     (bounded), stop dispatching, join the workers, release the handlers;
  //     publish the presence offline;
  //  3. each plugin, last loaded first: stop(), release the object (its
  //     destructor ends the plugin's worker pool and RPC client), PluginUnLoad,
  //     dlclose;
  //  4. deliver the messages still queued, end the hub;
  //  5. disconnect from the broker.
  void shutdown();

  // Host thread (main), on SIGHUP: reads the --config file again and applies
  // what can change while running (the log level and format); a broken file
  // leaves the settings in force.
  void reload();

private:
  HostReply health() const;
  HostReply ready() const;
  HostReply metrics() const;
  void registerHostMetrics(bool withMqtt);
  PushResult push(const std::string& plugin, std::string message);

  HostSettings settings_;
  CommandLine cmd_;       // as started, for reload()
  PluginKeys pluginKeys_; // learnt while the plugins load
  Poco::AutoPtr<Poco::Channel> logSink_;
  // Members end in reverse order (http_ first, events_ last), the same order
  // shutdown() follows: the hub and the link log outlive the plugins, whose
  // callbacks post into them, and the MQTT client outlives the plugins that
  // hold it.
  std::unique_ptr<events::EventHub> events_; // made once the settings are read
  LinkEventLog linkLog_;
  std::shared_ptr<PahoMqttClient> mqtt_;
  // After mqtt_, which it publishes through; before plugins_, whose
  // threads report link changes into it until they are released.
  std::unique_ptr<MqttPresence> presence_;
  std::vector<std::unique_ptr<LoadedPlugin>> plugins_;
  std::unique_ptr<HttpFront> http_;
  bool shutDown_ = false;
  std::atomic<bool> ready_{false};    // set once HTTP and the plugins are started
  std::atomic<bool> stopping_{false}; // set when shutdown() begins
  std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  // series of the process-wide registry, which outlives the host
  kvx::metrics::Gauge* uptime_ = nullptr;
  kvx::metrics::Gauge* mqttConnected_ = nullptr;
};

} // namespace kavix_host
