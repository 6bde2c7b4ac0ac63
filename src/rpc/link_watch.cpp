// The one-shot readiness registration of a link (link_watch.h).
#include "rpc/link_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sms_rpc {
namespace {

// EPOLL_CTL_MOD replaces the whole registration, so the tag is given again along with the events.
// It also re-arms a one-shot registration that an earlier report had disabled.
bool modify(int epoll_fd, int fd, std::uint32_t events, std::uint32_t tag) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u32 = tag;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

link_watch::link_watch(int socket_fd) : socket_fd_(socket_fd) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) fail("epoll_create1");
  // One epoll instance refuses the same descriptor twice, so the duplicate is what lets read and
  // write be armed independently.
  write_fd_ = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd_ < 0) {
    // close may overwrite errno, which fail reads. The destructor does not run for a constructor
    // that throws, so the descriptors are closed here.
    const int err = errno;
    ::close(epoll_fd_);
    errno = err;
    fail("dup");
  }
  // Disarmed from the start: one-shot with no events (an error or hang-up
  // is still reported once, which only costs a look).
  epoll_event r{};
  r.events = EPOLLONESHOT;
  r.data.u32 = readable;
  epoll_event w{};
  w.events = EPOLLONESHOT;
  w.data.u32 = writable;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket_fd_, &r) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, write_fd_, &w) != 0) {
    const int err = errno;
    ::close(write_fd_);
    ::close(epoll_fd_);
    errno = err;
    fail("epoll_ctl");
  }
}

link_watch::~link_watch() {
  ::close(write_fd_);
  ::close(epoll_fd_);
}

// EPOLLRDHUP also reports a peer that has shut down only its sending side.
bool link_watch::want_read(bool on) { return modify(epoll_fd_, socket_fd_, on ? EPOLLIN | EPOLLRDHUP : 0, readable); }

bool link_watch::want_write() { return modify(epoll_fd_, write_fd_, EPOLLOUT, writable); }

std::uint32_t link_watch::take() {
  epoll_event ev[2];
  int n;
  do {
    // The zero timeout makes this a poll that never blocks; two slots cover both registrations.
    n = ::epoll_wait(epoll_fd_, ev, 2, 0);
  } while (n < 0 && errno == EINTR);
  std::uint32_t got = 0;
  // Both reports together give 1 | 2 = 3; after a failed wait n is -1 and the result stays 0.
  for (int i = 0; i < n; ++i) got |= ev[i].data.u32;
  return got;
}

} // namespace sms_rpc
