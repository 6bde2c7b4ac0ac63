#pragma once
// Host SDK, library KavixPlugins: the plugin registry.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PluginBase.h"

namespace kvx {

using PluginFactory = std::function<std::shared_ptr<PluginBase>()>;

// A second registration under the same GUID replaces the first.
void registerPlugin(PluginFactory factory, const char* guid);
void unregisterPlugin(const char* guid);

// Host side: the factory registered under `guid`, or an empty function.
PluginFactory findPlugin(const std::string& guid);
std::vector<std::string> registeredPlugins();

} // namespace kvx
