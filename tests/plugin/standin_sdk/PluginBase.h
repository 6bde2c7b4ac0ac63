#pragma once
// The plugin base class is shared, inline, by host and plugin.
#include "../../../sdk/PluginBase.h"
