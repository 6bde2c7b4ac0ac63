/*
 * Lets a test reach registered routes through a real socket. HostHttp binds a port and starts the
 * server, the factory makes a handler for each request, and the handler turns URI, headers and
 * query into the arguments of dispatch. Factory and handlers refer to the registry without owning
 * it, so it must outlive the HostHttp. Routes run on server threads, not on the thread that calls
 * get().
 */
#pragma once
// A real HTTP front end on 127.0.0.1 that dispatches into a kvx::WebApiBasic
// registry, the query parameters becoming the parameter object.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

#include "KavixCommon.h"

namespace plugin_test {

class RegistryHandler : public Poco::Net::HTTPRequestHandler {
public:
  explicit RegistryHandler(kvx::WebApiBasic& api) : api_(api) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Poco::Net::HTMLForm form(request); // query string only
    Poco::JSON::Object params;
    // Values stay strings, so port=80 arrives as "80", not as a number; of a repeated name the
    // last value wins.
    for (const auto& kv : form) params.set(kv.first, kv.second);
    // Without a '?' find gives npos and substr keeps the whole URI; "/a/b?x=1" is cut at 4 to
    // "/a/b".
    std::string path = request.getURI().substr(0, request.getURI().find('?'));
    std::unordered_map<std::string, std::string> headers;
    // Unlike Poco's own header lookup, this map is case-sensitive.
    for (const auto& kv : request) headers[kv.first] = kv.second;
    Poco::JSON::Object extra;
    if (!api_.dispatch(path, request, response, headers, extra, params)) {
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response.send() << "no route";
    }
  }

private:
  kvx::WebApiBasic& api_;
};

class RegistryFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit RegistryFactory(kvx::WebApiBasic& api) : api_(api) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // The server deletes the handler after the request.
    return new RegistryHandler(api_);
  }

private:
  kvx::WebApiBasic& api_;
};

class HostHttp {
public:
  // Port 0 lets the system pick a free one, which port() reads back.
  explicit HostHttp(kvx::WebApiBasic& api) : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(false); // an idle connection must not hold a server thread
    server_ = std::make_unique<Poco::Net::HTTPServer>(new RegistryFactory(api), socket_, params);
    server_->start();
  }
  ~HostHttp() { server_->stopAll(true); }

  std::uint16_t port() const { return socket_.address().port(); }

  // GET `target`; returns (status, body). Bounded by a 15 s socket timeout.
  std::pair<int, std::string> get(const std::string& target) const {
    Poco::Net::HTTPClientSession session("127.0.0.1", port());
    session.setTimeout(Poco::Timespan(15, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string body;
    Poco::StreamCopier::copyToString(in, body);
    // An HTTP error such as 404 comes back as a status; a failed connection or a timeout throws
    // instead.
    return {static_cast<int>(response.getStatus()), body};
  }

private:
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

} // namespace plugin_test
