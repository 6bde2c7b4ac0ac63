// Host SDK: the optional status interface of plugins. Its destructor is the
// key function, so the type's identity is defined here, once.
#include "PluginStatus.h"

#include "PluginBase.h"

namespace kvx {

PluginStatusProvider::~PluginStatusProvider() = default;

bool PluginStatusProvider::tryPushMessage(std::string message) {
  auto* plugin = dynamic_cast<PluginBase*>(this);
  if (!plugin) return false;
  plugin->pushMessage(std::move(message));
  return true;
}

} // namespace kvx
