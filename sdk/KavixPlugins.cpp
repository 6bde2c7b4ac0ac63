// Host SDK: the plugin registry, GUID text to factory.
#include "KavixPlugins.h"

#include <map>
#include <mutex>

namespace kvx {

namespace {

struct Registry {
  std::mutex mutex; // guards factories
  std::map<std::string, PluginFactory> factories;
};

Registry& registry() {
  // Plugins register while they load, maybe before this library's statics.
  static Registry instance;
  return instance;
}

} // namespace

void registerPlugin(PluginFactory factory, const char* guid) {
  if (guid == nullptr) return;
  // Declared before the lock so that it ends after the lock is released: a
  // factory's captures may run anything when they are destroyed.
  PluginFactory previous;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    PluginFactory& slot = r.factories[guid];
    previous.swap(slot);
    slot = std::move(factory);
  }
}

void unregisterPlugin(const char* guid) {
  if (guid == nullptr) return;
  PluginFactory removed; // ends after the lock, as in registerPlugin
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.factories.find(guid);
    if (it == r.factories.end()) return;
    removed.swap(it->second);
    r.factories.erase(it);
  }
}

PluginFactory findPlugin(const std::string& guid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.factories.find(guid);
  return it == r.factories.end() ? PluginFactory() : it->second;
}

std::vector<std::string> registeredPlugins() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  out.reserve(r.factories.size());
  for (const auto& entry : r.factories) out.push_back(entry.first);
  return out;
}

} // namespace kvx
