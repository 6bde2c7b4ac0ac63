#pragma once
// One plugin library: loaded by path, identified and registered through its
// exported functions, its object made by the registered factory.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KavixCommon.h"
#include "PluginBase.h"
#include "PluginStatus.h"
#include "plugins/plugin_extras.h"

namespace kavix_host {

class LoadedPlugin {
public:
  // dlopen, the five entry points, PluginLoad and the factory's object.
  // Throws StartupError (nothing stays loaded then).
  static std::unique_ptr<LoadedPlugin> load(const std::string& path);
  // release() if it has not happened yet.
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const std::string& path() const { return path_; }
  const std::string& guid() const { return guid_; }
  const std::string& name() const { return name_; }
  int type() const { return type_; }
  const std::shared_ptr<kvx::WebApiBasic>& webApi() const { return webApi_; }
  // Null after release().
  kvx::PluginBase* object() const { return object_.get(); }
  // The plugin's optional extras (link status, bounded push), found by name
  // when the plugin was loaded; null when the plugin lacks them, and after release().
  kvx::PluginStatusProvider* status() const { return extras_.get(); }
  // The plugin's own series for /metrics; empty without extras.
  std::string metricsText() const { return extras_ ? extras_->metricsText() : std::string(); }

  void start(std::shared_ptr<kvx::MqttClient> mqtt, const std::string& address, std::uint16_t port,
             std::function<void(std::string)> callback);

  // Host thread, once the HTTP server and the MQTT dispatch no longer call
  // into the plugin: stop(), release the object (its destructor ends the
  // plugin's own threads), PluginUnLoad, dlclose. Must not run on a plugin
  // thread (from inside the message callback).
  void release();

private:
  LoadedPlugin() = default;

  std::string path_;
  std::string guid_; // own copy: PluginGuid's text ends with the library
  std::string name_;
  int type_ = 0;
  void* handle_ = nullptr;
  void (*unload_)() = nullptr;
  bool started_ = false;
  // The registry is released after the object, which holds it too.
  std::shared_ptr<kvx::WebApiBasic> webApi_;
  std::shared_ptr<kvx::PluginBase> object_;
  // Ends after the object (whose threads may still report through it) and
  // before the library, whose functions it calls.
  std::unique_ptr<PluginExtras> extras_;
};

} // namespace kavix_host
