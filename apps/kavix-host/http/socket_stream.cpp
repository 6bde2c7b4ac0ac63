// Plain and TLS reads and writes on a non-blocking socket.
#include "http/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kavix_host {

namespace {

// EAGAIN reads the same for recv and send, so the caller passes the direction to wait for:
// `readRaw` gives wantRead, the plain `write` wantWrite. A recv of 512 becomes data with 512
// bytes.
SocketStream::Result fromErrno(ssize_t n, SocketStream::Result::Kind wouldBlock) {
  using Kind = SocketStream::Result::Kind;
  if (n > 0) return {Kind::data, static_cast<std::size_t>(n)};
  if (n == 0) return {Kind::end};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {wouldBlock};
  return {Kind::failed};
}

} // namespace

SocketStream::SocketStream(int fd, std::shared_ptr<asio::ssl::context> tls) : fd_(fd), context_(std::move(tls)) {
  // Without a context `ssl_` stays null, and reads and writes go straight to the socket.
  if (!context_) return;
  ssl_ = SSL_new(context_->native_handle());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    broken_ = true; // out of memory: the first read fails
    failure_ = "cannot make a TLS session";
    return;
  }
  // Only picks the server role; no bytes move until the first SSL_read, which then carries the
  // handshake along.
  SSL_set_accept_state(ssl_);
}

SocketStream::~SocketStream() {
  if (ssl_ != nullptr) SSL_free(ssl_); // the descriptor is not closed by it
}

SocketStream::Result SocketStream::read(char* buffer, std::size_t size) {
  if (!context_) return readRaw(buffer, size);
  if (broken_ || ssl_ == nullptr) return {Result::Kind::failed};
  // SSL_read takes an int length, so a 3 GiB request is cut to 1 GiB; `bytes` tells the caller
  // what really came.
  const int cap = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  // SSL_get_error looks at the thread's error queue, where an entry left by another connection
  // would be taken for this one's failure.
  ERR_clear_error();
  return tlsResult(SSL_read(ssl_, buffer, cap));
}

SocketStream::Result SocketStream::write(const char* data, std::size_t size) {
  if (!context_) {
    ssize_t n = 0;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE
      // that would end the process.
      n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return fromErrno(n, Result::Kind::wantWrite);
  }
  if (broken_ || ssl_ == nullptr) return {Result::Kind::failed};
  // SSL_write has undefined behavior for zero bytes.
  if (size == 0) return {Result::Kind::data, 0};
  const int cap = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
  ERR_clear_error();
  return tlsResult(SSL_write(ssl_, data, cap));
}

SocketStream::Result SocketStream::readRaw(char* buffer, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return fromErrno(n, Result::Kind::wantRead);
}

void SocketStream::closeNotify() {
  // SSL_shutdown must not be called during a handshake or after a fatal error.
  if (ssl_ == nullptr || broken_ || notified_ || !SSL_is_init_finished(ssl_)) return;
  notified_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_); // what the socket does not take now is not waited for
  ERR_clear_error();
}

// Must directly follow the SSL call on the same thread, before anything touches errno or the error
// queue.
SocketStream::Result SocketStream::tlsResult(int returned) {
  if (returned > 0) return {Result::Kind::data, static_cast<std::size_t>(returned)};
  const int error = SSL_get_error(ssl_, returned);
  switch (error) {
  case SSL_ERROR_WANT_READ:
    return {Result::Kind::wantRead};
  // A read can land here during the handshake, so callers wait for the direction returned, not the
  // one they asked for.
  case SSL_ERROR_WANT_WRITE:
    return {Result::Kind::wantWrite};
  case SSL_ERROR_ZERO_RETURN:
    return {Result::Kind::end}; // the peer's close_notify
  case SSL_ERROR_SYSCALL: {
    const int saved = errno;
    broken_ = true;
    ERR_clear_error();
    if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) {
      broken_ = false;
      return {Result::Kind::wantRead};
    }
    // an end without close_notify is how most clients close: an end
    if (returned == 0 || saved == 0) return {Result::Kind::end};
    return {Result::Kind::failed};
  }
  default: {
    broken_ = true;
    // Read before the queue is cleared below, which would lose the reason.
    const unsigned long code = ERR_peek_last_error();
    const int reasonCode = ERR_GET_REASON(code);
    plainHttp_ = reasonCode == SSL_R_HTTP_REQUEST || reasonCode == SSL_R_HTTPS_PROXY_REQUEST;
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    failure_ = reason ? reason : "TLS error";
    ERR_clear_error();
    return {Result::Kind::failed};
  }
  }
}

} // namespace kavix_host
