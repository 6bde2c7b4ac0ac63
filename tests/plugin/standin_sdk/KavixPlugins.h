#pragma once
// A stand-in for the host's KavixPlugins: the plugin registry as documented.
#include <functional>
#include <memory>
#include <string>

#include "PluginBase.h"

namespace kvx {
void registerPlugin(std::function<std::shared_ptr<PluginBase>()> factory, const char* guid);
void unregisterPlugin(const char* guid);
} // namespace kvx

// Not part of the host surface: what this test host reads back.
namespace standin {
std::function<std::shared_ptr<kvx::PluginBase>()> factory(const std::string& guid);
} // namespace standin
