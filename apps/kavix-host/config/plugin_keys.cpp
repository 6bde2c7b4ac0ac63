// Learns the plugins' configuration keys from what they write while loading.
#include "config/plugin_keys.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <Poco/Delegate.h>

namespace kavix_host {

namespace {

// Holds one entry per key, in the order of first writing; a later write only replaces the value.
// PluginKeys::from depends on that order when several sections would do.
struct Recorder {
  std::mutex mutex; // a plugin may write from a thread of its own
  std::vector<PluginKeys::Written> keys;
  void onChanged(const void*, const Poco::Util::AbstractConfiguration::KeyValue& change) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.name == change.key(); });
    if (it == keys.end()) {
      keys.push_back({change.key(), change.value()});
    } else {
      it->value = change.value();
    }
  }
};

// The length is tested first, as the subtraction would wrap around for a text shorter than the
// tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Finds the media service's section by its shape: a key ending in ".address" with a ".port" beside
// it. From "sms_rpc.address" and "sms_rpc.port" come the secret key "sms_rpc.secret" and the
// variable SMS_RPC_SECRET. Without such a pair these fields stay empty, and applyOverrides then
// skips them.
PluginKeys PluginKeys::from(std::vector<Written> written) {
  PluginKeys keys;
  keys.written = std::move(written);
  for (const auto& key : keys.written) {
    if (!endsWith(key.name, ".address")) continue;
    // 8 is the length of ".address".
    const std::string section = key.name.substr(0, key.name.size() - 8);
    const std::string port = section + ".port";
    const bool withPort =
        std::any_of(keys.written.begin(), keys.written.end(), [&](const Written& other) { return other.name == port; });
    if (section.empty() || !withPort) continue;
    keys.address = key.name;
    keys.port = port;
    keys.secret = section + ".secret";
    for (char c : section) {
      keys.secretVariable += std::isalnum(static_cast<unsigned char>(c))
                                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                 : '_';
    }
    keys.secretVariable += "_SECRET";
    // The first complete section wins. Going on would append a second section's name to
    // secretVariable.
    break;
  }
  return keys;
}

// Listens to the configuration only while `load` runs, so whatever is written before or after is
// not taken for the plugin's.
std::vector<PluginKeys::Written> keysWrittenDuring(Poco::Util::AbstractConfiguration& config, const std::string& path,
                                                   const std::function<void()>& load) {
  // A library loaded again before the system unloaded it runs no static
  // initialisation, so writes nothing: what it wrote the first time stands.
  static std::mutex memoMutex;
  static std::map<std::string, std::vector<PluginKeys::Written>> memo;
  Recorder recorder;
  config.propertyChanged += Poco::delegate(&recorder, &Recorder::onChanged);
  try {
    load();
  } catch (...) {
    // The recorder lives on this stack frame, so the delegate must go on the failing path too, or
    // the next change to `config` would call into a destroyed object.
    config.propertyChanged -= Poco::delegate(&recorder, &Recorder::onChanged);
    throw;
  }
  config.propertyChanged -= Poco::delegate(&recorder, &Recorder::onChanged);
  std::lock_guard<std::mutex> lock(memoMutex);
  // Keyed by the path as given, so two spellings of one file are remembered apart. A first load
  // that writes nothing leaves an empty entry and returns it. The result is copied while the lock
  // is still held.
  auto& known = memo[path];
  if (recorder.keys.empty()) return known;
  known = recorder.keys;
  return known;
}

} // namespace kavix_host
