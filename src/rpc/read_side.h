#pragma once
// The read side of one link: its socket, the frame reader, and who reads it
// now. A waiting caller reads for itself when nobody else does (and
// completes the other callers' calls it finds on the way); the I/O thread
// reads when no caller waits, and takes every frame that is not an answer.
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "rpc/call_table.h"
#include "rpc/frame_reader.h"

namespace sms_rpc {

struct read_side {
  enum class holder : std::uint8_t { nobody, io_thread, caller };

  read_side(std::shared_ptr<asio::ip::tcp::socket> s, std::uint64_t l)
      : sock(std::move(s)), fd(sock->native_handle()), link(l) {}

  // Holding the socket keeps its descriptor from being reused while a caller reads it.
  const std::shared_ptr<asio::ip::tcp::socket> sock;
  const int fd;
  const std::uint64_t link;

  // The holder's alone; handed on under the client's read mutex or by a post.
  frame_reader reader{header_rules::client()};
  std::vector<answer_ref> answers; // of one read, completed together
  bool io_wait_armed = false;      // I/O thread only: a readiness wait is outstanding

  // Guarded by the client's read mutex.
  holder held = holder::nobody;
  bool io_parked = false;            // the I/O thread waits for nothing: a caller reads
  std::vector<call_slot*> followers; // callers asleep that may be handed the reading
};

} // namespace sms_rpc
