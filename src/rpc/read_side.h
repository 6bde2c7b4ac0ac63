#pragma once
// The read side of one link: its socket, the frame reader, and who reads it
// now. A waiting caller reads for itself when nobody else does (and
// completes the other callers' calls it finds on the way); the I/O thread
// reads when no caller waits, and takes every frame that is not an answer.
//
// Nobody reading means the I/O thread's watch is armed: whoever hands the
// reading to nobody arms it, a caller that takes the reading from nobody
// disarms it, so arrivals wake the I/O thread only when it is the one to read.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "rpc/call_table.h"
#include "rpc/frame_reader.h"
#include "rpc/link_watch.h"

namespace sms_rpc {

struct read_side {
  enum class holder : std::uint8_t { nobody, io_thread, caller };

  // Throws std::system_error when the watch cannot be made.
  read_side(asio::io_context& io, std::shared_ptr<asio::ip::tcp::socket> s, std::uint64_t l)
      : sock(std::move(s)), fd(sock->native_handle()), link(l), watch(fd), ready(io) {
    const int d = ::dup(watch.descriptor());
    if (d < 0) throw std::system_error(errno, std::generic_category(), "dup");
    ready.assign(d);
  }

  // Holding the socket keeps its descriptor from being reused while a caller reads it.
  const std::shared_ptr<asio::ip::tcp::socket> sock;
  const int fd;
  const std::uint64_t link;
  link_watch watch;

  // The holder's alone; handed on under the client's read mutex or by a post.
  // Large answers are read into a string of their own, which becomes the
  // call's slot body without a copy.
  frame_reader reader{header_rules::client(), std::size_t(64) << 10, true};
  std::vector<answer_ref> answers; // of one read, completed together

  // I/O thread only: the watch's descriptor, waited on while the link is up
  // and closed with it.
  asio::posix::stream_descriptor ready;

  // Guarded by the client's read mutex.
  holder held = holder::nobody;
  bool read_armed = false;           // the watch's read half is armed (holder nobody implies it)
  std::vector<call_slot*> followers; // callers asleep that may be handed the reading
};

} // namespace sms_rpc
