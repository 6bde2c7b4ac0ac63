#pragma once
// The configuration keys that belong to the plugins, learnt from the
// defaults each plugin writes while its library loads.
#include <functional>
#include <string>
#include <vector>

#include <Poco/Util/AbstractConfiguration.h>

namespace kavix_host {

struct PluginKeys {
  // Every key a plugin wrote while it loaded, with the value it wrote.
  struct Written {
    std::string name;
    std::string value;
  };
  std::vector<Written> written;
  // Where the media service's address and port live: the written keys named
  // "<section>.address" and "<section>.port" (the first such section). The
  // API secret lives beside them, and SECTION_SECRET in the environment
  // replaces it. All empty when no plugin wrote such a pair.
  std::string address;
  std::string port;
  std::string secret;
  std::string secretVariable;

  // From the keys written, in the order written.
  static PluginKeys from(std::vector<Written> written);
};

// Runs `load` (of the library at `path`) and returns every key written into
// `config` meanwhile, once each with its last value.
std::vector<PluginKeys::Written> keysWrittenDuring(Poco::Util::AbstractConfiguration& config, const std::string& path,
                                                   const std::function<void()>& load);

} // namespace kavix_host
