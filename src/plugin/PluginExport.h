#pragma once
// What leaves the plugin library: the library is built with hidden
// visibility, and the export map (KavixPluginSms.map) lists what this marks.
#define KVX_PLUGIN_EXPORT __attribute__((visibility("default")))
