// A plugin for the host's tests: no service, only a media link whose state
// the test sets through FakeSetLink (found with dlsym). Built twice: with
// kvx::PluginStatusProvider (FAKE_WITH_STATUS) and without it, as a plugin
// built before the interface existed. Hidden visibility like the real
// plugin, so that the host's dynamic_cast is tried across the same boundary.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KavixCommon.h"
#include "KavixPlugins.h"
#include "PluginBase.h"
#include "PluginStatus.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

// Its own keys, written at load as a plugin does: the host learns from them
// where the media service's address, port and the secret are kept.
struct LoadDefaults {
  LoadDefaults() {
    kvx::configInstance().setString("fake_link.address", "127.0.0.1");
    kvx::configInstance().setInt("fake_link.port", 1);
  }
};
const LoadDefaults loadDefaults;

#ifdef FAKE_WITH_STATUS
const std::string guid = "{F0000000-0000-4000-8000-000000000001}";
const char* const name = "FakeStatusPlugin";
#else
const std::string guid = "{F0000000-0000-4000-8000-000000000002}";
const char* const name = "FakePlainPlugin";
#endif

class FakePlugin : public kvx::PluginBase
#ifdef FAKE_WITH_STATUS
    ,
                   public kvx::PluginStatusProvider
#endif
{
public:
  void start(std::shared_ptr<kvx::WebApiBasic> registry, std::shared_ptr<kvx::MqttClient> mqtt, std::string where,
             unsigned short servicePort) override {
    kvx::PluginBase::start(std::move(registry), std::move(mqtt), where, servicePort);
    std::lock_guard<std::mutex> lock(mutex_);
    link_.address = where;
    link_.port = servicePort;
    link_.started = true;
    link_.lastError = "not connected yet";
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    link_.started = false;
    link_.up = false;
  }
  void pushMessage(std::string) override {}

#ifdef FAKE_WITH_STATUS
  kvx::MediaLinkStatus mediaLinkStatus() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }
  void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
#endif

  // The state changes, then the callback runs `reports` times on a thread of
  // the plugin's own, as a link that keeps failing reports every attempt.
  void setLink(bool up, const std::string& error, int reports) {
    kvx::MediaLinkStatus copy;
    std::function<void(const kvx::MediaLinkStatus&)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (link_.up && !up) ++link_.reconnections;
      link_.up = up;
      link_.lastError = error;
      link_.sinceUnixMs = 1767225600000;
      copy = link_;
      callback = callback_;
    }
    if (!callback) return;
    std::thread([&] {
      for (int i = 0; i < reports; ++i) callback(copy);
    }).join();
  }

private:
  mutable std::mutex mutex_; // guards link_, callback_
  kvx::MediaLinkStatus link_;
  std::function<void(const kvx::MediaLinkStatus&)> callback_;
};

std::weak_ptr<FakePlugin> instance;

std::shared_ptr<kvx::PluginBase> create() {
  auto plugin = std::make_shared<FakePlugin>();
  instance = plugin;
  return plugin;
}

} // namespace

extern "C" {
FAKE_EXPORT const char* PluginGuid() { return guid.c_str(); }
FAKE_EXPORT const char* PluginName() { return name; }
FAKE_EXPORT int PluginType() { return 1; }
FAKE_EXPORT void PluginLoad() { kvx::registerPlugin(create, guid.c_str()); }
FAKE_EXPORT void PluginUnLoad() { kvx::unregisterPlugin(guid.c_str()); }
// Test control: false when no plugin object exists.
FAKE_EXPORT bool FakeSetLink(bool up, const char* error, int reports) {
  auto plugin = instance.lock();
  if (!plugin) return false;
  plugin->setLink(up, error ? error : "", reports);
  return true;
}
}
