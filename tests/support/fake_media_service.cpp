// The misbehaving media service: accepting, the per-connection reader and
// writer, the modes of answering, late answers and the event flood.
#include "fake_media_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <utility>

#include "rpc/codec.h"
#include "rpc/frame_reader.h"
#include "rpc_server/rpc_server.h"

namespace sms_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Used for matching a subscription's first argument, for the event frame's function id and for the
// published key, so the three stay equal.
constexpr const char* event_key = "media_event";
// What a connection's outbox holds at most (one larger item is let through alone).
constexpr std::size_t outbox_bound = std::size_t(16) << 20;

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL makes a write to a closed
// peer fail with an error instead of raising SIGPIPE, which would end the test process. On false,
// some of the bytes may already have gone out.
bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An event's JSON text, padded with a string member to `size` bytes when it allows.
std::string event_text(std::size_t seq, std::size_t size) {
  std::string text = R"({"type":"flood","seq":)" + std::to_string(seq) + R"(,"pad":")";
  // For seq 7 the text so far is 31 bytes, so size 64 adds 64 - 31 - 2 = 31 pad characters. A size
  // below 33 adds none, and the event is then longer than asked.
  const std::size_t rest = 2; // the closing quote and brace
  if (size > text.size() + rest) text.append(size - text.size() - rest, 'x');
  return text + "\"}";
}

} // namespace

// One accepted socket with its two threads and its outbox. The flags are under the service's mu_
// and the outbox under out_mu; the two mutexes are never held together, so they need no locking
// order.
struct fake_media_service::connection {
  explicit connection(int f) : fd(f) {}
  ~connection() { ::close(fd); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  const int fd;
  // Guarded by the service's mu_.
  bool open = true;
  // Stays true after close(), so a sender must check `open` as well.
  bool subscribed = false;
  bool reader_done = false;
  bool writer_done = false;
  std::thread reader;
  std::thread writer;

  // The outbox, guarded by out_mu; only the writer takes from it.
  struct item {
    std::string bytes;
    bool is_event = false; // else an answer, whole or cut
    bool close_after = false;
  };
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<item> out;
  // The sum of the sizes in `out`. Bytes the writer has taken and is still sending no longer count
  // towards the bound.
  std::size_t out_bytes = 0;
  bool out_closed = false;
};

fake_media_service::fake_media_service(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake media service: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake media service: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the kernel chooses the port, so the bound address is read back. This happens
  // before the threads start, and port_ does not change afterwards.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
  timer_thread_ = std::thread([this] { timer_loop(); });
}

// The order matters. The flood and the accept thread are joined first, so that no connection can
// be added after drop_all(). The timer thread is joined after drop_all(), because it may be
// waiting in post() on a full outbox and only closing that outbox lets it go on.
fake_media_service::~fake_media_service() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  stop_flood();
  // Wakes the blocked accept(); the listener itself is closed once the thread is gone.
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  drop_all();
  timer_thread_.join();
  // The list is taken out under the lock but joined without it, since each reader and writer needs
  // mu_ to set its done flag before it ends.
  std::vector<conn_ptr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) {
    if (c->reader.joinable()) c->reader.join();
    if (c->writer.joinable()) c->writer.join();
  }
}

void fake_media_service::answer_normally(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::answer;
  text_ = std::move(text);
}

void fake_media_service::answer_huge(std::size_t value_bytes) {
  // Built before the lock is taken, so filling a body of many megabytes does not hold up the other
  // threads.
  auto body = std::make_shared<const std::string>(sms_rpc::pack_response(0, std::string(value_bytes, 'x')));
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::huge;
  huge_body_ = std::move(body);
}

void fake_media_service::answer_never() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::silent;
}

void fake_media_service::answer_late(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::late;
  delay_ = delay;
}

void fake_media_service::close_mid_frame(std::size_t sent) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::close_mid_frame;
  cut_at_ = sent;
}

void fake_media_service::answer_with_header(sms_rpc::frame_header header, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = call_mode::bad_header;
  bad_header_ = header;
  bad_body_ = std::move(body);
}

fake_media_service::call_mode fake_media_service::mode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

