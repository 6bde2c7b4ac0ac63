#pragma once
// HTTP/1.x requests from bytes, with no socket and no clock: bytes in, one
// request out. The grammar is Boost.Beast's sans-I/O parser; this adds the
// host's limits, keeps a body out of memory past its limit and names each
// way a request can be refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavix_host {

struct ParsedRequest {
  std::string method;
  std::string target;                                      // as received: path, then '?' and the query
  int version = 11;                                        // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields; // in the order received
  std::string body;
  bool keepAlive = true;
  bool hasBody = false; // a Content-Length or a chunked body
  bool chunked = false;
  bool expectContinue = false;

  // The first field of that name (letter case ignored), or nullptr.
  const std::string* field(std::string_view name) const;
};

// Why a request was refused before it was complete.
enum class ParseFailure {
  none,
  malformed,           // request line or fields
  badVersion,          // not HTTP/1.0 or 1.1
  headerTooLarge,      // head over its limit
  badContentLength,    // not a number, out of range, or conflicting
  badTransferEncoding, // a coding other than chunked last, or chunked twice
  badChunk,            // a chunk-size line or chunk framing that is wrong
  bodyTooLarge,        // over the body limit (declared or received)
  incomplete,          // the peer ended the stream inside the request
};

class RequestParser {
public:
  struct Limits {
    std::size_t header = std::size_t{16} * 1024;
    std::size_t body = std::size_t{1024} * 1024;
  };

  explicit RequestParser(Limits limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses what it can of `data` and returns how many bytes it used; the
  // rest must be offered again, with more after it. Stops at the end of a
  // request: bytes after it belong to the next one.
  std::size_t feed(const char* data, std::size_t size);
  // The peer will send nothing more.
  void finish();

  bool started() const;    // a byte of this request was used
  bool headerDone() const; // request line and fields complete
  bool complete() const;   // the whole request, body included
  ParseFailure failure() const;
  // The declared length once the head is done (none for chunked or no body).
  std::optional<std::uint64_t> contentLength() const;

  // What was parsed so far; the fields and request line stay readable after
  // a failure in the body.
  ParsedRequest& request();
  // Starts over for the next request on the connection.
  void reset();

private:
  class Impl;
  const Limits limits_;
  ParsedRequest request_;
  ParseFailure failure_ = ParseFailure::none;
  std::unique_ptr<Impl> impl_; // Beast's parser cannot restart: one per request
};

} // namespace kavix_host
