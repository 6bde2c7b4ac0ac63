// KavixPluginExtras: the optional C functions a host finds with dlsym
// (KavixPluginAbi.h): link status, link callback, bounded push, metrics.
#include "plugin/PluginExtras.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "KavixPluginAbi.h"
#include "plugin/MediaServer.h"
#include "plugin/PluginExport.h"
#include "plugin/RpcMetrics.h"

namespace kvx {

namespace {

// The objects this library made and that still live: a pointer from the host
// is used only once it is found here, so a foreign object is refused, not
// misread.
struct LiveObjects {
  std::mutex mutex; // guards objects
  std::vector<MediaServer*> objects;
};

LiveObjects& live() {
  static LiveObjects instance;
  return instance;
}

MediaServer* mine(void* object) {
  // The host passes the PluginBase pointer of the factory's object.
  auto* base = static_cast<PluginBase*>(object);
  LiveObjects& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (MediaServer* m : l.objects) {
    if (static_cast<PluginBase*>(m) == base) return m;
  }
  return nullptr;
}

std::int64_t copyOut(const std::string& text, char* buffer, std::size_t capacity) {
  if (buffer && capacity > 0) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::int64_t>(text.size());
}

std::string statusJson(const SmsLinkStatus& s) {
  Poco::JSON::Object o;
  o.set("up", s.up);
  o.set("started", s.started);
  o.set("since_unix_ms", s.sinceUnixMs);
  o.set("last_error", s.lastError);
  o.set("reconnections", s.reconnections);
  o.set("address", s.address);
  o.set("port", static_cast<int>(s.port));
  o.set("pending_calls", s.pendingCalls);
  std::ostringstream out;
  o.stringify(out, 0, -1);
  return out.str();
}

std::int64_t linkStatus(void* object, char* buffer, std::size_t capacity) {
  MediaServer* m = mine(object);
  if (!m) return KVX_PLUGIN_NOT_MINE;
  try {
    return copyOut(statusJson(m->mediaLinkStatus()), buffer, capacity);
  } catch (...) {
    return copyOut("{}", buffer, capacity);
  }
}

int setLinkCallback(void* object, KvxLinkStatusCallback callback, void* context) {
  MediaServer* m = mine(object);
  if (!m) return KVX_PLUGIN_NOT_MINE;
  if (!callback) {
    m->setLinkStatusCallback(nullptr);
    return 0;
  }
  m->setLinkStatusCallback([callback, context](const SmsLinkStatus& s) {
    const std::string text = statusJson(s);
    callback(context, text.data(), text.size());
  });
  return 0;
}

int tryPushMessage(void* object, const char* message, std::size_t length) {
  MediaServer* m = mine(object);
  if (!m) return KVX_PLUGIN_NOT_MINE;
  try {
    return m->tryPushMessage(std::string(message ? message : "", message ? length : 0)) ? 1 : 0;
  } catch (...) {
    return 0; // no memory for the copy: refused like a full queue
  }
}

std::int64_t metricsText(char* buffer, std::size_t capacity) {
  try {
    return copyOut(renderPluginMetrics(), buffer, capacity);
  } catch (...) {
    return copyOut("", buffer, capacity);
  }
}

const KvxPluginExtras extras = {KVX_PLUGIN_EXTRAS_VERSION, sizeof(KvxPluginExtras), &linkStatus,
                                &setLinkCallback,          &tryPushMessage,         &metricsText};

} // namespace

void registerExtrasObject(MediaServer* object) {
  LiveObjects& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.objects.push_back(object);
}

void withdrawExtrasObject(MediaServer* object) {
  LiveObjects& l = live();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.objects.erase(std::remove(l.objects.begin(), l.objects.end(), object), l.objects.end());
}

} // namespace kvx

extern "C" KVX_PLUGIN_EXPORT const KvxPluginExtras* KavixPluginExtras(std::uint32_t hostVersion) {
  // Version 1 is all there is; a host of a later version reads what it knows.
  return hostVersion >= 1 ? &kvx::extras : nullptr;
}
