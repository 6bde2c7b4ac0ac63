// A webhook delivery attempt with Boost.Beast over Boost.Asio and OpenSSL.
#include "events/webhook_sender.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "events/webhook_signing.h"

namespace kavix_host::events {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Carries out one signed POST as a chain of asynchronous steps. The sender builds and signs the
// request, then hands it to an attempt over plain TCP or TLS, which resolves, connects, shakes
// hands if needed, writes, and reads the answer's head. Each step's handler starts the next or
// goes to fail(), and both endings meet in finish(), which reports the result. A deadline timer
// runs beside the chain and ends it by closing the socket. The attempt's state has no lock, so its
// handlers and cancel() must stay on the one I/O thread.
bool isAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::optional<std::chrono::milliseconds> retryAfterOf(const http::response_header<>& head) {
  const auto field = head[http::field::retry_after];
  // Six digits at most keep the milliseconds within even a 32-bit long: "999999" gives 999999000.
  // "120" gives 120000 ms, while a seven-digit value counts as no request at all.
  if (field.empty() || field.size() > 6) return std::nullopt;
  long seconds = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt; // an HTTP date is not followed
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::milliseconds(seconds * 1000);
}

// Gives the TLS and plain attempts one type, so that the sender can hold and cancel either through
// the same pointer.
class AttemptBase {
public:
  virtual ~AttemptBase() = default;
  virtual void cancel() = 0;
};

// One attempt; it keeps itself alive through the handlers it has pending.
template <bool Tls> class Attempt : public AttemptBase, public std::enable_shared_from_this<Attempt<Tls>> {
public:
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  Attempt(net::io_context& io, net::ssl::context* tls, const WebhookSettings& settings,
          http::request<http::string_body> request, std::function<void(AttemptResult)> done)
      : settings_(settings), resolver_(io), stream_(makeStream(io, tls)), deadline_(io), request_(std::move(request)),
        done_(std::move(done)) {}

  // Must be called on an object already owned by a shared_ptr, or shared_from_this() throws. The
  // timer and the resolver each hold a reference from here on.
  void start() {
    auto self = this->shared_from_this();
    deadline_.expires_after(settings_.timeout);
    deadline_.async_wait([self](const boost::system::error_code& ec) {
      if (ec) return; // cancelled: the attempt ended first
      // Set before the cancel, because the pending step then ends with a mere aborted-operation
      // error and fail() needs the flag to report a timeout instead.
      self->timedOut_ = true;
      self->cancel();
    });
    resolver_.async_resolve(settings_.endpoint.host, std::to_string(settings_.endpoint.port),
                            tcp::resolver::numeric_service,
                            [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                              self->onResolved(ec, results);
                            });
  }

  // Does not call done_ itself: the step under way completes with an error, and its handler
  // reports through fail(). Closing the lowest layer drops the TCP connection without a TLS
  // shutdown exchange.
  void cancel() override {
    resolver_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

private:
  // The branch is chosen at compile time because a plain tcp_stream cannot be built from a TLS
  // context.
  static Stream makeStream(net::io_context& io, net::ssl::context* tls) {
    if constexpr (Tls) {
      return Stream(io, *tls);
    } else {
      (void)tls;
      return Stream(io);
    }
  }

  void onResolved(const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
    if (ec) return fail(ec, "cannot resolve the host");
    auto self = this->shared_from_this();
    // Tries the resolved addresses in turn until one accepts; the deadline covers the whole
    // series, not each address.
    beast::get_lowest_layer(stream_).async_connect(
        results, [self](const boost::system::error_code& e, const tcp::endpoint&) { self->onConnected(e); });
  }

  void onConnected(const boost::system::error_code& ec) {
    if (ec) return fail(ec, "cannot connect");
    auto self = this->shared_from_this();
    if constexpr (Tls) {
      const std::string& host = settings_.endpoint.host;
      // The server name extension carries host names only, so a literal IP address is left out of
      // it. The certificate is still checked against the address below.
      if (!isAddress(host) && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()))
        return fail(boost::system::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()),
                    "TLS");
      // Must be set before the handshake: a valid chain alone does not show that the certificate
      // belongs to this host.
      stream_.set_verify_callback(net::ssl::host_name_verification(host));
      stream_.async_handshake(net::ssl::stream_base::client,
                              [self](const boost::system::error_code& e) { self->onReady(e); });
    } else {
      // Without TLS the connected stream is ready at once; ec is known to be success here, so the
      // handshake error in onReady() arises only with TLS.
      onReady(ec);
    }
  }

  void onReady(const boost::system::error_code& ec) {
    if (ec) return fail(ec, "TLS handshake");
    auto self = this->shared_from_this();
    // The write refers to the request until it completes, which is why the request is a member and
    // not a local; the same holds for the buffer and parser in the read.
    http::async_write(stream_, request_,
                      [self](const boost::system::error_code& e, std::size_t) { self->onWritten(e); });
  }

