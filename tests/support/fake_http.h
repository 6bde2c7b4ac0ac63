/*
 * Gives a route handler a request and a response that live only in memory. Text the handler
 * streams after send() collects in a string buffer, while the other ways of answering do nothing.
 * callRoute builds the pair, dispatches by path and returns the dispatch result with the collected
 * text; a status or header set on the response is not handed back.
 */
#pragma once
// HTTP request and response stand-ins for calling a route handler of a
// kvx::WebApiBasic registry directly, without a server.
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include "KavixCommon.h"

namespace sms_test {

class FakeResponse : public Poco::Net::HTTPServerResponse {
public:
  void sendContinue() override {}
  // Each call returns the same buffer, so text from repeated sends is appended in order.
  std::ostream& send() override {
    ++sendCalls;
    return body;
  }
  void sendFile(const std::string&, const std::string&) override {}
  void sendBuffer(const void*, std::size_t) override {}
  void redirect(const std::string&, HTTPStatus) override {}
  void requireAuthentication(const std::string&) override {}
  // Only send() makes this true; redirect() or sendBuffer() leaves it false.
  bool sent() const override { return sendCalls > 0; }

  std::ostringstream body;
  int sendCalls = 0;
};

class FakeRequest : public Poco::Net::HTTPServerRequest {
public:
  // The request keeps a reference, so the response must outlive it. The AutoPtr takes over the
  // first reference of the counted params object and releases it.
  explicit FakeRequest(FakeResponse& r) : response_(r), params_(new Poco::Net::HTTPServerParams) {}
  std::istream& stream() override { return in_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return address_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return address_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

private:
  FakeResponse& response_;
  Poco::AutoPtr<Poco::Net::HTTPServerParams> params_;
  std::istringstream in_;
  Poco::Net::SocketAddress address_;
};

// Runs the handler registered for `path` as the host's registry would;
// returns the body it wrote (and whether a handler ran).
inline std::pair<bool, std::string> callRoute(kvx::WebApiBasic& api, const std::string& path,
                                              const Poco::JSON::Object& params) {
  FakeResponse response;
  FakeRequest request(response);
  std::unordered_map<std::string, std::string> headers;
  Poco::JSON::Object extra;
  bool ran = api.dispatch(path, request, response, headers, extra, params);
  return {ran, response.body.str()};
}

} // namespace sms_test
