#pragma once
// A blocking loopback client that speaks raw frames, for testing the server
// side. Frames are read through the same frame_reader as everywhere else;
// read_exact takes bytes as they come, whatever the headers say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "rpc/frame.h"
#include "rpc/frame_reader.h"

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reader_.buffered() < n) {
      if (!read_some(deadline)) return std::nullopt;
    }
    return std::string(reader_.take(n));
  }

  // The next whole frame, or nothing when the peer closed, the limit passed
  // or the header is one the client side refuses.
  std::optional<raw_frame> read_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      sms_rpc::frame_view f;
      const auto r = reader_.next(f);
      if (r == sms_rpc::frame_reader::result::refused) return std::nullopt;
      if (r == sms_rpc::frame_reader::result::frame) return raw_frame{f.header, std::string(f.body)};
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // True when the peer closes the connection within the limit (data before it is discarded).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      reader_.take(reader_.buffered());
      read_some(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    return eof_;
  }

private:
  // Appends what arrives before the deadline; false on a timeout or end of stream.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    auto [p, room] = reader_.prepare();
    const ssize_t got = ::recv(fd_, p, room, 0);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    reader_.commit(static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  sms_rpc::frame_reader reader_;
};

} // namespace sms_test
