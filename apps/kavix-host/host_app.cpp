// Starts the host's parts in order and shuts them down in the reverse one.
#include "host_app.h"

#include <cstdlib>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Util/JSONConfiguration.h>

#include "KavixCommon.h"
#include "Metrics.h"
#include "PluginStatus.h"
#include "config/config_file.h"
#include "config/read_settings.h"
#include "console_routes.h"
#include "events/webhook_health.h"
#include "host_log.h"
#include "kavix_version.h"
#include "mqtt/mqtt_settings.h"

namespace kavix_host {

namespace {
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }
} // namespace

HostApp::~HostApp() { shutdown(); }

void HostApp::start(const CommandLine& cmd) {
  if (cmd.plugins.empty()) throw StartupError("no plugin given (--plugin PATH)");
  cmd_ = cmd;
  auto& config = kvx::configInstance();
  startedAt_ = std::chrono::steady_clock::now();
  // The log format and level first, so that every line, those written while
  // the plugins load included, has the format asked for; a broken file is
  // reported by the merge below.
  if (cmd.configFile) {
    try {
      Poco::Util::JSONConfiguration early;
      mergeConfigFile(*cmd.configFile, early, PluginKeys{});
      applyOverrides(cmd, PluginKeys{}, nullptr, early);
      setupLogging(parseLogLevel(early.getString("log.level", "information")),
                   parseLogFormat(early.getString("log.format", "plain")), logSink_);
    } catch (const std::exception&) {
    }
  } else if (logSink_) {
    setupLogging(parseLogLevel(cmd.logLevel.value_or("information")), parseLogFormat(cmd.logFormat.value_or("plain")),
                 logSink_);
  }

  // Plugins first: loading writes their defaults into the configuration,
  // and what they write tells which keys are theirs.
  std::vector<PluginKeys::Written> written;
  for (const auto& path : cmd.plugins) {
    auto keys = keysWrittenDuring(config, path, [&] { plugins_.push_back(LoadedPlugin::load(path)); });
    written.insert(written.end(), keys.begin(), keys.end());
  }
  pluginKeys_ = PluginKeys::from(std::move(written));
  std::vector<std::string> warnings;
  if (cmd.configFile) warnings = mergeConfigFile(*cmd.configFile, config, pluginKeys_);
  applyOverrides(cmd, pluginKeys_,
                 pluginKeys_.secretVariable.empty() ? nullptr : std::getenv(pluginKeys_.secretVariable.c_str()),
                 config);
  settings_ = readSettings(config, pluginKeys_, std::getenv(mqttPasswordVariable));
  setupLogging(parseLogLevel(settings_.log.level), settings_.log.format, logSink_);
  registerHostMetrics(!settings_.mqtt.brokers.empty());

  HostHooks hooks;
  // The one source of the secret on the host: settings_, read once and never
  // changed while the HTTP server runs (http_ ends before settings_).
  hooks.secret = [this] { return settings_.secret; };
  hooks.push = [this](const std::string& plugin, std::string message) { return push(plugin, std::move(message)); };
  hooks.health = [this] { return health(); };
  hooks.ready = [this] { return ready(); };
  hooks.metrics = [this] { return metrics(); };
  events::HubSettings hubSettings;
  hubSettings.queueBytes = settings_.events.queueBytes;
  hubSettings.window.maxBytes = settings_.events.replayBytes;
  hubSettings.window.maxAge = settings_.events.replayAge;
  hubSettings.webhooks = settings_.events.webhooks;
  try {
    events_ = std::make_unique<events::EventHub>(std::move(hubSettings), log());
  } catch (const std::invalid_argument& e) {
    throw InvalidSetting(std::string("configuration key events.webhooks: ") + e.what());
  }
  http_ = std::make_unique<HttpFront>(settings_.http, hooks, *events_); // binds now: a busy port fails early

  if (!settings_.mqtt.brokers.empty()) {
    const MqttSettings& mqtt = settings_.mqtt;
    const MqttPresence::Identity identity{mqtt.clientId, mqtt.topicPrefix, mqtt.shareGroup};
    mqtt_ = std::make_shared<PahoMqttClient>(mqtt, MqttPresence::willText(identity));
    presence_ = std::make_unique<MqttPresence>(mqtt_, identity);
    for (auto& plugin : plugins_) presence_->watch(plugin->name(), plugin->guid(), plugin->status());
    mqtt_->setConnectedListener([presence = presence_.get()] { presence->changed(); });
    mqtt_->start();
    // Subscriptions made before the connection go out once it is up; the
    // short wait only lets the plugin's first subscriptions go out at once.
    mqtt_->waitConnected(std::chrono::seconds(3));
    std::weak_ptr<PahoMqttClient> weak = mqtt_;
    events_->setPublisher([weak, topic = mqtt.messagesTopic](const std::string& message) {
      if (auto client = weak.lock()) client->PublishMessage(message, topic, 1, 0, 0);
    });
  }
  events_->start();
  // Once nothing can fail any more: a failed start prints its one line only.
  for (const auto& warning : warnings) log().warning(warning);
  if (settings_.secret.empty()) {
    if (pluginKeys_.secret.empty()) {
      log().warning("no API secret configured: every HTTP route and /host/push refuse; no plugin names a place "
                    "for one");
    } else {
      log().warning("no API secret configured: every HTTP route and /host/push refuse; set %s in the "
                    "environment or %s in the --config file",
                    pluginKeys_.secretVariable, pluginKeys_.secret);
    }
  }

  linkLog_.start();
  for (std::size_t index = 0; index < plugins_.size(); ++index) {
    auto& plugin = plugins_[index];
    const std::string source = plugin->name();
    if (auto* status = plugin->status()) {
      // Runs on a plugin thread: queue and return, never call into the plugin.
      LinkEventLog* links = &linkLog_;
      MqttPresence* presence = presence_.get(); // watched in plugin order
      status->setLinkStatusCallback([links, source, presence, index](const kvx::MediaLinkStatus& s) {
        links->post(source, s);
        if (presence) presence->linkChanged(index, s);
      });
    }
    events::EventHub* hub = events_.get();
    // Runs on the plugin's I/O and worker threads: queue and return.
    plugin->start(mqtt_, settings_.media.address, settings_.media.port,
                  [hub, source](std::string message) { hub->post(source, std::move(message)); });
    http_->addRegistry(plugin->webApi());
  }
  // The plugins subscribed their topics; a request published once the host
  // says ready must find them at the broker (bounded: a silent broker only
  // delays the ready line).
  if (mqtt_ && mqtt_->connected() && !mqtt_->waitSubscribed(std::chrono::seconds(3))) {
    log().warning("MQTT: not every subscription was answered within 3 s; requests may be lost until it is");
  }
  http_->addRegistry(makeConsoleRegistry()); // the web console and /host/openapi.json
  if (presence_) {
    presence_->snapshot();
    presence_->start();
  }
  http_->start();
  ready_ = true;
  std::string names;
  for (const auto& plugin : plugins_) names += (names.empty() ? "" : ", ") + plugin->name();
  log().information("kavix-host ready: plugins %s, media service %s:%hu, %s %s:%hu, MQTT %s", names,
                    settings_.media.address, settings_.media.port, std::string(http_->tls() ? "HTTPS" : "HTTP"),
                    settings_.http.address, httpPort(),
                    settings_.mqtt.brokers.empty() ? std::string("off") : settings_.mqtt.uriList());
}