void fake_media_service::flood(flood_plan plan) {
  // Joins an earlier flood first: assigning to a std::thread that is still joinable would
  // terminate the process.
  stop_flood();
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  flood_stop_ = false;
  // Set here rather than in the new thread, so that wait_flood_done() called right after flood()
  // cannot return before the thread has begun.
  flooding_ = true;
  flood_thread_ = std::thread([this, plan] { flood_loop(plan); });
}

void fake_media_service::stop_flood() {
  // The handle is moved out under the lock and joined outside it, because flood_loop() takes mu_.
  // With no flood started the handle is not joinable and nothing is joined.
  std::thread flood;
  {
    std::lock_guard<std::mutex> lock(mu_);
    flood_stop_ = true;
    flood.swap(flood_thread_);
  }
  changed_.notify_all();
  if (flood.joinable()) flood.join();
}

// True at once when no flood was started. A flood is done when its last event is in the outboxes,
// not when it is written; to wait for the writes, use wait_for() on the `events` counter.
bool fake_media_service::wait_flood_done(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return !flooding_; });
}

void fake_media_service::drop_all() {
  std::vector<conn_ptr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied because close() locks mu_ itself. The closed connections stay in conns_ until they
    // are reaped or the service is destroyed.
    all = conns_;
  }
  for (auto& c : all) close(c);
}

fake_media_service::seen fake_media_service::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// `pred` runs with mu_ held, so it must look only at its argument; calling counters() or a control
// from it would lock the mutex twice.
bool fake_media_service::wait_for(const std::function<bool(const seen&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
}

// Accept thread.
void fake_media_service::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Runs each time accept returns, so a connection that has ended keeps its descriptor until the
    // next one arrives or the service is destroyed.
    reap_ended();
    if (fd < 0) {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return;
      // Out of descriptors or an aborted handshake: try again shortly, not in a spin.
      changed_.wait_for(lock, std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<connection>(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return; // c closes its descriptor
      // conns_ keeps c until both threads are joined, so neither thread ever
      // holds the last reference to the object that owns it.
      conns_.push_back(c);
      ++seen_.accepted;
      ++seen_.open;
      c->reader = std::thread([this, c] { read_loop(c); });
      c->writer = std::thread([this, c] { write_loop(c); });
    }
    changed_.notify_all();
  }
}

// Connections with both threads done are moved out of the list under the lock and joined after it.
// Setting the done flag is the last thing each thread does under mu_, so these joins are short.
void fake_media_service::reap_ended() {
  std::vector<conn_ptr> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto keep = std::partition(conns_.begin(), conns_.end(),
                               [](const conn_ptr& c) { return !(c->reader_done && c->writer_done); });
    ended.assign(keep, conns_.end());
    conns_.erase(keep, conns_.end());
  }
  for (auto& c : ended) {
    c->reader.join();
    c->writer.join();
  }
}

// May be called by several threads for one connection: the first to clear `open` does the work, so
// the counters drop once. It does not join, because the reader and writer call it themselves.
void fake_media_service::close(const conn_ptr& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!c->open) return;
    c->open = false;
    --seen_.open;
    if (c->subscribed) --seen_.subscribers;
  }
  changed_.notify_all();
  {
    std::lock_guard<std::mutex> lock(c->out_mu);
    // Unsent items are dropped. Waiting posts then return false and the writer leaves its loop.
    c->out_closed = true;
    c->out.clear();
    c->out_bytes = 0;
  }
  c->out_cv.notify_all();
  // Wakes the reader's recv and the writer's send; the descriptor itself
  // stays until the connection object goes, so it cannot be reused meanwhile.
  ::shutdown(c->fd, SHUT_RDWR);
}

