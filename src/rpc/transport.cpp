// Frames on the socket: the write queue and its writers, and the I/O
// thread's reads over frame_reader.
//
// Writing: a frame is packed straight into the queue. Whoever finds no write
// under way takes everything queued and sends it in one non-blocking send,
// on its own thread; when the socket takes only part, the I/O thread writes
// the rest, and frames queued meanwhile wait for that write to complete. So
// at most one write is outstanding and frames go out whole, in queue order.
//
// Reading: each read takes whatever the socket holds, up to the reader's
// room; every complete frame in it is dispatched before the next read. The
// I/O thread reads while no caller does (reading_callers.cpp).
#include "rpc/rpc_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace sms_rpc {
namespace {

// Rounds of queued frames one writer sends before it hands the queue over to
// the I/O thread. Each hand-over is a post, which costs an allocation and may
// wake the I/O thread: at 16 callers, 2 rounds made 0.17 of them per call,
// 8 rounds none; a caller is then held up by at most 8 sends, during which
// its own answer usually arrives.
constexpr int max_rounds = 8;
// An output buffer this large is not kept once its write is done.
constexpr std::size_t max_kept_output = 1 << 20;
// Reads the I/O thread makes in a row before other completions get their turn.
constexpr int max_read_rounds = 16;

} // namespace

void rpc_client::enqueue_call(std::uint64_t id, const std::string& name, pack_fn pack, const void* args) {
  std::unique_lock<std::mutex> lock(write_mutex_);
  // Failed by close() since it registered: its caller has its answer, and
  // the frame must not go out on the next link. (One queued just before
  // close() is dropped at the next link-up; see drop_failed_calls.)
  if (id <= calls_.failed_through() && !calls_.contains(id)) return;
  const std::uint32_t fid = ids_.get(name);
  queue_.append(
      frame_kind::call, id, fid, [&](vector_sink& sink) { pack(args, sink); }, write_room());
  start_write(lock);
}

frame_queue::room rpc_client::write_room() const {
  frame_queue::room r;
  // Of the write under way only what the socket has not taken yet counts:
  // 16 callers of 1 MiB must not find the queue full because of bytes
  // already on their way.
  const std::size_t sent = out_sent_.load(std::memory_order_relaxed);
  const std::size_t in_flight = out_.size() > sent ? out_.size() - sent : 0;
  r.bytes = in_flight < options_.max_queued_bytes ? options_.max_queued_bytes - in_flight : 0;
  r.frames = options_.max_queued_frames;
  return r;
}

// Any thread: heartbeats (no body) and other frames without a call.
void rpc_client::enqueue_frame(frame_kind kind, std::uint64_t request_id, std::uint32_t function_id, pack_fn pack,
                               const void* args) {
  std::unique_lock<std::mutex> lock(write_mutex_);
  queue_.append(
      kind, request_id, function_id,
      [&](vector_sink& sink) {
        if (pack) pack(args, sink);
      },
      write_room());
  start_write(lock);
}

void rpc_client::start_write(std::unique_lock<std::mutex>& lock) {
  if (write_busy_ || !write_socket_ || queue_.empty()) {
    lock.unlock();
    return;
  }
  write_busy_ = true;
  queue_.take(out_);
  out_sent_.store(0, std::memory_order_relaxed);
  socket_ptr sock = write_socket_;
  const std::uint64_t link = write_link_;
  lock.unlock();
  write_out(sock, link, 0);
}

