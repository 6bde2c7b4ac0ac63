#pragma once
// Poco's server request and response over a request parsed by the host and a
// buffered reply, so that route handlers written for Poco's server run
// unchanged on the event loop's worker threads. The whole body is there
// before the handler runs, and what the handler sends is kept until it
// returns: the host then writes status, headers and body in one piece, with a
// Content-Length.
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include "http/http_parser.h"

namespace kavix_host {

// Appends what is written to a string.
class StringOutBuf : public std::streambuf {
public:
  explicit StringOutBuf(std::string& out) : out_(out) {}

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
  std::string& out_;
};

// Reads from a string it does not own.
class StringInBuf : public std::streambuf {
public:
  explicit StringInBuf(const std::string& in);
};

class BufferedResponse : public Poco::Net::HTTPServerResponse {
public:
  BufferedResponse();

  // 100 Continue is the host's business (sent before the body is read).
  void sendContinue() override {}
  std::ostream& send() override;
  void sendFile(const std::string& path, const std::string& mediaType) override;
  void sendBuffer(const void* buffer, std::size_t length) override;
  void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
  void requireAuthentication(const std::string& realm) override;
  bool sent() const override { return sent_; }

  std::string& body() { return body_; }

private:
  std::string body_;
  StringOutBuf buf_{body_};
  std::ostream out_{&buf_};
  bool sent_ = false;
};

class BufferedRequest : public Poco::Net::HTTPServerRequest {
public:
  // Keeps references: `parsed`, the addresses, `params` and `response`
  // outlive the request.
  BufferedRequest(const ParsedRequest& parsed, const Poco::Net::SocketAddress& client,
                  const Poco::Net::SocketAddress& server, const Poco::Net::HTTPServerParams& params,
                  BufferedResponse& response);

  std::istream& stream() override { return in_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

private:
  const Poco::Net::SocketAddress& client_;
  const Poco::Net::SocketAddress& server_;
  const Poco::Net::HTTPServerParams& params_;
  BufferedResponse& response_;
  StringInBuf buf_;
  std::istream in_{&buf_};
};

// Status line and fields of a reply, as the host writes them.
struct ReplyHead {
  using FieldList = std::vector<std::pair<std::string, std::string>>;
  int status = 200;
  std::string reason; // empty: the standard one
  FieldList fields;   // Content-Type, CORS, ... (no framing fields)
};

// Appends one whole response: status line, `head`'s fields, Date, Server,
// Content-Length, Connection when it closes (or keeps an HTTP/1.0
// connection), then the body unless `headOnly` (a HEAD request).
void appendResponse(std::string& out, int version, const ReplyHead& head, const std::string& body, bool keepAlive,
                    bool headOnly);

// The head a handler set on a BufferedResponse, without the framing fields
// the host writes itself.
ReplyHead headOf(const Poco::Net::HTTPResponse& response);

// "Tue, 15 Nov 1994 08:12:31 GMT" for now; formatted once a second per thread.
const std::string& httpDate();

} // namespace kavix_host
