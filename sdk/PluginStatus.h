#pragma once
// Optional interface of a plugin object: what the host shows of the plugin's
// link to its service (health, metrics, presence). A host finds it with
// dynamic_cast from the PluginBase it holds; plugins built before it simply
// do not have it. PluginBase itself is unchanged.
#include <cstdint>
#include <functional>
#include <string>

namespace kvx {

struct MediaLinkStatus {
  bool up = false;
  std::int64_t sinceUnixMs = 0;    // when the link last went up or down; 0: never started
  std::string lastError;           // reason of the last failure; empty when none yet
  std::uint64_t reconnections = 0; // links established after the first one
  std::string address;
  unsigned short port = 0;
  std::uint64_t pendingCalls = 0;
  bool started = false; // start() ran and stop() did not
};

// Default visibility even inside a plugin built with hidden visibility: the
// plugin refers to the one typeinfo that KavixCommon defines, so a host's
// dynamic_cast finds the interface in an object made by a dlopen'ed library.
class __attribute__((visibility("default"))) PluginStatusProvider {
public:
  // Defined in KavixCommon, so that the type's identity lives in the SDK
  // library and dynamic_cast works across plugins loaded with dlopen.
  virtual ~PluginStatusProvider();
  // Any thread; never blocks on the service.
  virtual MediaLinkStatus mediaLinkStatus() const = 0;
  // Called once per change of the link (up, or down with its reason), not on
  // every failed retry. It runs on one of the plugin's threads: it must
  // return promptly and must not call into the plugin. An empty function
  // removes it; set it before start().
  virtual void setLinkStatusCallback(std::function<void(const MediaLinkStatus&)> callback) = 0;
  // PluginBase::pushMessage for a caller that can refuse the message itself
  // (HTTP 503): false when the plugin has no room for it, and then nothing is
  // queued and nothing answered. Never waits. The default, for a plugin
  // without a bound, hands the message to pushMessage of the PluginBase that
  // this object also is, and returns true (false if it is none).
  virtual bool tryPushMessage(std::string message);
};

} // namespace kvx