void rpc_client::write_out(const socket_ptr& sock, std::uint64_t link, std::size_t done) {
  const bool on_io_thread = io_context_.get_executor().running_in_this_thread();
  for (int round = 1;; ++round) {
    while (done < out_.size()) {
      const ssize_t n =
          ::send(sock->native_handle(), out_.data() + done, out_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        out_sent_.store(done, std::memory_order_relaxed);
        continue;
      }
      const int err = n < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The socket is full: the I/O thread waits for room.
        if (on_io_thread) {
          write_rest(sock, link, done);
        } else {
          asio::post(io_context_, [this, sock, link, done] { write_rest(sock, link, done); });
        }
        return;
      }
      {
        std::lock_guard<std::mutex> lock(write_mutex_);
        out_.clear();
        write_busy_ = false;
      }
      const asio::error_code ec(err, asio::error::get_system_category());
      asio::post(io_context_, [this, link, ec] { on_write_failed(link, ec); });
      return;
    }
    std::vector<char> spent; // a huge buffer is freed after the lock is released
    std::unique_lock<std::mutex> lock(write_mutex_);
    if (out_.capacity() > max_kept_output) spent.swap(out_);
    out_.clear();
    if (queue_.empty() || !write_socket_) {
      write_busy_ = false;
      return;
    }
    if (write_socket_ == sock && round < max_rounds) {
      queue_.take(out_);
      out_sent_.store(0, std::memory_order_relaxed);
      done = 0;
      continue;
    }
    // Enough rounds (the writer has its own work: a caller its call, the I/O
    // thread its reads), or the queue is a new link's: the I/O thread takes
    // the queue from here.
    write_busy_ = false;
    lock.unlock();
    asio::post(io_context_, [this] {
      std::unique_lock<std::mutex> io_lock(write_mutex_);
      start_write(io_lock);
    });
    return;
  }
}

// I/O thread: the rest of out_ once the socket has room again, reported by
// the link's watch (on_ready).
void rpc_client::write_rest(const socket_ptr& sock, std::uint64_t link, std::size_t done) {
  const std::shared_ptr<read_side>& side = read_; // written on this thread only
  asio::error_code ec = asio::error::operation_aborted;
  if (side && side->link == link && link == link_generation_) {
    if (side->watch.want_write()) {
      write_wait_ = waiting_write{sock, link, done};
      return;
    }
    ec = asio::error::no_memory;
  }
  // The link is gone (or cannot be watched): nothing refers to out_ any more.
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    out_.clear();
    write_busy_ = false;
  }
  on_write_failed(link, ec);
}

// I/O thread.
void rpc_client::on_write_failed(std::uint64_t link, const asio::error_code& ec) {
  if (link == link_generation_ && is_connected()) {
    close_link(ec.message());
    on_link_error(ec);
  }
  // Frames queued for a new link since then wait for no one.
  std::unique_lock<std::mutex> lock(write_mutex_);
  start_write(lock);
}

// Under write_mutex_, before a new link's first write: call frames queued
// for calls that close() failed meanwhile stay unsent.
void rpc_client::drop_failed_calls() {
  const std::uint64_t through = calls_.failed_through();
  if (through == 0) return;
  queue_.drop_calls_if([&](std::uint64_t id) { return id <= through && !calls_.contains(id); });
}

void rpc_client::drop_queued_call(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  queue_.drop_call(id);
}

// I/O thread: the link's watch is waited on from link-up to close.
void rpc_client::await_ready(const std::shared_ptr<read_side>& side) {
  side->ready.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, side](const asio::error_code& ec) { on_ready(side, ec); });
}

// I/O thread.
void rpc_client::on_ready(const std::shared_ptr<read_side>& side, const asio::error_code& ec) {
  if (side->link != link_generation_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    close_link(ec.message());
    on_link_error(ec);
    return;
  }
  const std::uint32_t got = side->watch.take();
  await_ready(side);
  if (got & link_watch::writable) {
    if (write_wait_ && write_wait_->link == side->link) {
      const waiting_write w = std::move(*write_wait_);
      write_wait_.reset();
      write_out(w.sock, w.link, w.done);
    }
  }
  if (!(got & link_watch::readable)) return;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    side->read_armed = false; // reported once: armed no more
    // A holder arms the watch again when it gives the reading up.
    if (side->held != read_side::holder::nobody) return;
    side->held = read_side::holder::io_thread;
  }
  io_read(side, {});
}

