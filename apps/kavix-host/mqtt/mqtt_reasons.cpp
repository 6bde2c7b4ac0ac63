// Names for broker reason codes and a diagnosis of a failed TLS verification.
#include "mqtt/mqtt_reasons.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <MQTTReasonCodes.h>
}
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavix_host {

// Puts a broker's reason code into lower-case words and, separately, makes one TLS connection to
// find out why verification fails. reasonName() writes a code outside 1 to 255, or one paho has no
// name for, as the hex of its low byte, so 0 gives "reason 0x00". diagnoseTls() fixes one
// deadline, has connectTcp() open a non-blocking socket and drives the handshake over it, waiting
// in waitFor() when OpenSSL needs the socket. The certificate's verdict is preferred to the
// handshake's own error, and an empty result means neither found a problem.
std::string reasonName(int code) {
  const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code));
  if (!name || code <= 0 || code > 0xff) {
    char text[24];
    std::snprintf(text, sizeof text, "reason 0x%02x", static_cast<unsigned>(code) & 0xffu);
    return text;
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope exit; -1 means it holds none. A copy would close the
// same descriptor twice, so ownership is handed over by resetting the source to -1.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Clamped at zero because poll() takes a negative timeout as "wait forever"; a passed deadline
// thus becomes a plain check without waiting.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, remainingMs(deadline));
    // Also true for an error or hang-up on the socket, so the caller has to ask the socket or
    // OpenSSL what happened.
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal restarts the wait with the time still left, not with the full limit.
    if (errno != EINTR) return false;
  }
}

// A TCP connection within the deadline; an error text otherwise.
std::string connectTcp(const TlsEndpoint& endpoint, Clock::time_point deadline, Fd& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    return "cannot resolve " + endpoint.host;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string problem = "connection refused";
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd fd;
    fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      problem = std::strerror(errno);
      continue;
    }
    // The deadline is shared by all addresses, so once it has passed there is no time for the next
    // one and the loop ends here.
    if (!waitFor(fd.fd, POLLOUT, deadline)) return "connection timed out";
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    // A non-blocking connect() reports its outcome through SO_ERROR once the socket is writable; a
    // refused address leads on to the next in the list.
    if (error != 0) {
      problem = std::strerror(error);
      continue;
    }
    // The socket passes to the caller; without the reset to -1, the local guard would close it on
    // return.
    out.fd = fd.fd;
    fd.fd = -1;
    return "";
  }
  return problem;
}

std::string lastSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // "error:0A000086:SSL routines::certificate verify failed": the words after the last ':'
  const char* tail = std::strrchr(text, ':');
  // When nothing follows the last colon, the whole text is returned instead of an empty reason,
  // which would read as success.
  return tail && tail[1] ? std::string(tail + 1) : std::string(text);
}

} // namespace

std::string diagnoseTls(const TlsEndpoint& endpoint, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Fd fd;
  if (std::string problem = connectTcp(endpoint, deadline, fd); !problem.empty()) return problem;

  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &::SSL_CTX_free);
  if (!context) return "no TLS context";
  if (endpoint.caFile.empty()) {
    SSL_CTX_set_default_verify_paths(context.get());
  } else if (SSL_CTX_load_verify_locations(context.get(), endpoint.caFile.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return "cannot read " + endpoint.caFile;
  }
  if (!endpoint.certFile.empty()) {
    SSL_CTX_use_certificate_chain_file(context.get(), endpoint.certFile.c_str());
    if (!endpoint.keyFile.empty())
      SSL_CTX_use_PrivateKey_file(context.get(), endpoint.keyFile.c_str(), SSL_FILETYPE_PEM);
    // Leftover load errors are dropped, since lastSslError() takes the oldest entry in the queue
    // and would report them as the handshake's failure.
    ERR_clear_error();
  }
  // Verification is judged from the result below, so the handshake goes on
  // far enough to tell an unknown CA from a refused client certificate.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(SSL_new(context.get()), &::SSL_free);
  if (!ssl) return "no TLS session";
  in6_addr numeric{};
  const bool byAddress = ::inet_pton(AF_INET, endpoint.host.c_str(), &numeric) == 1 ||
                         ::inet_pton(AF_INET6, endpoint.host.c_str(), &numeric) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (byAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
  }
  // The Fd stays the owner of the socket; it is declared before the session, so the session is
  // freed first.
  SSL_set_fd(ssl.get(), fd.fd);
  std::string handshakeProblem;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int error = SSL_get_error(ssl.get(), r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        handshakeProblem = "TLS handshake timed out";
        break;
      }
      continue;
    }
    handshakeProblem = error == SSL_ERROR_SYSCALL ? "connection closed during the TLS handshake" : lastSslError();
    break;
  }
  const long verified = SSL_get_verify_result(ssl.get());
  // OpenSSL reports X509_V_OK when the peer sent no certificate, so the verdict counts only if one
  // was seen.
  const bool sawCertificate = SSL_get0_peer_certificate(ssl.get()) != nullptr;
  ERR_clear_error();
  if (sawCertificate && verified != X509_V_OK) {
    switch (verified) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "host name mismatch";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown CA";
    default:
      return X509_verify_cert_error_string(verified);
    }
  }
  return handshakeProblem;
}

} // namespace kavix_host
