#pragma once
// The JSON configuration file and the keys it may hold. Precedence of a
// value: built-in defaults < plugin defaults (written at load) < the
// configuration file < the environment's secret < command-line flags.
#include <optional>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

#include "config/plugin_keys.h"

namespace kavix_host {

// The type a configuration key must hold.
enum class KeyType {
  integer, // a JSON integer, or a text of one
  text,    // a JSON text (null: empty)
  boolean, // true or false
  texts,   // a text or an array of texts
  list,    // an array (of objects, checked by the part that reads it)
};
struct KnownKey {
  std::string name;
  KeyType type;
  bool secret; // its value never appears in a message
};
// Every key that the host reads, and those the plugins wrote at load (and
// the secret beside them).
std::vector<KnownKey> knownKeys(const PluginKeys& plugin);
std::optional<KnownKey> findKnownKey(const std::string& name, const PluginKeys& plugin);
// The known key (or section, such as "http") nearest to `name` by edit
// distance.
std::string nearestKnownKey(const std::string& name, const PluginKeys& plugin);

// Copies every member of the JSON object in `path` into `config` (nested
// objects become dotted keys), replacing values already there. Throws
// StartupError when the file is missing or is not a JSON object, and
// InvalidSetting for a known key with a value of the wrong type. Returns one
// warning per member whose key is not known.
std::vector<std::string> mergeConfigFile(const std::string& path, Poco::Util::AbstractConfiguration& config,
                                         const PluginKeys& plugin);

} // namespace kavix_host
