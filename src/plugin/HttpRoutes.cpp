// HTTP routes: one per operation, admitted by the "secret" parameter.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Delegate.h>
#include <Poco/Exception.h>

#include "plugin/MediaServer.h"
#include "plugin/OperationTable.h"
#include "plugin/PluginLog.h"

namespace kvx {

namespace {

const std::string secretKey = "sms_rpc.secret";

// The API secret from the host configuration, read again after the
// configuration has changed, or a second after the last read: a lookup there
// compiles a regular expression, too dear for every request. The host may
// still change the secret at run time, with or without an event.
class SecretCache {
public:
  SecretCache() {
    configInstance().propertyChanged += Poco::delegate(this, &SecretCache::onChanged);
    configInstance().propertyRemoved += Poco::delegate(this, &SecretCache::onRemoved);
  }
  // Runs when the library is unloaded: the configuration outlives it.
  ~SecretCache() {
    configInstance().propertyChanged -= Poco::delegate(this, &SecretCache::onChanged);
    configInstance().propertyRemoved -= Poco::delegate(this, &SecretCache::onRemoved);
  }
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;

  std::string get() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // A change that raised no event (a load(), events switched off) is seen
    // within rereadAfter.
    if (stale_.exchange(false) || now - readAt_ >= rereadAfter) {
      current_ = read();
      readAt_ = now;
    }
    return current_;
  }

  static constexpr std::chrono::seconds rereadAfter{1};

private:
  static std::string read() {
    try {
      return configInstance().getString(secretKey, "");
    } catch (const Poco::Exception&) {
      return std::string();
    }
  }
  // On the thread that changed the configuration, after the change.
  void onChanged(const void*, const Poco::Util::AbstractConfiguration::KeyValue& change) {
    if (change.key() == secretKey || secretKey.rfind(change.key() + ".", 0) == 0) stale_ = true;
  }
  void onRemoved(const void*, const std::string& key) {
    if (key == secretKey || secretKey.rfind(key + ".", 0) == 0) stale_ = true;
  }

  std::mutex mutex_; // guards current_ and readAt_
  std::string current_;
  std::chrono::steady_clock::time_point readAt_{};
  std::atomic<bool> stale_{true};
};

// The API secret; empty when none is set.
std::string configuredSecret() {
  static SecretCache cache;
  return cache.get();
}

// The time taken depends only on the length of what was sent, not on where
// it differs from the secret, nor on the secret's length. The plugin's own:
// it imports nothing from a host beyond the documented SDK.
bool sameSecret(const std::string& given, const std::string& expected) {
  unsigned diff = given.size() != expected.size() ? 1u : 0u;
  const std::size_t n = expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i % n]);
  }
  return diff == 0;
}

bool secretAccepted(const Poco::Dynamic::Var& given) {
  const std::string expected = configuredSecret();
  if (expected.empty() || given.isEmpty()) return false; // nothing configured, or a null value
  std::string text;
  try {
    text = given.convert<std::string>();
  } catch (const Poco::Exception&) {
    return false;
  }
  return sameSecret(text, expected);
}

} // namespace

void MediaServer::installWebApi() {
  std::shared_ptr<WebApiBasic> api = currentWebApi();
  if (!api) {
    logPluginError("Sms plugin: web api is null", logWebApiNull);
    return;
  }
  MediaServer* self = this;
  for (const OperationRow& row : operationTable()) {
    const OperationId op = row.id;
    api->apiRegist(std::string(routePrefix).append(row.name),
                   [self, op](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                              const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                              const Poco::JSON::Object& params) { self->serveRoute(op, response, params); });
  }
}

void MediaServer::serveRoute(OperationId op, Poco::Net::HTTPServerResponse& response,
                             const Poco::JSON::Object& params) {
  std::string reply;
  if (!params.has("secret")) {
    reply = makeJsonDefault(-1, "secret parameter must provide");
  } else if (!secretAccepted(params.get("secret"))) {
    // Never echo what was sent.
    reply = makeJsonDefault(-1, "secret parameter is invalid");
  } else {
    // The whole parameter object goes to the service, "secret" included, as
    // on the MQTT and pushed routes: a service may check or audit it. It is
    // never logged, and no reply of ours repeats it.
    reply = respondOperation(op, params);
  }
  response.send() << reply;
}

} // namespace kvx
