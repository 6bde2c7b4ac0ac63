#include "plugins/plugin_loader.h"

#include <dlfcn.h>

#include <Poco/Logger.h>

#include "KavixPlugins.h"
#include "config/startup_error.h"
#include "host_log.h"

namespace kavix_host {

namespace {

template <typename F> F symbol(void* handle, const std::string& path, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (!address) throw StartupError("plugin " + path + " does not export " + name);
  return reinterpret_cast<F>(address);
}

} // namespace

std::unique_ptr<LoadedPlugin> LoadedPlugin::load(const std::string& path) {
  std::unique_ptr<LoadedPlugin> plugin(new LoadedPlugin());
  plugin->path_ = path;
  // a path without a slash would be searched for in the library path
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  plugin->handle_ = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin->handle_) {
    const char* why = ::dlerror();
    throw StartupError("cannot load plugin " + path + ": " + (why ? why : "unknown error"));
  }
  // From here the destructor unloads the library on every failure.
  auto guidFn = symbol<const char* (*)()>(plugin->handle_, path, "PluginGuid");
  auto nameFn = symbol<const char* (*)()>(plugin->handle_, path, "PluginName");
  auto typeFn = symbol<int (*)()>(plugin->handle_, path, "PluginType");
  auto loadFn = symbol<void (*)()>(plugin->handle_, path, "PluginLoad");
  auto unloadFn = symbol<void (*)()>(plugin->handle_, path, "PluginUnLoad");

  const char* guid = guidFn();
  const char* name = nameFn();
  if (!guid || !*guid) throw StartupError("plugin " + path + " reports an empty GUID");
  plugin->guid_ = guid;
  plugin->name_ = name ? name : "";
  plugin->type_ = typeFn();

  loadFn();
  plugin->unload_ = unloadFn;
  kvx::PluginFactory factory = kvx::findPlugin(plugin->guid_);
  if (!factory) throw StartupError("plugin " + path + " registered no factory under " + plugin->guid_);
  try {
    plugin->object_ = factory();
  } catch (const std::exception& e) {
    throw StartupError("plugin " + path + ": creating its object failed: " + e.what());
  }
  factory = nullptr; // plugin code: gone before the library can be
  if (!plugin->object_) throw StartupError("plugin " + path + ": its factory made no object");
  // Optional C functions rather than a change of PluginBase or a type of
  // our SDK: a plugin needs nothing of a host beyond the documented SDK.
  plugin->extras_ = PluginExtras::find(plugin->handle_, plugin->object_.get());
  plugin->webApi_ = std::make_shared<kvx::WebApiBasic>();
  // debug: a start that fails later must print its one error line only
  Poco::Logger::get(hostLoggerName())
      .debug("loaded plugin %s %s (type %d) from %s%s", plugin->name_, plugin->guid_, plugin->type_, path,
             std::string(plugin->extras_ ? ", with link status" : ""));
  return plugin;
}

LoadedPlugin::~LoadedPlugin() { release(); }

void LoadedPlugin::start(std::shared_ptr<kvx::MqttClient> mqtt, const std::string& address, std::uint16_t port,
                         std::function<void(std::string)> callback) {
  object_->setMessageCallback(std::move(callback));
  started_ = true;
  object_->start(webApi_, std::move(mqtt), address, port);
}

void LoadedPlugin::release() {
  auto& log = Poco::Logger::get(hostLoggerName());
  if (object_) {
    try {
      if (started_) object_->stop();
    } catch (const std::exception& e) {
      log.error("plugin %s: stop failed: %s", name_, std::string(e.what()));
    }
    started_ = false;
    // the host's reference is meant to be the last one: the object ends here, on this thread
    std::weak_ptr<kvx::PluginBase> watch = object_;
    object_.reset();
    const bool objectGone = watch.expired();
    if (objectGone) extras_.reset(); // no plugin thread reports through it any more
    if (!objectGone) {
      // Unmapping the library under a live object would leave its code to run
      // from freed memory: keep the library loaded instead.
      log.warning("plugin %s object still referenced elsewhere: its library stays loaded", name_);
      handle_ = nullptr;
      unload_ = nullptr;
    }
  }
  webApi_.reset();
  if (unload_) {
    unload_();
    unload_ = nullptr;
  }
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

} // namespace kavix_host
