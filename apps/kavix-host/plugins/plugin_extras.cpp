// A plugin's optional extras, looked up by name and wrapped for the host.
#include "plugins/plugin_extras.h"

#include <dlfcn.h>

#include <stdexcept>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace kavix_host {

namespace {

// Room for one text of the plugin: snprintf-like, so a second call fits a
// text that grew past the first guess.
template <class Write> std::string readText(Write&& write, std::size_t guess) {
  std::vector<char> buffer(guess);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t n = write(buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(static_cast<std::size_t>(n) + 1);
  }
  return std::string();
}

} // namespace

std::unique_ptr<PluginExtras> PluginExtras::find(void* libraryHandle, kvx::PluginBase* object) {
  ::dlerror();
  void* address = ::dlsym(libraryHandle, KVX_PLUGIN_EXTRAS_SYMBOL);
  if (!address || !object) return nullptr;
  const KvxPluginExtras* table = reinterpret_cast<KvxPluginExtrasFunction>(address)(KVX_PLUGIN_EXTRAS_VERSION);
  // A table older or smaller than this host's view is not used: its members may be absent.
  if (!table || table->version < 1 || table->size < sizeof(KvxPluginExtras)) return nullptr;
  if (!table->linkStatus || !table->setLinkCallback || !table->tryPushMessage || !table->metricsText) return nullptr;
  std::unique_ptr<PluginExtras> extras(new PluginExtras(table, object));
  // An object the library does not own has no extras.
  char probe[1];
  if (table->linkStatus(object, probe, 0) == KVX_PLUGIN_NOT_MINE) return nullptr;
  return extras;
}

PluginExtras::~PluginExtras() {
  // The plugin must not call onLink with a freed context.
  table_->setLinkCallback(object_, nullptr, nullptr);
}

kvx::MediaLinkStatus PluginExtras::parseStatus(const std::string& json) {
  Poco::JSON::Parser parser;
  Poco::JSON::Object::Ptr o = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
  if (!o) throw std::runtime_error("link status is no JSON object");
  kvx::MediaLinkStatus s;
  s.up = o->optValue("up", false);
  s.started = o->optValue("started", false);
  s.sinceUnixMs = o->optValue<Poco::Int64>("since_unix_ms", 0);
  s.lastError = o->optValue<std::string>("last_error", "");
  s.reconnections = o->optValue<Poco::UInt64>("reconnections", 0);
  s.address = o->optValue<std::string>("address", "");
  s.port = static_cast<unsigned short>(o->optValue<int>("port", 0));
  s.pendingCalls = o->optValue<Poco::UInt64>("pending_calls", 0);
  return s;
}

kvx::MediaLinkStatus PluginExtras::mediaLinkStatus() const {
  const std::string json = readText([&](char* b, std::size_t n) { return table_->linkStatus(object_, b, n); }, 1024);
  if (json.empty()) throw std::runtime_error("the plugin gave no link status");
  return parseStatus(json);
}

void PluginExtras::onLink(void* context, const char* json, size_t length) {
  auto* self = static_cast<PluginExtras*>(context);
  std::function<void(const kvx::MediaLinkStatus&)> callback;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    callback = self->callback_;
  }
  if (!callback) return;
  try {
    callback(parseStatus(std::string(json, length)));
  } catch (const std::exception&) {
    // an unreadable report is dropped; the next poll reads the status again
  }
}

void PluginExtras::setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)> callback) {
  const bool set = static_cast<bool>(callback);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_.swap(callback);
  }
  table_->setLinkCallback(object_, set ? &PluginExtras::onLink : nullptr, set ? this : nullptr);
  // the previous callback ends here, outside the lock
}

bool PluginExtras::tryPushMessage(std::string message) {
  return table_->tryPushMessage(object_, message.data(), message.size()) == 1;
}

std::string PluginExtras::metricsText() const {
  constexpr std::size_t firstGuess = std::size_t{64} * 1024;
  return readText([&](char* b, std::size_t n) { return table_->metricsText(b, n); }, firstGuess);
}

} // namespace kavix_host
