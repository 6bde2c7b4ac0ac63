#pragma once
// Raw HTTP exchanges for tests of the host's HTTP front: bytes exactly as
// given, sent while the replies are read (a server may answer early or
// close mid-send), replies with their whole head.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

inline int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed: " + std::to_string(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed: " + std::to_string(errno));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct RawReply {
  int status = 0;
  std::string head; // status line and fields, without the blank line
  std::string body;
  // The value of the first field `name` (exact letter case), or "".
  std::string field(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  bool has(const std::string& name) const { return head.find("\r\n" + name + ": ") != std::string::npos; }
};

// Moves the complete replies at the front of `in` into `out`. Bodies are
// framed by Content-Length or chunked (neither: empty); an interim 1xx reply
// is kept too, and bytes that are no reply become one of status -1.
inline void takeReplies(std::string& in, std::vector<RawReply>& out) {
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    RawReply reply;
    reply.head = in.substr(0, end);
    if (reply.head.rfind("HTTP/1.", 0) != 0 || reply.head.size() < 12) {
      // not HTTP: kept as a reply of status -1 so that a test can say so
      reply.status = -1;
      reply.body = in;
      in.clear();
      out.push_back(std::move(reply));
      return;
    }
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::size_t next = end + 4;
    if (reply.field("Transfer-Encoding") == "chunked") {
      for (;;) {
        const auto line = in.find("\r\n", next);
        if (line == std::string::npos) return;
        const std::size_t size = std::stoul(in.substr(next, line - next), nullptr, 16);
        if (in.size() < line + 2 + size + 2) return;
        reply.body += in.substr(line + 2, size);
        next = line + 2 + size + 2;
        if (size == 0) break;
      }
    } else {
      const std::string length = reply.field("Content-Length");
      const std::size_t n = length.empty() ? 0 : std::stoul(length);
      if (in.size() < next + n) return;
      reply.body = in.substr(next, n);
      next += n;
    }
    in.erase(0, next);
    out.push_back(std::move(reply));
  }
}

struct Exchange {
  std::vector<RawReply> replies;
  bool closedByServer = false; // within a moment of the last reply, before the client closed
};

// Sends `bytes` on a new connection while reading; half-closes right after
// sending when `halfClose`. Returns once `count` replies came (or the server
// closed, or `limit` passed), after watching a moment for the server closing.
inline Exchange exchange(std::uint16_t port, const std::string& bytes, bool halfClose, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  using Clock = std::chrono::steady_clock;
  const int fd = connectLoopback(port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Exchange result;
  std::string in;
  std::size_t sent = 0;
  bool sending = true, eof = false;
  if (bytes.empty()) {
    sending = false;
    if (halfClose) ::shutdown(fd, SHUT_WR);
  }
  auto pump = [&](Clock::time_point until, bool untilEof) {
    while (!eof && Clock::now() < until && (untilEof || result.replies.size() < count)) {
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 20);
      if (sending && (p.revents & POLLOUT)) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 16), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) sending = false; // the server gave up on the rest
        if (sent == bytes.size()) {
          sending = false;
          if (halfClose) ::shutdown(fd, SHUT_WR);
        }
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          in.append(buffer, static_cast<std::size_t>(n));
          takeReplies(in, result.replies);
        } else if (n == 0 || errno != EAGAIN) {
          eof = true;
        }
      }
    }
  };
  pump(Clock::now() + limit, false);
  // a server that closes does so at once; one that keeps the connection
  // waits for the next request
  pump(Clock::now() + std::chrono::milliseconds(300), true);
  result.closedByServer = eof;
  ::close(fd);
  return result;
}

// Every byte the server sends in answer to `bytes`, until it closes or sends
// nothing for `quiet`.
inline std::string rawExchange(std::uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) {
  const int fd = connectLoopback(port);
  std::string in;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

} // namespace e2e
