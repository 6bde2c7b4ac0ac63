// The benchmark's answering peer, in its own process: every call frame is
// answered at once with [0, <its first argument>], the same request id and
// function id. Built so that it is not what the benchmark measures: one
// epoll set per thread, connections spread over the threads, each read takes
// whatever the socket holds (read-ahead), and all answers to one read leave
// in one write.
//
//   bench_peer [PORT] [THREADS]     prints "bench-peer listening on 127.0.0.1:PORT"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame.h"
#include "rpc/frame_reader.h"

using namespace sms_rpc;

namespace {

struct connection {
  int fd = -1;
  frame_reader reader{header_rules::server()};
  std::vector<char> out; // answers not yet taken by the socket
  bool waiting_for_room = false;
};

// [0, x] from a request [x]: the argument's bytes are copied as they came.
void append_answer(std::vector<char>& out, const frame_view& f) {
  static const char empty_answer[] = {char(0x92), 0, char(0xa0)};
  const bool one_arg = !f.body.empty() && static_cast<unsigned char>(f.body[0]) == 0x91;
  const std::size_t body_size = one_arg ? f.body.size() + 1 : sizeof empty_answer;
  frame_header h;
  h.kind = 0;
  h.body_length = static_cast<std::uint32_t>(body_size);
  h.request_id = f.header.request_id;
  h.function_id = f.header.function_id;
  const std::size_t at = out.size();
  out.resize(at + frame_header_size + body_size);
  char* p = out.data() + at;
  encode_header(h, reinterpret_cast<std::uint8_t*>(p));
  p += frame_header_size;
  if (one_arg) {
    p[0] = char(0x92);
    p[1] = 0;
    std::memcpy(p + 2, f.body.data() + 1, f.body.size() - 1);
  } else {
    std::memcpy(p, empty_answer, sizeof empty_answer);
  }
}

class worker {
public:
  worker() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  void add(int fd) {
    auto* c = new connection;
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
    }
  }
  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<connection*>(events[i].data.ptr);
        if (!serve(*c, events[i].events)) drop(c);
      }
    }
  }

private:
  bool serve(connection& c, std::uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) return false;
    if (events & EPOLLIN) {
      auto [p, room] = c.reader.prepare();
      const ssize_t got = ::recv(c.fd, p, room, 0);
      if (got == 0) return false;
      if (got < 0) return errno == EAGAIN || errno == EINTR;
      c.reader.commit(static_cast<std::size_t>(got));
      frame_view f;
      for (;;) {
        const auto r = c.reader.next(f);
        if (r == frame_reader::result::refused) return false;
        if (r == frame_reader::result::need_more) break;
        if (f.header.kind == 0 && f.header.request_id != 0) append_answer(c.out, f);
      }
    }
    return flush(c);
  }

  bool flush(connection& c) {
    std::size_t done = 0;
    while (done < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return false;
    }
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(done));
    const bool want_room = !c.out.empty();
    if (want_room != c.waiting_for_room) {
      epoll_event ev{};
      ev.events = EPOLLIN | (want_room ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      c.waiting_for_room = want_room;
    }
    return true;
  }

  void drop(connection* c) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
  }

  int epoll_;
};

} // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::stoi(argv[1]) : 0;
  const int threads = std::max(1, argc > 2 ? std::stoi(argv[2]) : 4);
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0) {
    std::perror("bench-peer: listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::unique_ptr<worker>> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<worker>());
  for (auto& w : workers) std::thread([&w] { w->run(); }).detach();
  std::printf("bench-peer listening on 127.0.0.1:%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  // Ends with SIGTERM from the benchmark; connections go round the workers.
  for (std::size_t next = 0;; ++next) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    workers[next % workers.size()]->add(fd);
  }
}
