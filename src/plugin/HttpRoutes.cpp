// HTTP routes: one per operation, admitted by the "secret" parameter.
#include <Poco/Exception.h>

#include "plugin/MediaServer.h"
#include "plugin/OperationTable.h"
#include "plugin/PluginLog.h"

namespace kvx {

namespace {

// The API secret from the host configuration; empty when none is set.
std::string configuredSecret() {
  try {
    return configInstance().getString("sms_rpc.secret", "");
  } catch (const Poco::Exception&) {
    return std::string();
  }
}

// The time taken depends only on the length of what was sent, not on where
// it differs from the secret, nor on the secret's length.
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
    // The service has no use for the host's API key, and every copy of it is
    // one more place it can leak: it stays out of the envelope.
    Poco::JSON::Object forwarded(params);
    forwarded.remove("secret");
    reply = respondOperation(op, forwarded);
  }
  response.send() << reply;
}

} // namespace kvx
