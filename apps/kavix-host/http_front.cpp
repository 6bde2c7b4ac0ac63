#include "http_front.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include "host_config.h"
#include "host_log.h"
#include "request_params.h"

namespace kavix_host {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

constexpr auto streamPing = std::chrono::seconds(10);
constexpr std::size_t tooLargeDrain = 4 * 1024 * 1024;
// a reader of the event stream that does not take a write for this long is dropped
const Poco::Timespan streamSendTimeout(10, 0);

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

void sendJson(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text) {
  response.setStatusAndReason(status);
  response.setContentType("application/json");
  response.setChunkedTransferEncoding(false);
  response.setContentLength(static_cast<std::streamsize>(text.size()));
  response.sendBuffer(text.data(), text.size());
}

void sendReply(HTTPServerResponse& response, const HostReply& reply) {
  response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(reply.status));
  response.setContentType(reply.contentType);
  response.setChunkedTransferEncoding(false);
  response.setContentLength(static_cast<std::streamsize>(reply.body.size()));
  response.sendBuffer(reply.body.data(), reply.body.size());
}

void sendError(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& message) {
  sendJson(response, status, makeJsonDefault(-1, message));
}

// One server-sent event per message; each line of the text gets its own "data:".
void writeEvent(std::ostream& out, const std::string& message) {
  std::size_t pos = 0;
  do {
    std::size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    std::size_t len = end - pos;
    if (len > 0 && message[pos + len - 1] == '\r') --len;
    out << "data: ";
    out.write(message.data() + pos, static_cast<std::streamsize>(len));
    out << '\n';
    pos = end + 1;
  } while (pos <= message.size());
  out << '\n';
}

bool isHttp11(const HTTPServerRequest& request) { return request.getVersion() == HTTPResponse::HTTP_1_1; }

} // namespace

class HttpFront::Handler : public Poco::Net::HTTPRequestHandler {
public:
  explicit Handler(HttpFront& front) : front_(front) {}

  void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
    try {
      route(request, response);
    } catch (const std::exception& e) {
      // the path only: the query may carry the secret
      const std::string& uri = request.getURI();
      log().error("%s %s failed: %s", request.getMethod(), uri.substr(0, uri.find('?')), std::string(e.what()));
      if (!response.sent()) sendError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "internal error");
    }
  }