std::uint16_t HostApp::httpPort() const { return http_ ? http_->port() : 0; }

void HostApp::reload() {
  // The logs go to standard error, which has nothing to reopen (whoever
  // redirects it rotates it); what can change without a restart is the
  // log's level and format, read again from the --config file. The command
  // line still wins over the file.
  // The TLS certificate and key are read again from the files in force
  // (renewed in place), with or without a --config file.
  if (http_) http_->reloadTls();
  if (!cmd_.configFile) {
    log().information("SIGHUP: no --config file to read again; the settings in force stay");
    return;
  }
  try {
    Poco::AutoPtr<Poco::Util::JSONConfiguration> fresh(new Poco::Util::JSONConfiguration);
    mergeConfigFile(*cmd_.configFile, *fresh, pluginKeys_);
    applyOverrides(cmd_, pluginKeys_, nullptr, *fresh);
    const std::string level = fresh->getString("log.level", "information");
    const std::string format = fresh->getString("log.format", "plain");
    const int priority = parseLogLevel(level);
    const LogFormat parsedFormat = parseLogFormat(format);
    // written before the new level hides it
    log().notice("SIGHUP: read %s again: log level %s, format %s", *cmd_.configFile, level, format);
    // The loggers are set up again only for a change: that swaps the
    // channel other threads are writing to.
    if (priority != parseLogLevel(settings_.log.level) || parsedFormat != settings_.log.format) {
      setupLogging(priority, parsedFormat, logSink_);
      settings_.log.level = level;
      settings_.log.format = parsedFormat;
    }
  } catch (const std::exception& e) {
    log().warning("SIGHUP: %s; the settings in force stay", std::string(e.what()));
  }
}

