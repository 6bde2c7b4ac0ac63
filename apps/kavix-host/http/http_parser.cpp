// Parses HTTP/1.x requests from bytes with Beast's parser, within the host's limits.
#include "http/http_parser.h"

#include <limits>

// Beast 1.74 asserts that a final chunk seen in an earlier, shorter piece of
// input comes back at least five bytes long, which a client sending in small
// pieces can break; the code after the assertion checks its bounds itself.
// Asserts off here, so that a debug build is not stopped by such a client.
#define BOOST_DISABLE_ASSERTS
// GCC 12 with the sanitizers takes boost::optional's storage for unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace kavix_host {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

ParseFailure failureOf(const error_code& ec) {
  if (ec == http::error::header_limit) return ParseFailure::headerTooLarge;
  if (ec == http::error::bad_content_length) return ParseFailure::badContentLength;
  if (ec == http::error::bad_transfer_encoding) return ParseFailure::badTransferEncoding;
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return ParseFailure::badChunk;
  if (ec == http::error::body_limit) return ParseFailure::bodyTooLarge;
  if (ec == http::error::partial_message) return ParseFailure::incomplete;
  return ParseFailure::malformed;
}

} // namespace

const std::string* ParsedRequest::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (sameLetters(f.first, name)) return &f.second;
  }
  return nullptr;
}

// Beast calls these as it recognises each part; a callback that sets `ec`
// ends the parse, and `failure` then says why in the host's terms.
class RequestParser::Impl final : public http::basic_parser<true> {
public:
  Impl(Limits limits, ParsedRequest& out, ParseFailure& failure) : limits_(limits), out_(out), failure_(failure) {
    header_limit(static_cast<std::uint32_t>(limits.header));
    // Enforced below, where the body is kept. (Not boost::none: Beast 1.74
    // compares a declared length with an empty limit as over it.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }
  std::optional<std::uint64_t> declared;

private:
  // Beast takes HTTP/1.0 and 1.1 only: other versions are bad_version.
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view nameText, string_view value, error_code&) override {
    if (name == http::field::transfer_encoding) sawTransferEncoding_ = true;
    if (name == http::field::expect && sameLetters(std::string_view(value.data(), value.size()), "100-continue")) {
      out_.expectContinue = true;
    }
    out_.fields.emplace_back(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    // A request whose last coding is not chunked has no length one can
    // trust: refused rather than read as having no body.
    if (sawTransferEncoding_ && !chunked()) {
      failure_ = ParseFailure::badTransferEncoding;
      ec = http::error::bad_transfer_encoding;
      return;
    }
    out_.keepAlive = keep_alive();
    out_.chunked = chunked();
    out_.hasBody = chunked() || content_length().has_value();
    // Refused here, before any of the body arrives (a client waiting for
    // 100 Continue sends none).
    if (const auto length = content_length()) {
      declared = *length;
      if (*length > limits_.body) {
        failure_ = ParseFailure::bodyTooLarge;
        ec = http::error::body_limit;
      }
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) out_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return keep(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size > limits_.body - out_.body.size()) {
      failure_ = ParseFailure::bodyTooLarge;
      ec = http::error::body_limit;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return keep(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t keep(string_view body, error_code& ec) {
    if (body.size() > limits_.body - out_.body.size()) {
      failure_ = ParseFailure::bodyTooLarge;
      ec = http::error::body_limit;
      return 0;
    }
    out_.body.append(body.data(), body.size());
    return body.size();
  }

  const Limits limits_;
  ParsedRequest& out_;
  ParseFailure& failure_;
  bool sawTransferEncoding_ = false;
};

RequestParser::RequestParser(Limits limits) : limits_(limits) { reset(); }

RequestParser::~RequestParser() = default;

void RequestParser::reset() {
  request_ = ParsedRequest{};
  failure_ = ParseFailure::none;
  impl_ = std::make_unique<Impl>(limits_, request_, failure_);
}

std::size_t RequestParser::feed(const char* data, std::size_t size) {
  if (failure_ != ParseFailure::none || impl_->is_done()) return 0;
  std::size_t used = 0;
  // Blank lines before a request line are ignored (some clients send one
  // after a body).
  if (!impl_->got_some()) {
    while (used < size && (data[used] == '\r' || data[used] == '\n')) ++used;
    if (used == size) return used;
  }
  error_code ec;
  used += impl_->put(boost::asio::const_buffer(data + used, size - used), ec);
  if (ec && ec != http::error::need_more && failure_ == ParseFailure::none) failure_ = failureOf(ec);
  return used;
}

void RequestParser::finish() {
  if (failure_ != ParseFailure::none || !impl_->got_some() || impl_->is_done()) return;
  error_code ec;
  impl_->put_eof(ec);
  if (ec && failure_ == ParseFailure::none) failure_ = failureOf(ec);
  if (!ec && !impl_->is_done()) failure_ = ParseFailure::incomplete;
}

bool RequestParser::started() const { return impl_->got_some(); }
bool RequestParser::headerDone() const { return impl_->is_header_done(); }
bool RequestParser::complete() const { return failure_ == ParseFailure::none && impl_->is_done(); }
ParseFailure RequestParser::failure() const { return failure_; }
std::optional<std::uint64_t> RequestParser::contentLength() const { return impl_->declared; }
ParsedRequest& RequestParser::request() { return request_; }

} // namespace kavix_host
