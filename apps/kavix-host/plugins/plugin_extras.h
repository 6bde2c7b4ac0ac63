#pragma once
// A plugin's optional extras (KavixPluginAbi.h), found with dlsym after
// dlopen, seen by the rest of the host as a kvx::PluginStatusProvider.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KavixPluginAbi.h"
#include "PluginBase.h"
#include "PluginStatus.h"

namespace kavix_host {

class PluginExtras final : public kvx::PluginStatusProvider {
public:
  // Null when the library exports no extras, or none this host can use.
  // `object` is the factory's object; the result must end before it does.
  static std::unique_ptr<PluginExtras> find(void* libraryHandle, kvx::PluginBase* object);
  ~PluginExtras() override;

  // Any thread, never waits for the service. Throws std::runtime_error for
  // an answer that is no link status.
  kvx::MediaLinkStatus mediaLinkStatus() const override;
  // Plugin threads call `callback`; an empty function removes it.
  void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)> callback) override;
  // The plugin's own bound: false when it has no room.
  bool tryPushMessage(std::string message) override;
  // The plugin's series in the Prometheus text format; empty without them.
  std::string metricsText() const;

  // The JSON of KavixPluginAbi.h's linkStatus (tests).
  static kvx::MediaLinkStatus parseStatus(const std::string& json);

private:
  PluginExtras(const KvxPluginExtras* table, kvx::PluginBase* object) : table_(table), object_(object) {}
  static void onLink(void* context, const char* json, size_t length);

  const KvxPluginExtras* table_;
  kvx::PluginBase* object_;
  std::mutex mutex_; // guards callback_
  std::function<void(const kvx::MediaLinkStatus&)> callback_;
};

} // namespace kavix_host