void HostApp::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  stopping_ = true;
  linkLog_.hostStopping();
  // Both fronts stop taking requests first, so that their drains overlap:
  // the exit takes the longest of them, not their sum. Every MQTT request
  // already taken is answered, the running ones within the operations'
  // limit (5 s) and a margin, the waiting ones at once with a refusal; every
  // HTTP request taken is answered within its answer limit.
  if (mqtt_) mqtt_->stopTaking();
  if (http_) http_->beginStop();
  if (mqtt_) mqtt_->stopDispatch(std::chrono::milliseconds(5500));
  if (http_) http_->stop();
  if (presence_) presence_->stop(std::chrono::seconds(1));
  while (!plugins_.empty()) {
    plugins_.back()->release();
    plugins_.pop_back();
  }
  linkLog_.stop();
  if (events_) events_->stop();
  if (mqtt_) {
    mqtt_->disconnect(std::chrono::seconds(2));
    mqtt_.reset();
  }
  http_.reset();
}

HostReply HostApp::health() const {
  // HTTP threads; the plugins stay put until the HTTP server has stopped
  std::vector<PluginHealth> entries;
  for (const auto& plugin : plugins_) {
    PluginHealth entry;
    entry.name = plugin->name();
    entry.guid = plugin->guid();
    entry.type = plugin->type();
    if (auto* status = plugin->status()) {
      try {
        entry.link = status->mediaLinkStatus();
      } catch (const std::exception& e) {
        kvx::MediaLinkStatus unreadable;
        unreadable.lastError = std::string("link status unavailable: ") + e.what();
        entry.link = unreadable;
      }
    }
    entries.push_back(std::move(entry));
  }
  const MqttState mqtt = !mqtt_ ? MqttState::off : mqtt_->connected() ? MqttState::connected : MqttState::disconnected;
  MqttHealth detail;
  if (mqtt_) {
    detail.problem = mqtt_->connectionProblem();
    detail.broker = mqtt_->brokerInUse();
    detail.version = mqtt_->protocolVersion();
    detail.limitation = mqtt_->shareProblem();
  }
  if (presence_) detail.group = presence_->groupNote();
  return healthReply(entries, mqtt, detail, events_ ? events::webhookHealth(events_->webhooks()) : nullptr);
}

HostReply HostApp::ready() const {
  if (stopping_) return HostReply{503, "application/json", makeJsonDefault(-1, "stopping")};
  if (!ready_) return HostReply{503, "application/json", makeJsonDefault(-1, "starting")};
  return HostReply{200, "application/json", makeJsonDefault(0, "ready")};
}

void HostApp::registerHostMetrics(bool withMqtt) {
  auto& metrics = kvx::metrics::registry();
  const std::string commit = KAVIX_GIT_COMMIT;
  metrics
      .gauge("kavix_build_info", "Version and git commit of this build (always 1).",
             {{"version", KAVIX_VERSION}, {"commit", commit.empty() ? "unknown" : commit}})
      .set(1);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  metrics.gauge("kavix_host_start_time_seconds", "When the host started, in seconds since the Unix epoch.")
      .set(now.count());
  uptime_ = &metrics.gauge("kavix_host_uptime_seconds", "Seconds since the host started.");
  if (withMqtt) mqttConnected_ = &metrics.gauge("kavix_mqtt_connected", "1 while the host is connected to the broker.");
}

HostReply HostApp::metrics() const {
  // values read at scrape time
  if (uptime_) {
    uptime_->set(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_).count());
  }
  if (mqttConnected_) mqttConnected_->set(mqtt_ && mqtt_->connected() ? 1 : 0);
  std::string text = kvx::metrics::registry().render();
  for (const auto& plugin : plugins_) text += plugin->metricsText(); // the plugins' own series, when they offer them
  return HostReply{200, "text/plain; version=0.0.4; charset=utf-8", text};
}

PushResult HostApp::push(const std::string& plugin, std::string message) {
  // HTTP threads; the plugins stay put until the HTTP server has stopped
  for (const auto& loaded : plugins_) {
    if (plugin.empty() || plugin == loaded->name() || plugin == loaded->guid()) {
      if (auto* object = loaded->object()) {
        // A plugin with the status interface can refuse what it has no room for.
        events_->pushed(loaded->name());
        if (auto* status = loaded->status()) {
          if (status->tryPushMessage(std::move(message))) return PushResult::queued;
          events_->pushRefused(loaded->name());
          return PushResult::full;
        }
        object->pushMessage(std::move(message));
        return PushResult::queued;
      }
      return PushResult::noPlugin;
    }
  }
  return PushResult::noPlugin;
}

} // namespace kavix_host
