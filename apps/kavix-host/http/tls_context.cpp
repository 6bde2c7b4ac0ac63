// Building the HTTP front's TLS context from its files, and swapping in a
// new one on reload.
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

#include "config/startup_error.h"

namespace kavix_host {

namespace {

// OpenSSL's reason for the last failure, and its queue emptied.
std::string opensslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

// HTTP/1.1 is the only protocol spoken: a client offering others learns it
// in the handshake instead of guessing.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static const unsigned char http11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, http11, sizeof http11 - 1, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

} // namespace

TlsContext::TlsContext(Files files) : files_(std::move(files)) {
  try {
    current_ = make(files_);
  } catch (const std::runtime_error& e) {
    throw StartupError(std::string("cannot serve HTTPS: ") + e.what());
  }
}

std::shared_ptr<asio::ssl::context> TlsContext::make(const Files& files) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // no renegotiation: a write never has to wait for a read, and a client
  // cannot make the loop redo handshakes
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // most clients close without a close_notify: an end, not an error (their
  // replies are framed by length, so no truncation goes unseen)
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // a write cut short by a full socket is finished from another buffer
  // holding the same bytes (the worker's rest, handed to the loop)
  SSL_CTX_set_mode(native,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  if (SSL_CTX_use_certificate_chain_file(native, files.cert.c_str()) != 1) {
    throw std::runtime_error("certificate file " + files.cert + ": " + opensslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(native, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("key file " + files.key + ": " + opensslReason());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("key file " + files.key + " does not match the certificate: " + opensslReason());
  }
  if (!files.ca.empty()) {
    if (SSL_CTX_load_verify_locations(native, files.ca.c_str(), nullptr) != 1) {
      throw std::runtime_error("CA file " + files.ca + ": " + opensslReason());
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ca.c_str());
    if (names == nullptr) throw std::runtime_error("CA file " + files.ca + ": no certificate in it");
    SSL_CTX_set_client_CA_list(native, names);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

std::shared_ptr<asio::ssl::context> TlsContext::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool TlsContext::reload(std::string& why) {
  std::shared_ptr<asio::ssl::context> fresh;
  try {
    fresh = make(files_);
  } catch (const std::runtime_error& e) {
    why = e.what();
    return false;
  }
  std::shared_ptr<asio::ssl::context> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(current_);
    current_ = std::move(fresh);
  }
  return true; // `old` ends here, outside the lock; open connections hold their own
}

} // namespace kavix_host
