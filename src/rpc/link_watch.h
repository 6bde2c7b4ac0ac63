#pragma once
// The I/O thread's watch over one link: a one-shot readiness registration of
// its own, armed only while nobody else reads (or while a write waits for
// room), so the link's arrivals wake the I/O thread only when it is the one
// to read them. The I/O thread waits on descriptor() through asio.
#include <cstdint>

namespace sms_rpc {

class link_watch {
public:
  static constexpr std::uint32_t readable = 1;
  static constexpr std::uint32_t writable = 2;

  // Registers the socket, both watches disarmed. Throws std::system_error.
  explicit link_watch(int socket_fd);
  ~link_watch();
  link_watch(const link_watch&) = delete;
  link_watch& operator=(const link_watch&) = delete;

  // Readable once something waits to be read (or the link ends), for one
  // report; false when the system refused (memory).
  // Callers serialise these (the client's read mutex).
  bool want_read(bool on);
  // Writable once the socket has room, for one report. I/O thread.
  bool want_write();
  // I/O thread: what was reported since the last take (readable, writable bits).
  std::uint32_t take();

  // Readable while a report waits for take(); the I/O thread waits on it.
  int descriptor() const { return epoll_fd_; }

private:
  int epoll_fd_ = -1;
  int socket_fd_;
  int write_fd_ = -1; // a second descriptor of the socket: its own registration for the write watch
};

} // namespace sms_rpc
