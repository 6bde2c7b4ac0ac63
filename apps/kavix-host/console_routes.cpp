// Serves the embedded web console and the OpenAPI document as a route registry.
#include "console_routes.h"

#include <string>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kavix_host {

namespace {

struct ConsoleFile {
  const char* path;
  const char* file;
  const char* contentType;
  // The page, its scripts and the document change with every build and carry
  // no fingerprint in their names: the browser revalidates them each time.
  const char* cacheControl;
};

const ConsoleFile consoleFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8", "no-cache"},
    {"/console/app.js", "app.js", "text/javascript; charset=utf-8", "no-cache"},
    {"/console/style.css", "style.css", "text/css; charset=utf-8", "no-cache"},
    {"/console/icon.svg", "icon.svg", "image/svg+xml", "max-age=86400"},
    {"/host/openapi.json", "openapi.json", "application/json", "no-cache"},
};

void serve(const ConsoleFile& file, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  // no inline script or style anywhere, so the strictest policy fits
  response.set("Content-Security-Policy", "default-src 'self'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  const std::string& method = request.getMethod();
  if (method != "GET" && method != "HEAD") {
    const std::string body = makeJsonDefault(-1, "method not allowed");
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    response.set("Allow", "GET, HEAD");
    response.setContentType("application/json");
    response.send() << body;
    return;
  }
  const std::string_view bytes = embeddedFile(file.file);
  response.setContentType(file.contentType);
  response.set("Cache-Control", file.cacheControl);
  std::ostream& out = response.send();
  if (method == "GET") out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

std::shared_ptr<kvx::WebApiBasic> makeConsoleRegistry() {
  auto registry = std::make_shared<kvx::WebApiBasic>();
  for (const ConsoleFile& file : consoleFiles) {
    registry->apiRegist(file.path,
                        [&file](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                                const Poco::JSON::Object&) { serve(file, request, response); });
  }
  return registry;
}

} // namespace kavix_host