// I/O thread, holding the read side.
void rpc_client::io_read(const std::shared_ptr<read_side>& side, asio::error_code carried) {
  if (side->link != link_generation_) return; // the link was closed meanwhile
  read_side& r = *side;
  for (int round = 0;; ++round) {
    frame_view f;
    bool more = true;
    while (more) {
      switch (r.reader.next(f)) {
      case frame_reader::result::frame:
        if (f.header.kind == std::uint8_t(frame_kind::call)) {
          r.answers.push_back({f.header.request_id, false, f.body, f.body_owner});
          break;
        }
        // Answers that came before this frame are handed over first.
        complete_answers(r);
        if (f.header.kind == std::uint8_t(frame_kind::publish)) {
          if (!deliver_published(f.body)) {
            // Close first, so the new connection starts a clean read loop and
            // repeats the subscriptions.
            close_link(asio::error_code(asio::error::invalid_argument).message());
            on_link_error(asio::error::invalid_argument);
            return;
          }
          if (side->link != link_generation_) return; // the callback closed the link
          break;
        }
        close_link(asio::error_code(asio::error::invalid_argument).message());
        on_link_error(asio::error::invalid_argument);
        return;
      case frame_reader::result::need_more:
        complete_answers(r);
        more = false;
        break;
      case frame_reader::result::refused:
        complete_answers(r);
        close_link(asio::error_code(asio::error::message_size).message());
        on_link_error(asio::error::message_size);
        return;
      }
    }
    if (carried) {
      on_read_failed(r, carried);
      return;
    }
    if (round == max_read_rounds) {
      // Other completions get their turn; the reading goes on after them.
      asio::post(io_context_, [this, side] { io_read(side, {}); });
      return;
    }
    std::pair<char*, std::size_t> room;
    try {
      room = r.reader.prepare();
    } catch (const std::bad_alloc&) {
      close_link(asio::error_code(asio::error::no_memory).message());
      on_link_error(asio::error::no_memory);
      return;
    }
    const ssize_t n = ::recv(r.fd, room.first, room.second, MSG_DONTWAIT);
    if (n > 0) {
      r.reader.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      carried = asio::error::eof;
      continue; // frames before the end are still handed out
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      carried = asio::error_code(err, asio::error::get_system_category());
      continue;
    }
    break;
  }
  // Everything readable is read: a sleeping caller takes the reading over,
  // or this thread's watch waits for more.
  call_slot* next = nullptr;
  bool wake = false;
  bool given = false;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    given = give_up_reading(r, next, wake);
  }
  if (!given) {
    close_link(asio::error_code(asio::error::no_memory).message());
    on_link_error(asio::error::no_memory);
    return;
  }
  if (next && wake) call_table::wake(*next);
}

// I/O thread: a failed read (or the end of the link) that was not refused at a header.
void rpc_client::on_read_failed(read_side& side, const asio::error_code& ec) {
  if (side.reader.inside_body()) {
    // The body read failed: its call gets an empty result at once.
    calls_.complete(side.reader.pending_header().request_id, true, {});
  } else {
    const std::string text = ec.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  close_link(ec.message());
  on_link_error(ec);
}

// The holder of the read side: one pass over the call table for all answers of a read.
void rpc_client::complete_answers(read_side& side) {
  if (side.answers.empty()) return;
  calls_.complete(side.answers.data(), side.answers.size());
  side.answers.clear();
}

bool rpc_client::give_up_reading(read_side& side, call_slot*& next, bool& wake) {
  next = pick_follower(side, wake);
  if (next) {
    side.held = read_side::holder::caller;
    return true;
  }
  if (!side.read_armed) {
    if (!side.watch.want_read(true)) return false;
    side.read_armed = true;
  }
  side.held = read_side::holder::nobody;
  return true;
}

// Under read_mutex_: the most recent sleeper whose answer is not in yet,
// now the holder of the reading; `wake` when it must be woken.
call_slot* rpc_client::pick_follower(read_side& side, bool& wake) {
  while (!side.followers.empty()) {
    call_slot* f = side.followers.back();
    side.followers.pop_back();
    if (call_table::ready(*f)) continue; // woken by its answer, it needs no reading
    f->leads = true;
    wake = call_table::offer(*f);
    return f;
  }
  return nullptr;
}

} // namespace sms_rpc