// Reader thread of `c`.
void fake_media_service::read_loop(const conn_ptr& c) {
  sms_rpc::frame_reader reader(sms_rpc::header_rules::server());
  for (;;) {
    sms_rpc::frame_view f;
    // Frames already buffered are handled first; only when there is no whole frame does the loop
    // go on to recv(), which writes into the room the reader offers.
    const auto r = reader.next(f);
    if (r == sms_rpc::frame_reader::result::refused) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++seen_.refused;
      }
      close(c);
      break;
    }
    if (r == sms_rpc::frame_reader::result::frame) {
      if (f.header.kind == static_cast<std::uint8_t>(sms_rpc::frame_kind::publish)) {
        std::vector<std::string> args;
        try {
          args = sms_rpc::decode_string_args(f.body);
        } catch (const std::exception&) {
          close(c); // not a subscription this side can read
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // A repeated subscription is not counted twice. One handled after close() is not counted
        // at all, since close() has already made its subtraction and the count would never come
        // down again.
        if (!args.empty() && args[0] == event_key && c->open && !c->subscribed) {
          c->subscribed = true;
          ++seen_.subscribers;
          changed_.notify_all();
        }
      } else if (f.header.request_id != 0) {
        on_call(c, f.header);
      } // else a heartbeat
      continue;
    }
    auto [p, room] = reader.prepare();
    const ssize_t n = ::recv(c->fd, p, room, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer has ended its side, or that close() on another thread shut the socket
    // down; in that case the call below returns at once.
    if (n <= 0) {
      close(c);
      break;
    }
    reader.commit(static_cast<std::size_t>(n));
  }
  std::lock_guard<std::mutex> lock(mu_);
  c->reader_done = true;
}

std::string fake_media_service::normal_body(std::uint32_t function_id) const {
  // The id is computed once, on the first call. "hello" gets a packed true whatever text_ holds.
  static const std::uint32_t hello = sms_rpc::function_id("hello");
  return function_id == hello ? sms_rpc::pack_response_bool(0, true) : sms_rpc::pack_response(0, text_);
}

// Reader thread of `c`: one call, answered as the mode says.
void fake_media_service::on_call(const conn_ptr& c, const sms_rpc::frame_header& h) {
  // Each mode copies what it needs under mu_ and unlocks before post(), which may wait for room.
  // The writer and close() both need mu_, so waiting with it held could block all of them for
  // good.
  std::unique_lock<std::mutex> lock(mu_);
  ++seen_.calls;
  changed_.notify_all();
  switch (mode_) {
  case call_mode::answer: {
    std::string frame = sms_rpc::encode_frame(0, h.request_id, h.function_id, normal_body(h.function_id));
    lock.unlock();
    post(c, std::move(frame), false);
    return;
  }
  case call_mode::huge: {
    // Sharing the pointer keeps this body alive if answer_huge() replaces it meanwhile, without
    // copying it under the lock.
    const auto body = huge_body_;
    lock.unlock();
    post(c, sms_rpc::encode_frame(0, h.request_id, h.function_id, *body), false);
    return;
  }
  case call_mode::silent:
    return;
  case call_mode::late:
    // The entry holds the connection weakly, so a pending answer does not keep an ended
    // connection's descriptor open. Later mode changes leave it in place, and it is still sent
    // when due.
    due_.emplace(clock_type::now() + delay_,
                 due_answer{c, sms_rpc::encode_frame(0, h.request_id, h.function_id, normal_body(h.function_id))});
    changed_.notify_all();
    return;
  case call_mode::close_mid_frame: {
    std::string frame = sms_rpc::encode_frame(0, h.request_id, h.function_id, normal_body(h.function_id));
    const std::size_t whole = frame.size();
    // With a 20-byte header and a 100-byte body, 0 gives 20 + 50 = 70 bytes. A cut_at_ of 500
    // gives min(500, 119) = 119, so at least one byte is missing however large the value.
    const std::size_t cut = cut_at_ == 0 ? sms_rpc::frame_header_size + (whole - sms_rpc::frame_header_size) / 2
                                         : std::min(cut_at_, whole - 1);
    lock.unlock();
    frame.resize(cut);
    post(c, std::move(frame), false, true);
    return;
  }
  case call_mode::bad_header: {
    sms_rpc::frame_header bad = bad_header_;
    const std::string body = bad_body_;
    lock.unlock();
    // The other fields, function id and body length among them, stay as the test set them.
    if (bad.request_id == 0) bad.request_id = h.request_id;
    std::string bytes = sms_rpc::encode_frame(bad, body);
    post(c, std::move(bytes), false);
    return;
  }
  }
}