private:
  void route(HTTPServerRequest& request, HTTPServerResponse& response) {
    std::string path, query;
    try {
      Poco::URI uri(request.getURI());
      path = uri.getPath();
      query = uri.getRawQuery();
    } catch (const Poco::Exception&) {
      sendError(response, HTTPResponse::HTTP_BAD_REQUEST, "malformed request target");
      return;
    }
    if (path == "/host/health") {
      if (!allow(request, response, "GET")) return;
      sendReply(response, front_.hooks_.health());
    } else if (path == "/host/ready") {
      if (!allow(request, response, "GET")) return;
      sendReply(response, front_.hooks_.ready());
    } else if (path == "/metrics") {
      if (!allow(request, response, "GET")) return;
      sendReply(response, front_.hooks_.metrics());
    } else if (path == "/host/messages") {
      if (!allow(request, response, "GET")) return;
      streamMessages(request, response);
    } else if (path == "/host/push") {
      if (!allow(request, response, "POST")) return;
      std::string body;
      Poco::JSON::Object params;
      if (!readRequest(request, response, query, false, body, params)) return;
      push(response, params, std::move(body));
    } else {
      api(request, response, path, query);
    }
  }

  bool allow(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& method) {
    if (request.getMethod() == method || (method == "GET" && request.getMethod() == "HEAD")) return true;
    response.set("Allow", method);
    sendError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    return false;
  }

  // Reads the body (bounded) and fills `params` from the query and, when
  // `bodyParams`, from a form or JSON body. False once a refusal was sent.
  bool readRequest(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& query,
                   bool bodyParams, std::string& body, Poco::JSON::Object& params) {
    const std::size_t limit = front_.settings_.maxBody;
    // Without a length or chunking a request has no body; reading would wait for the peer to close.
    const bool hasBody = request.getChunkedTransferEncoding() || request.hasContentLength();
    const bool tooLarge =
        (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(limit)) ||
        (hasBody && !readBounded(request.stream(), limit, body));
    if (tooLarge) {
      // Drop a moderate rest so the client reads the refusal and the connection
      // stays usable; a larger one ends the connection instead.
      const bool drainable = !request.hasContentLength() ||
                             request.getContentLength64() <= static_cast<Poco::Int64>(limit + tooLargeDrain);
      if (!drainable || !discardBounded(request.stream(), tooLargeDrain)) response.setKeepAlive(false);
      sendError(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, "request body too large");
      return false;
    }
    try {
      addUrlEncoded(query, params);
      if (bodyParams) {
        switch (bodyKindOf(request.getContentType())) {
        case BodyKind::form: addUrlEncoded(body, params); break;
        case BodyKind::json: addJsonObject(body, params); break;
        default: break;
        }
      }
    } catch (const BadRequest& e) {
      sendError(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
      return false;
    }
    // A browser client sends the secret in a header, out of URLs and logs; a
    // secret in the query or the body still wins.
    if (!params.has("secret") && request.has("X-Api-Secret")) params.set("secret", request.get("X-Api-Secret"));
    return true;
  }

  void api(HTTPServerRequest& request, HTTPServerResponse& response, const std::string& path,
           const std::string& query) {
    std::shared_ptr<kvx::WebApiBasic> registry;
    for (const auto& candidate : front_.registries_) {
      if (candidate->has(path)) {
        registry = candidate;
        break;
      }
    }
    if (!registry) {
      sendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
      return;
    }
    std::string body;
    Poco::JSON::Object params;
    if (!readRequest(request, response, query, true, body, params)) return;

    std::unordered_map<std::string, std::string> headers;
    for (const auto& header : request) headers[Poco::toLower(header.first)] = header.second;
    Poco::JSON::Object extra;

    // The handler only writes the body: status and type are set here, and
    // chunking keeps the connection alive although no length is known.
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("application/json");
    if (isHttp11(request)) response.setChunkedTransferEncoding(true);
    const bool dispatched = registry->dispatch(path, request, response, headers, extra, params);
    if (!dispatched) {
      // withdrawn between the lookup and the call (shutdown)
      if (!response.sent()) sendError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
      return;
    }
    if (!response.sent()) {
      response.setChunkedTransferEncoding(false);
      response.setContentLength(0);
      response.send();
    }
  }

  void push(HTTPServerResponse& response, const Poco::JSON::Object& params, std::string body) {
    if (!params.has("secret")) {
      sendJson(response, HTTPResponse::HTTP_OK, makeJsonDefault(-1, "secret parameter must provide"));
      return;
    }
    const std::string given = params.getValue<std::string>("secret");
    const std::string expected = front_.hooks_.secret();
    if (expected.empty() || !constantTimeEquals(given, expected)) {
      sendJson(response, HTTPResponse::HTTP_OK, makeJsonDefault(-1, "secret parameter is invalid"));
      return;
    }
    const std::string plugin = params.optValue<std::string>("plugin", "");
    switch (front_.hooks_.push(plugin, std::move(body))) {
    case PushResult::queued: sendJson(response, HTTPResponse::HTTP_OK, makeJsonDefault(0, "queued")); break;
    case PushResult::noPlugin:
      sendJson(response, HTTPResponse::HTTP_OK, makeJsonDefault(-1, "plugin not found"));
      break;
    case PushResult::full:
      response.set("Retry-After", "1");
      sendError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "push queue full");
      break;
    }
  }

  void streamMessages(HTTPServerRequest& request, HTTPServerResponse& response) {
    // each stream holds a request thread: keep enough threads for the API
    if (front_.streams_.fetch_add(1) >= front_.settings_.maxStreams) {
      front_.streams_.fetch_sub(1);
      sendError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "too many event streams");
      return;
    }
    struct Count {
      std::atomic<int>& n;
      ~Count() { n.fetch_sub(1); }
    } count{front_.streams_};
    auto stream = front_.events_.openStream();
    if (!stream) {
      sendError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "shutting down");
      return;
    }
    struct Close {
      EventHub& hub;
      std::shared_ptr<EventStream>& stream;
      ~Close() { hub.closeStream(stream); }
    } close{front_.events_, stream};

    try {
      static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket().setSendTimeout(streamSendTimeout);
    } catch (const std::exception&) {
      // not a socket request (tests): no send limit
    }
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream");
    response.set("Cache-Control", "no-cache");
    response.setKeepAlive(false);
    if (isHttp11(request)) response.setChunkedTransferEncoding(true);
    std::ostream& out = response.send();
    if (request.getMethod() == "HEAD") return;
    // a comment first: the reader knows that it is registered
    out << ": connected\n\n";
    out.flush();
    std::vector<std::string> batch;
    while (out.good()) {
      batch.clear();
      const auto status = stream->wait(batch, streamPing);
      if (status == EventStream::Status::closed || status == EventStream::Status::dropped) break;
      if (status == EventStream::Status::idle) out << ": keep-alive\n\n";
      for (const auto& message : batch) writeEvent(out, message);
      out.flush();
    }
  }

  HttpFront& front_;
};

namespace {

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit Factory(HttpFront& front) : front_(front) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new HttpFront::Handler(front_);
  }

private:
  HttpFront& front_;
};

} // namespace

HttpFront::HttpFront(HttpSettings settings, HostHooks hooks, EventHub& events)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      events_(events),
      pool_(8, settings_.threads + 8, 60) {
  const std::string where = settings_.address + ":" + std::to_string(settings_.port);
  try {
    // No SO_REUSEPORT: a second server on the same port must fail, not share it.
    socket_.bind(Poco::Net::SocketAddress(settings_.address, settings_.port), true, false);
    socket_.listen(1024);
    port_ = socket_.address().port();
  } catch (const Poco::Exception& e) {
    throw StartupError("cannot listen on " + where + ": " + e.displayText());
  }
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setServerName("kavix-host");
  params->setMaxThreads(settings_.threads);
  params->setMaxQueued(4096);
  params->setThreadIdleTime(Poco::Timespan(10, 0));
  params->setTimeout(Poco::Timespan(30, 0));
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(settings_.keepAliveSeconds, 0));
  params->setMaxKeepAliveRequests(settings_.maxKeepAliveRequests);
  server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool_, socket_, params);
}

HttpFront::~HttpFront() { stop(); }

void HttpFront::addRegistry(std::shared_ptr<kvx::WebApiBasic> registry) {
  registries_.push_back(std::move(registry));
}

void HttpFront::start() { server_->start(); }

std::uint16_t HttpFront::port() const { return port_; }

void HttpFront::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stopAll(true);
  socket_.close(); // new connections are refused rather than left in the backlog
  for (const auto& registry : registries_) {
    if (!registry->clear()) log().warning("a plugin's HTTP handlers were still running at shutdown");
  }
  events_.closeStreams();
  pool_.joinAll();
}

} // namespace kavix_host
