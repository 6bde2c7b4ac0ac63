// Runs a plugin route's handler, or a push, for one request on a worker.
#include "http/plugin_calls.h"

#include <unordered_map>

#include <Poco/Logger.h>
#include <Poco/String.h>

#include "host_log.h"
#include "http/access_log.h"
#include "http/request_params.h"
#include "text_checks.h"

namespace kavix_host {

namespace {
Poco::Logger& log() {
  static Poco::Logger& logger = Poco::Logger::get(hostLoggerName());
  return logger;
}
} // namespace

// Call this after the query and body are in params: the has() test is what lets their secret win.
// A "secret" that is present but empty still wins, and the header is then not even checked for
// UTF-8.
void takeHeaderSecret(const ParsedRequest& request, Poco::JSON::Object& params) {
  const std::string* header = request.field("X-Api-Secret");
  if (!header || params.has("secret")) return;
  if (!isValidUtf8(*header)) throw BadRequest("header X-Api-Secret is not valid UTF-8");
  params.set("secret", *header);
}

std::string refusalBody(Admission admission) {
  return makeJsonDefault(-1, admission == Admission::missing ? "secret parameter must provide"
                                                             : "secret parameter is invalid");
}

// Only a reference to hooks is kept, so the hooks must outlive this object.
PluginCalls::PluginCalls(const HttpSettings& settings, const HostHooks& hooks) : hooks_(hooks) {
  // The smart pointer takes over the new object and releases it.
  serverParams_ = new Poco::Net::HTTPServerParams;
  serverParams_->setServerName("kavix-host");
  serverParams_->setMaxThreads(settings.threads);
  serverParams_->setKeepAlive(true);
  // Timespan's two arguments are seconds and microseconds, so the setting's count is taken as
  // whole seconds.
  serverParams_->setKeepAliveTimeout(Poco::Timespan(static_cast<long>(settings.keepAlive.count()), 0));
  serverParams_->setMaxKeepAliveRequests(settings.maxKeepAliveRequests);
  serverParams_->setTimeout(Poco::Timespan(static_cast<long>(settings.requestTimeout.count()), 0));
}

std::shared_ptr<kvx::WebApiBasic> PluginCalls::registryFor(const std::string& path,
                                                           kvx::WebApiBasic::Route& handler) const {
  // The first registry that knows the path wins. Each miss overwrites handler with an empty route,
  // so use handler only when the returned pointer is not null.
  for (const auto& registry : registries_) {
    handler = registry->find(path);
    if (handler) return registry;
  }
  return nullptr;
}

Admission PluginCalls::admit(const Poco::JSON::Object& params) const {
  if (!params.has("secret")) return Admission::missing;
  std::string given;
  try {
    // The value is converted, so a JSON number 123 is compared as "123". One that cannot become
    // text, such as null, is invalid rather than missing.
    given = params.getValue<std::string>("secret");
  } catch (const std::exception&) {
    return Admission::invalid;
  }
  const std::string expected = hooks_.secret ? hooks_.secret() : std::string();
  // An empty configured secret refuses everyone; without this test an empty "secret" parameter
  // would match it.
  if (expected.empty() || !constantTimeEquals(given, expected)) return Admission::invalid;
  return Admission::admitted;
}

std::string PluginCalls::runApi(Job& job, const Poco::Net::SocketAddress& client,
                                const Poco::Net::SocketAddress& server) {
  ParsedRequest& request = job.request;
  ReplyHead head;
  std::string body;
  Poco::JSON::Object params;
  bool refused = false;
  try {
    const std::string* contentType = request.field("Content-Type");
    // Body members are set after the query's and replace them: ?a=1 with the JSON body {"a":2}
    // gives a = 2.
    addRequestParams(job.target.query, contentType ? *contentType : std::string(), request.body, params);
    takeHeaderSecret(request, params);
  } catch (const BadRequest& e) {
    head = jsonHead(400);
    body = makeJsonDefault(-1, e.what());
    refused = true;
  }
  if (!refused) {
    BufferedResponse response;
    BufferedRequest poco(request, client, server, *serverParams_, response);
    std::unordered_map<std::string, std::string> headers;
    // Names are lower-cased, and of a repeated field the last value stays, whereas request.field()
    // returns the first.
    for (const auto& field : request.fields) headers[Poco::toLower(field.first)] = field.second;
    Poco::JSON::Object extra;
    // The handler writes the body; status and type are set here first.
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(jsonType);
    bool dispatched = false, failed = false;
    try {
      dispatched = job.registry->call(job.handler, poco, response, headers, extra, params);
    } catch (const std::exception& e) {
      // Poco's %s expects a std::string, hence the wrapping of what().
      log().error("%s %s failed: %s", request.method, job.target.rawPath, std::string(e.what()));
      failed = true;
    } catch (...) {
      log().error("%s %s failed", request.method, job.target.rawPath);
      failed = true;
    }
    // Test failed first: after an exception dispatched is still false, and the reply would become
    // a 404. Whatever the handler had written to the response is dropped.
    if (failed) {
      head = jsonHead(500);
      body = makeJsonDefault(-1, "internal error");
    } else if (!dispatched) {
      // withdrawn since the request was decided (shutdown)
      head = jsonHead(404);
      body = makeJsonDefault(-1, "not found");
    } else {
      head = headOf(response);
      body = std::move(response.body());
    }
  }
  // Added after all the branches, so that error replies carry the CORS fields too.
  head.fields.insert(head.fields.end(), job.cors.begin(), job.cors.end());
  std::string bytes;
  bytes.reserve(256 + body.size());
  appendResponse(bytes, request.version, head, body, job.keepAlive, job.headOnly);
  job.record = AccessRecord{
      job.route, request.method, job.target.rawPath, head.status, codeLabel(contentTypeOf(head), body), job.start};
  return bytes;
}

std::string PluginCalls::runPush(Job& job) {
  ParsedRequest& request = job.request;
  ReplyHead head = jsonHead(200);
  std::string body;
  Poco::JSON::Object params;
  try {
    // Parameters come from the query alone; the body is left unparsed and goes to the plugin as
    // received.
    addUrlEncoded(job.target.query, params);
    takeHeaderSecret(request, params);
    const Admission admission = admit(params);
    if (admission != Admission::admitted) {
      // The status stays 200 for a refused secret, as for an unknown plugin below; the caller
      // learns of it from the -1 in the body.
      body = refusalBody(admission);
    } else {
      const std::string plugin = params.optValue<std::string>("plugin", "");
      // The body is moved away here, so nothing after this may read request.body. With no push
      // hook set, every plugin counts as not found.
      switch (hooks_.push ? hooks_.push(plugin, std::move(request.body)) : PushResult::noPlugin) {
      case PushResult::queued:
        body = makeJsonDefault(0, "queued");
        break;
      case PushResult::noPlugin:
        body = makeJsonDefault(-1, "plugin not found");
        break;
      case PushResult::full:
        head = jsonHead(503);
        head.fields.emplace_back("Retry-After", "1");
        body = makeJsonDefault(-1, "push queue full");
        break;
      }
    }
  } catch (const BadRequest& e) {
    head = jsonHead(400);
    body = makeJsonDefault(-1, e.what());
  } catch (const std::exception& e) {
    log().error("%s %s failed: %s", request.method, job.target.rawPath, std::string(e.what()));
    head = jsonHead(500);
    body = makeJsonDefault(-1, "internal error");
  }
  head.fields.insert(head.fields.end(), job.cors.begin(), job.cors.end());
  std::string bytes;
  appendResponse(bytes, request.version, head, body, job.keepAlive, false);
  // Each reply above starts from jsonHead, so the label uses jsonType directly instead of looking
  // the type up in the head as runApi does.
  job.record =
      AccessRecord{job.route, request.method, job.target.rawPath, head.status, codeLabel(jsonType, body), job.start};
  return bytes;
}

} // namespace kavix_host
