#pragma once
// A blocking loopback client that speaks raw frames, for testing the server side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "rpc/frame.h"

namespace sms_test {

struct raw_frame {
  sms_rpc::frame_header header;
  std::string body;
};

class raw_client {
public:
  // Throws std::runtime_error when the connection is refused.
  explicit raw_client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect refused");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~raw_client() {
    if (fd_ >= 0) ::close(fd_);
  }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  static bool can_connect(std::uint16_t port) {
    try {
      raw_client c(port);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or nothing when the peer closed or the limit passed.
  std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
      ssize_t got = ::recv(fd_, buf, want, 0);
      if (got <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  std::optional<raw_frame> read_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto head = read_exact(sms_rpc::frame_header_size, limit);
    if (!head) return std::nullopt;
    raw_frame f;
    f.header = sms_rpc::decode_header(reinterpret_cast<const std::uint8_t*>(head->data()));
    auto body = read_exact(f.header.body_length, limit);
    if (!body) return std::nullopt;
    f.body = std::move(*body);
    return f;
  }

  // True when the peer closes the connection within the limit (data before it is discarded).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) read_exact(1 << 20, std::chrono::milliseconds(50));
    return eof_;
  }

private:
  int fd_ = -1;
  bool eof_ = false;
};

} // namespace sms_test
