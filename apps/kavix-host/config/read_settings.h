#pragma once
// Fills the host's settings from the configuration, checking each once.
#include <Poco/Util/AbstractConfiguration.h>

#include "config/host_settings.h"
#include "config/plugin_keys.h"

namespace kavix_host {

// Reads and checks every setting once. `plugin` names the keys the plugins
// keep theirs under; `envPassword` is KAVIX_MQTT_PASSWORD (null when unset).
// InvalidSetting names the offending key.
HostSettings readSettings(const Poco::Util::AbstractConfiguration& config, const PluginKeys& plugin,
                          const char* envPassword);

} // namespace kavix_host
