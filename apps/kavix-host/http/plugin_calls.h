#pragma once
// What runs on a worker for a request: a plugin route's handler through its
// registry, or a push into a plugin; each returns the whole response.
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include "KavixCommon.h"
#include "config/host_settings.h"
#include "http/host_hooks.h"
#include "http/work_items.h"

namespace kavix_host {

enum class Admission { admitted, missing, invalid };

// A browser client sends the secret in the X-Api-Secret header, out of URLs
// and logs: it is copied into the parameters as "secret" (so that a plugin
// route sees it too) unless a query or body secret is there, which wins.
// Throws BadRequest when the header is not UTF-8.
void takeHeaderSecret(const ParsedRequest& request, Poco::JSON::Object& params);

// The reply body of a refused Admission.
std::string refusalBody(Admission admission);

class PluginCalls {
public:
  PluginCalls(const HttpSettings& settings, const HostHooks& hooks);

  // Before the server starts: searched in the order added.
  void addRegistry(std::shared_ptr<kvx::WebApiBasic> registry) { registries_.push_back(std::move(registry)); }
  const std::vector<std::shared_ptr<kvx::WebApiBasic>>& registries() const { return registries_; }
  // The registry that knows `path`, and its handler; null when none does.
  std::shared_ptr<kvx::WebApiBasic> registryFor(const std::string& path, kvx::WebApiBasic::Route& handler) const;
  // The "secret" parameter against the configured secret.
  Admission admit(const Poco::JSON::Object& params) const;

  // Worker threads.
  std::string runApi(Job& job, const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server);
  std::string runPush(Job& job);

private:
  const HostHooks& hooks_;
  std::vector<std::shared_ptr<kvx::WebApiBasic>> registries_; // fixed once started
  Poco::Net::HTTPServerParams::Ptr serverParams_;
};

} // namespace kavix_host
