#pragma once
// A connection's byte stream: the socket itself, or TLS over it. Reads and
// writes never block; they say what they wait for. Used by whichever thread
// owns the connection, one at a time.
#include <cstddef>
#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

struct ssl_st;

namespace kavix_host {

class SocketStream {
public:
  struct Result {
    enum class Kind { data, wantRead, wantWrite, end, failed };
    Kind kind;
    std::size_t bytes = 0; // with data
  };

  // `tls` null: plain. The descriptor is the caller's (non-blocking) and
  // outlives the stream's use of it.
  SocketStream(int fd, std::shared_ptr<asio::ssl::context> tls);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  // TLS: the first read runs the handshake.
  Result read(char* buffer, std::size_t size);
  Result write(const char* data, std::size_t size);
  // Reads past the TLS layer, for input that is only dropped (after the
  // last reply).
  Result readRaw(char* buffer, std::size_t size);
  // TLS: tells the peer that no more is sent (best effort; once).
  void closeNotify();
  // After a failed read or write: why, for the log ("" for a plain socket
  // or a connection reset), and whether the peer spoke plain HTTP.
  const std::string& failure() const { return failure_; }
  bool plainHttpSeen() const { return plainHttp_; }

private:
  Result tlsResult(int returned);

  int fd_;
  std::shared_ptr<asio::ssl::context> context_; // the context in force when accepted
  ssl_st* ssl_ = nullptr;
  bool broken_ = false; // a fatal TLS error: nothing more is sent through it
  bool notified_ = false;
  bool plainHttp_ = false;
  std::string failure_;
};

} // namespace kavix_host