  void onWritten(const boost::system::error_code& ec) {
    if (ec) return fail(ec, "sending");
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, parser_,
                            [self](const boost::system::error_code& e, std::size_t) { self->onHead(e); });
  }

  // Decides on the status line and headers alone; the answer's body is not read, and finish()
  // closes the connection on it. Redirects are not followed: a 302 falls into the last branch and
  // is rejected, while a 429 is retried.
  void onHead(const boost::system::error_code& ec) {
    if (ec) return fail(ec, "reading the answer");
    const auto& head = parser_.get();
    AttemptResult result;
    result.status = static_cast<int>(head.result_int());
    if (result.status >= 200 && result.status < 300) {
      result.outcome = AttemptResult::Outcome::delivered;
    } else if (result.status >= 500 || result.status == 408 || result.status == 425 || result.status == 429) {
      result.outcome = AttemptResult::Outcome::retry;
      result.error = "answered " + std::to_string(result.status);
      if (result.status == 429 || result.status == 503) result.retryAfter = retryAfterOf(head);
    } else {
      result.outcome = AttemptResult::Outcome::rejected;
      result.error = "answered " + std::to_string(result.status);
    }
    finish(std::move(result));
  }

  void fail(const boost::system::error_code& ec, const char* step) {
    AttemptResult result;
    result.outcome = AttemptResult::Outcome::retry;
    // Tested first, since after a timeout ec only tells of the closed socket.
    if (timedOut_) {
      result.error = "no answer within " + std::to_string(settings_.timeout.count()) + " ms";
    } else if (ec == net::error::connection_refused) {
      result.error = "connection refused";
    } else {
      result.error = std::string(step) + ": " + ec.message();
    }
    finish(std::move(result));
  }

  void finish(AttemptResult result) {
    // Without this the timer's handler would keep the attempt alive until the full timeout had
    // passed.
    deadline_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    // A second arrival, such as a late handler after the result was given, ends here. The callback
    // is moved out and cleared before it runs, so it cannot run twice, and what it captured is
    // released once it returns.
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(result));
  }

  // A reference, not a copy: the settings must outlive the attempt, including handlers still
  // pending.
  const WebhookSettings& settings_;
  tcp::resolver resolver_;
  Stream stream_;
  net::steady_timer deadline_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_{std::size_t{16} * 1024};
  http::response_parser<http::empty_body> parser_;
  std::function<void(AttemptResult)> done_;
  bool timedOut_ = false;
};

} // namespace

struct WebhookSender::Impl {
  Impl(net::io_context& ioIn, const WebhookSettings& settingsIn) : io(ioIn), settings(settingsIn) {
    // A hook with plain HTTP keeps tls null, and send() chooses the kind of attempt by that.
    if (!settings.endpoint.tls) return;
    tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    // A client context does not insist on a valid certificate by default; this makes the handshake
    // fail without one.
    tls->set_verify_mode(net::ssl::verify_peer);
    try {
      if (settings.caFile.empty()) {
        tls->set_default_verify_paths();
      } else {
        tls->load_verify_file(settings.caFile);
      }
    } catch (const boost::system::system_error&) {
      throw std::invalid_argument("webhook " + settings.name + ": cannot read the CA file " + settings.caFile);
    }
  }

  net::io_context& io;
  const WebhookSettings& settings;
  std::unique_ptr<net::ssl::context> tls;
  // Weak, as the pending handlers own the attempt: once it has ended, cancel() finds nothing to
  // lock.
  std::weak_ptr<AttemptBase> current;
  // The Host header's value, with an IPv6 address back in brackets and the scheme's default port
  // left out: "::1" on 8443 gives "[::1]:8443", and on 443 with TLS just "[::1]". It reads
  // settings, so it must stay declared after it.
  std::string hostField =
      (settings.endpoint.host.find(':') != std::string::npos ? "[" + settings.endpoint.host + "]"
                                                             : settings.endpoint.host) +
      (settings.endpoint.port == (settings.endpoint.tls ? 443 : 80) ? std::string()
                                                                    : ":" + std::to_string(settings.endpoint.port));
};

WebhookSender::WebhookSender(net::io_context& io, const WebhookSettings& settings)
    : impl_(std::make_unique<Impl>(io, settings)) {}

WebhookSender::~WebhookSender() = default;

// Takes the timestamp afresh on each call, so a repeated delivery carries a new signature. The
// very same timestamp text goes into the header and the signed message; the two must match for a
// receiver's check to succeed.
void WebhookSender::send(const std::shared_ptr<const std::string>& body, const std::string& eventId,
                         const std::string& kind, std::function<void(AttemptResult)> done) {
  const auto timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  http::request<http::string_body> request{http::verb::post, impl_->settings.endpoint.target, 11};
  request.set(http::field::host, impl_->hostField);
  request.set(http::field::user_agent, "kavix-host webhook");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.set(timestampHeader, timestamp);
  request.set(signatureHeader, webhookSignature(impl_->settings.secret, timestamp, *body));
  request.set(eventIdHeader, eventId);
  if (!kind.empty()) request.set("X-Kavix-Event", kind);
  request.body() = *body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();
  if (impl_->tls) {
    auto attempt = std::make_shared<Attempt<true>>(impl_->io, impl_->tls.get(), impl_->settings, std::move(request),
                                                   std::move(done));
    impl_->current = attempt;
    attempt->start();
  } else {
    auto attempt =
        std::make_shared<Attempt<false>>(impl_->io, nullptr, impl_->settings, std::move(request), std::move(done));
    impl_->current = attempt;
    attempt->start();
  }
}

void WebhookSender::cancel() {
  if (auto attempt = impl_->current.lock()) attempt->cancel();
}

} // namespace kavix_host::events