bool fake_media_service::post(const conn_ptr& c, std::string bytes, bool is_event, bool close_after) {
  {
    std::unique_lock<std::mutex> lock(c->out_mu);
    // The out_bytes > 0 test lets an item larger than the bound into an empty outbox; without it
    // such an item would wait forever. With events a little over 1 MiB, fifteen fit and the
    // sixteenth waits.
    while (!c->out_closed && c->out_bytes > 0 && c->out_bytes + bytes.size() > outbox_bound) {
      // A flood being stopped does not wait for a peer that does not read.
      if (is_event && flood_stop_) return false;
      // stop_flood() does not notify this condition variable, so the time limit is what makes a
      // waiting flood look at flood_stop_ again.
      c->out_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (c->out_closed) return false;
    c->out_bytes += bytes.size();
    c->out.push_back({std::move(bytes), is_event, close_after});
  }
  c->out_cv.notify_all();
  return true;
}

// Writer thread of `c`: the only one that writes to its socket.
void fake_media_service::write_loop(const conn_ptr& c) {
  for (;;) {
    connection::item next;
    {
      std::unique_lock<std::mutex> lock(c->out_mu);
      // Woken by every post and by close().
      c->out_cv.wait(lock, [&] { return c->out_closed || !c->out.empty(); });
      if (c->out_closed) break;
      next = std::move(c->out.front());
      c->out.pop_front();
      c->out_bytes -= next.bytes.size();
    }
    c->out_cv.notify_all(); // room for a waiting post
    if (!send_all(c->fd, next.bytes)) {
      close(c);
      break;
    }
    {
      // Counted once the kernel has taken all the bytes; the peer may not have read them yet.
      std::lock_guard<std::mutex> lock(mu_);
      ++(next.is_event ? seen_.events : seen_.answers);
    }
    changed_.notify_all();
    // The close comes after the count, so whoever sees `open` drop also sees the cut answer in
    // `answers`.
    if (next.close_after) {
      close(c);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  c->writer_done = true;
}

// Timer thread: late answers into their outboxes when due.
void fake_media_service::timer_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const auto first = due_.begin();
    if (first->first > clock_type::now()) {
      changed_.wait_until(lock, std::min(first->first, clock_type::now() + std::chrono::milliseconds(100)));
      continue;
    }
    // Moved out and erased before unlocking, because on_call() may add entries while post() waits.
    // The next pass looks up the earliest entry afresh.
    due_answer d = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    if (auto c = d.conn.lock()) post(c, std::move(d.frame), false);
    lock.lock();
  }
}

// Flood thread.
void fake_media_service::flood_loop(flood_plan plan) {
  const auto start = clock_type::now();
  const std::uint32_t key_id = sms_rpc::function_id(event_key);
  for (std::size_t i = 0; i < plan.count; ++i) {
    std::vector<conn_ptr> targets;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Each time is reckoned from the start, not from the previous event, so delays do not add
      // up: at 1000 per second, event 250 is due 250 ms after the start. An event that is already
      // late goes out without a pause.
      if (plan.per_second > 0) {
        // Paces the flood; a stop ends the pause at once.
        const auto at = start + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(static_cast<double>(i) / plan.per_second));
        changed_.wait_until(lock, at, [&] { return flood_stop_ || stopping_; });
      }
      if (flood_stop_ || stopping_) break;
      for (const auto& c : conns_)
        if (c->open && c->subscribed) targets.push_back(c);
    }
    // An event without a subscriber is skipped but still uses up its number, so an unpaced flood
    // started before anyone subscribes can end with nothing sent.
    if (targets.empty()) continue;
    const std::string frame =
        sms_rpc::encode_frame(1, 0, key_id, sms_rpc::pack_published(0, event_key, event_text(i, plan.payload_bytes)));
    // The posts run one after another, so the slowest reader sets the pace for all subscribers. A
    // false result is ignored: the connection has closed or the flood is being stopped.
    for (const auto& c : targets) post(c, frame, true);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    flooding_ = false;
  }
  changed_.notify_all();
}

} // namespace sms_test
