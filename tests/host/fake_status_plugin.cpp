// A plugin for the host's tests: no service, only a media link whose state
// the test sets through FakeSetLink (found with dlsym). Built twice: with
// the optional extras of KavixPluginAbi.h (FAKE_WITH_STATUS) and without
// them, as a plugin that offers none. Hidden visibility like the real plugin.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <cstring>

#include "KavixCommon.h"
#include "KavixPluginAbi.h"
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

class FakePlugin : public kvx::PluginBase {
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

  kvx::MediaLinkStatus mediaLinkStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }
  void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }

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

#ifdef FAKE_WITH_STATUS
// Texts are test constants: nothing in them needs escaping.
std::string statusJson(const kvx::MediaLinkStatus& s) {
  return std::string("{\"address\":\"") + s.address + "\",\"last_error\":\"" + s.lastError +
         "\",\"pending_calls\":" + std::to_string(s.pendingCalls) + ",\"port\":" + std::to_string(s.port) +
         ",\"reconnections\":" + std::to_string(s.reconnections) +
         ",\"since_unix_ms\":" + std::to_string(s.sinceUnixMs) + ",\"started\":" + (s.started ? "true" : "false") +
         ",\"up\":" + (s.up ? "true" : "false") + "}";
}

FakePlugin* mine(void* object) {
  auto plugin = instance.lock();
  return plugin && static_cast<kvx::PluginBase*>(plugin.get()) == object ? plugin.get() : nullptr;
}

std::int64_t copyOut(const std::string& text, char* buffer, size_t capacity) {
  if (capacity > 0) {
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::int64_t>(text.size());
}

const KvxPluginExtras extras = {
    KVX_PLUGIN_EXTRAS_VERSION,
    sizeof(KvxPluginExtras),
    [](void* object, char* buffer, size_t capacity) -> std::int64_t {
      FakePlugin* p = mine(object);
      return p ? copyOut(statusJson(p->mediaLinkStatus()), buffer, capacity) : KVX_PLUGIN_NOT_MINE;
    },
    [](void* object, KvxLinkStatusCallback callback, void* context) -> int {
      FakePlugin* p = mine(object);
      if (!p) return KVX_PLUGIN_NOT_MINE;
      if (!callback) {
        p->setLinkStatusCallback(nullptr);
      } else {
        p->setLinkStatusCallback([callback, context](const kvx::MediaLinkStatus& s) {
          const std::string text = statusJson(s);
          callback(context, text.data(), text.size());
        });
      }
      return 0;
    },
    [](void* object, const char*, size_t) -> int { return mine(object) ? 1 : KVX_PLUGIN_NOT_MINE; },
    [](char* buffer, size_t capacity) -> std::int64_t {
      return copyOut("# TYPE fake_plugin_up gauge\nfake_plugin_up 1\n", buffer, capacity);
    }};
#endif

} // namespace

extern "C" {
#ifdef FAKE_WITH_STATUS
FAKE_EXPORT const KvxPluginExtras* KavixPluginExtras(std::uint32_t) { return &extras; }
#endif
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
