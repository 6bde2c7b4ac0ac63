#include "host_app.h"

#include <cstdlib>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include "KavixCommon.h"
#include "Metrics.h"
#include "host_log.h"

namespace kavix_host {

namespace {
constexpr const char* messagesTopic = "/kxsms/messages";
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }
} // namespace

HostApp::~HostApp() { shutdown(); }

void HostApp::start(const CommandLine& cmd) {
  if (cmd.plugins.empty()) throw StartupError("no plugin given (--plugin PATH)");
  auto& config = kvx::configInstance();

  // Plugins first: loading writes their defaults into the configuration.
  for (const auto& path : cmd.plugins) plugins_.push_back(LoadedPlugin::load(path));
  if (cmd.configFile) mergeConfigFile(*cmd.configFile, config);
  applyOverrides(cmd, std::getenv("SMS_RPC_SECRET"), config);
  settings_ = readSettings(config);
  setupLogging(parseLogLevel(settings_.logLevel));

  HttpSettings http;
  http.address = settings_.httpAddress;
  http.port = settings_.httpPort;
  http.maxBody = settings_.maxBody;
  http.threads = settings_.httpThreads;
  http.keepAliveSeconds = settings_.keepAliveSeconds;
  http.maxKeepAliveRequests = settings_.maxKeepAliveRequests;
  http.maxStreams = settings_.maxStreams;
  http.maxConnections = settings_.maxConnections;
  http.requestTimeoutSeconds = settings_.requestTimeoutSeconds;
  http.ioThreads = settings_.ioThreads;
  http.corsOrigins = settings_.corsOrigins;
  HostHooks hooks;
  // read once: a configuration lookup compiles a regular expression
  auto secret = std::make_shared<const std::string>(config.getString("sms_rpc.secret", ""));
  hooks.secret = [secret] { return *secret; };
  hooks.push = [this](const std::string& plugin, std::string message) { return push(plugin, std::move(message)); };
  hooks.health = [this] { return health(); };
  hooks.ready = [this] { return ready(); };
  hooks.metrics = [this] { return metrics(); };
  http_ = std::make_unique<HttpFront>(http, hooks, events_); // binds now: a busy port fails early

  if (!settings_.mqttUri.empty()) {
    PahoMqttClient::Settings mqtt;
    mqtt.uri = settings_.mqttUri;
    mqtt.workers = settings_.mqttWorkers;
    mqtt_ = std::make_shared<PahoMqttClient>(mqtt);
    mqtt_->start();
    // Subscriptions made before the connection go out once it is up; the
    // short wait only lets the plugin's first subscriptions go out at once.
    mqtt_->waitConnected(std::chrono::seconds(3));
    std::weak_ptr<PahoMqttClient> weak = mqtt_;
    events_.setPublisher([weak](const std::string& message) {
      if (auto client = weak.lock()) client->PublishMessage(message, messagesTopic, 1, 0, 0);
    });
  }
  events_.start();

  for (auto& plugin : plugins_) {
    const std::string source = plugin->name();
    EventHub* hub = &events_;
    // Runs on the plugin's I/O and worker threads: queue and return.
    plugin->start(mqtt_, settings_.smsAddress, settings_.smsPort,
                  [hub, source](std::string message) { hub->post(source, std::move(message)); });
    http_->addRegistry(plugin->webApi());
  }
  http_->start();
  ready_ = true;
  std::string names;
  for (const auto& plugin : plugins_) names += (names.empty() ? "" : ", ") + plugin->name();
  log().information("kavix-host ready: plugins %s, media service %s:%hu, HTTP %s:%hu, MQTT %s", names,
                    settings_.smsAddress, settings_.smsPort, settings_.httpAddress, httpPort(),
                    settings_.mqttUri.empty() ? std::string("off") : settings_.mqttUri);
}

std::uint16_t HostApp::httpPort() const { return http_ ? http_->port() : 0; }

void HostApp::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (http_) http_->stop();
  if (mqtt_) mqtt_->stopDispatch();
  while (!plugins_.empty()) {
    plugins_.back()->release();
    plugins_.pop_back();
  }
  events_.stop();
  if (mqtt_) {
    mqtt_->disconnect(std::chrono::seconds(2));
    mqtt_.reset();
  }
  http_.reset();
}

HostReply HostApp::health() const {
  Poco::JSON::Object reply;
  reply.set("code", 0);
  reply.set("msg", "ok");
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  for (const auto& plugin : plugins_) {
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    entry->set("name", plugin->name());
    entry->set("guid", plugin->guid());
    entry->set("type", plugin->type());
    list->add(entry);
  }
  reply.set("plugins", list);
  reply.set("mqtt", !mqtt_ ? "off" : mqtt_->connected() ? "connected" : "disconnected");
  std::ostringstream out;
  reply.stringify(out, 0, -1);
  return HostReply{200, "application/json", out.str()};
}

HostReply HostApp::ready() const {
  if (!ready_) return HostReply{503, "application/json", makeJsonDefault(-1, "starting")};
  return HostReply{200, "application/json", makeJsonDefault(0, "ready")};
}

HostReply HostApp::metrics() const {
  return HostReply{200, "text/plain; version=0.0.4; charset=utf-8", kvx::metrics::registry().render()};
}

PushResult HostApp::push(const std::string& plugin, std::string message) {
  // HTTP threads; the plugins stay put until the HTTP server has stopped
  for (const auto& loaded : plugins_) {
    if (plugin.empty() || plugin == loaded->name() || plugin == loaded->guid()) {
      if (auto* object = loaded->object()) {
        object->pushMessage(std::move(message));
        return PushResult::queued;
      }
      return PushResult::noPlugin;
    }
  }
  return PushResult::noPlugin;
}

} // namespace kavix_host
