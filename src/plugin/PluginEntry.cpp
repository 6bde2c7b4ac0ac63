// The library's boundary with the host: load-time defaults, identity, and
// the five entry points the host finds by name.
#include <memory>
#include <string>

#include "KavixCommon.h"
#include "KavixPluginAbi.h"
#include "KavixPlugins.h"
#include "plugin/MediaServer.h"
#include "plugin/PluginExport.h"

namespace {

// Initialised in this order while the library loads.
const std::string addressKey = "sms_rpc.address";
const std::string portKey = "sms_rpc.port";

struct LoadDefaults {
  // Plain sets: a reload overwrites whatever the host configuration held.
  LoadDefaults() {
    kvx::configInstance().setInt(portKey, 9527);
    kvx::configInstance().setString(addressKey, "127.0.0.1");
  }
};
const LoadDefaults loadDefaults;

const std::string pluginGuid = "{5B27C0A3-91E6-4F08-B2D4-3A6E81F7C095}";
const char* const pluginName = "KavixPluginSms";
constexpr int pluginType = 1;

std::shared_ptr<kvx::PluginBase> createPlugin() { return kvx::MediaServer::createInstance(); }

} // namespace

extern "C" {

KVX_PLUGIN_EXPORT const char* PluginGuid() { return pluginGuid.c_str(); }

KVX_PLUGIN_EXPORT void PluginLoad() {
  kvx::registerPlugin(std::function<std::shared_ptr<kvx::PluginBase>()>(createPlugin), pluginGuid.c_str());
}

KVX_PLUGIN_EXPORT const char* PluginName() { return pluginName; }

KVX_PLUGIN_EXPORT int PluginType() { return pluginType; }

KVX_PLUGIN_EXPORT void PluginUnLoad() { kvx::unregisterPlugin(pluginGuid.c_str()); }

} // extern "C"
