// The stand-in KavixPlugins: GUID text to factory.
#include "KavixPlugins.h"

#include <map>
#include <mutex>

namespace {
std::mutex registryMutex;
std::map<std::string, std::function<std::shared_ptr<kvx::PluginBase>()>> factories;
} // namespace

namespace kvx {
// A GUID registered twice keeps the later factory.
void registerPlugin(std::function<std::shared_ptr<PluginBase>()> factory, const char* guid) {
  std::lock_guard<std::mutex> lock(registryMutex);
  factories[guid] = std::move(factory);
}
void unregisterPlugin(const char* guid) {
  // Outlives the lock below, so the factory's captures are destroyed with the mutex free. An
  // unknown GUID changes nothing.
  std::function<std::shared_ptr<PluginBase>()> gone;
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = factories.find(guid);
  if (it == factories.end()) return;
  gone.swap(it->second);
  factories.erase(it);
}
} // namespace kvx

namespace standin {
// Gives back a copy to call outside the lock, or an empty function for an unknown GUID.
std::function<std::shared_ptr<kvx::PluginBase>()> factory(const std::string& guid) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = factories.find(guid);
  return it == factories.end() ? nullptr : it->second;
}
} // namespace standin
