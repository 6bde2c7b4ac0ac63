// The server: listening, connections, reading frames through frame_reader,
// calling the handler and writing answers.
#include "rpc_server/rpc_server_impl.h"

#include <system_error>

namespace sms_rpc {

// Runs on the constructing thread the first time, before the I/O thread exists, and on the I/O
// thread when start_listening calls it.
void rpc_server_impl::listen() {
  try {
    acceptor.open(endpoint.protocol());
    // Lets the port be bound again while connections of an earlier listener still linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // With port 0 this reads back the port the kernel picked, for the constructor to publish and
    // for a later listen() to bind again.
    endpoint = acceptor.local_endpoint();
  } catch (...) {
    asio::error_code ignored;
    // Leaves the acceptor closed after a failure, so start_listening can try again.
    acceptor.close(ignored);
    throw;
  }
  {
    std::lock_guard<std::mutex> lk(owner.mu_);
    owner.state_.listening = true;
  }
  owner.cv_.notify_all();
  accept_next();
}

// Closing the acceptor completes the pending accept with operation_aborted, which ends the
// accept_next chain. Connections already accepted stay open.
void rpc_server_impl::stop_listening() {
  asio::error_code ignored;
  acceptor.close(ignored);
  {
    std::lock_guard<std::mutex> lk(owner.mu_);
    owner.state_.listening = false;
  }
  owner.cv_.notify_all();
}

void rpc_server_impl::accept_next() {
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
    if (ec) {
      // Closed on purpose (operation_aborted) or gone: stop; otherwise keep accepting.
      if (ec != asio::error::operation_aborted && acceptor.is_open()) accept_next();
      return;
    }
    asio::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    // Ids count up from 1 and are not reused, so an id kept after its connection closed finds
    // nothing in find().
    auto c = std::make_shared<connection>(next_id++, std::move(s));
    conns.emplace(c->id, c);
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      ++owner.state_.accepted;
      // The subscript alone creates an empty key set; the entry's presence is what marks the
      // connection as open for other threads.
      owner.state_.keys_by_connection[c->id];
    }
    owner.cv_.notify_all();
    read_more(c);
    accept_next();
  });
}

// Several paths can close the same connection; the open flag makes the second call do nothing.
// Pending reads and writes hold their own conn_ptr, so the object outlives its removal from conns
// until their handlers have run.
void rpc_server_impl::close_conn(const conn_ptr& c) {
  if (!c->open) return;
  c->open = false;
  asio::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  conns.erase(c->id);
  {
    std::lock_guard<std::mutex> lk(owner.mu_);
    owner.state_.keys_by_connection.erase(c->id);
  }
  owner.cv_.notify_all();
}

void rpc_server_impl::close_all() {
  // Iterates over a copy because close_conn erases from conns.
  auto all = conns;
  for (auto& [id, c] : all) close_conn(c);
}

rpc_server_impl::conn_ptr rpc_server_impl::find(conn_id id) const {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

// One read is outstanding per connection at a time: the completion handler consumes what arrived
// and only then asks for more. Capturing c keeps the reader's buffer alive meanwhile.
void rpc_server_impl::read_more(const conn_ptr& c) {
  std::pair<char*, std::size_t> room;
  try {
    room = c->reader.prepare();
  } catch (const std::bad_alloc&) {
    close_conn(c);
    return;
  }
  c->sock.async_read_some(asio::buffer(room.first, room.second), [this, c](const asio::error_code& ec, std::size_t n) {
    // The connection may have been closed while this completion was already queued.
    if (!c->open) return;
    if (ec) {
      close_conn(c);
      return;
    }
    c->reader.commit(n);
    consume(c);
    if (c->open) read_more(c);
  });
}

// Hands every complete frame of the connection's buffer on, in order.
void rpc_server_impl::consume(const conn_ptr& c) {
  frame_view f;
  while (c->open) {
    switch (c->reader.next(f)) {
    case frame_reader::result::frame:
      handle_frame(c, f);
      break;
    case frame_reader::result::need_more:
      return;
    case frame_reader::result::refused:
      // Recorded before closing, so a thread that sees the connection gone already finds the
      // reason among the frames.
      record(c->id, c->reader.refused_header(), c->reader.refused_bytes(),
             describe(c->reader.problem(), c->reader.refused_header()));
      close_conn(c);
      return;
    }
  }
}

void rpc_server_impl::handle_frame(const conn_ptr& c, const frame_view& f) {
  const frame_header& h = f.header;
  if (h.kind == std::uint8_t(frame_kind::publish)) {
    std::vector<std::string> args;
    try {
      args = decode_string_args(f.body);
    } catch (const std::exception&) {
    }
    // A body that fails to decode leaves args empty and is refused just like an empty array. Only
    // the first string, the key, is used; the token is not looked at.
    if (args.empty()) {
      record(c->id, h, f.bytes, "subscription body is not [key, token]");
      close_conn(c);
      return;
    }
    record(c->id, h, f.bytes, {});
    // The keys are kept twice: publish reads this set on the I/O thread without a lock, while the
    // one in state_ serves other threads under mu_.
    c->keys.insert(args[0]);
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      owner.state_.keys_by_connection[c->id].insert(args[0]);
    }
    owner.cv_.notify_all();
    return;
  }
  record(c->id, h, f.bytes, {});
  if (h.request_id == 0) return; // heartbeat (or a stray id-0 frame): nothing to answer
  on_call(c, h, f.body);
}

void rpc_server_impl::record(conn_id id, const frame_header& h, std::string_view bytes, std::string error) {
  // Looked up before mu_ is taken, so the registry's mutex and mu_ are not held together.
  std::string method = owner.names_.name_of(h.function_id);
  {
    std::lock_guard<std::mutex> lk(owner.mu_);
    // Refused frames are kept even while recording is off.
    if (owner.recording_ || !error.empty()) {
      received_frame f;
      f.conn = id;
      f.header = h;
      f.bytes.assign(bytes.data(), bytes.size());
      f.method = std::move(method);
      f.error = std::move(error);
      owner.state_.frames.push_back(std::move(f));
    }
  }
  owner.cv_.notify_all();
}

void rpc_server_impl::on_call(const conn_ptr& c, const frame_header& h, std::string_view body) {
  incoming_call call;
  call.conn = c->id;
  call.request_id = h.request_id;
  call.function_id = h.function_id;
  call.body = body;
  call.method = owner.names_.name_of(h.function_id);
  call_handler handler;
  {
    std::lock_guard<std::mutex> lk(owner.mu_);
    // The handler is copied under the lock and called without it, so it may use server functions
    // that take mu_, and set_handler can replace it during a call.
    handler = owner.handler_;
  }
  // The default action is none, so without a handler the call lands in unanswered and reply() can
  // still answer it.
  answer a;
  if (handler) {
    try {
      a = handler(call);
    } catch (const std::exception& e) {
      // An exception escaping from here would leave io.run() and end the process, so it becomes an
      // error answer instead.
      a = answer::error(1, e.what());
    } catch (...) {
      a = answer::error(1, "handler failed");
    }
  }
  if (a.delay.count() > 0) {
    // The timer is captured by its own handler, which keeps it alive until it fires. The
    // connection is held weakly, so a long delay does not prolong a closed one, and the ids are
    // copied because the header belongs to the frame being read.
    auto timer = std::make_shared<asio::steady_timer>(io, a.delay);
    std::weak_ptr<connection> weak = c;
    timer->async_wait([this, timer, weak, id = h.request_id, fid = h.function_id,
                       a = std::move(a)](const asio::error_code& ec) mutable {
      auto conn = weak.lock();
      if (!ec && conn) carry_out(conn, id, fid, std::move(a));
    });
    return;
  }
  carry_out(c, h.request_id, h.function_id, std::move(a));
}

void rpc_server_impl::carry_out(const conn_ptr& c, std::uint64_t id, std::uint32_t fid, answer a) {
  switch (a.what) {
  case answer::action::none:
    // kept for a later reply(); bounded, so a peer that is never answered cannot grow it without end
    if (c->unanswered.size() >= 65536) c->unanswered.erase(c->unanswered.begin());
    c->unanswered[id] = fid;
    break;
  case answer::action::body:
    send(c, encode_frame(0, id, fid, a.bytes));
    break;
  case answer::action::raw:
    send(c, std::move(a.bytes));
    break;
  case answer::action::close:
    close_conn(c);
    break;
  }
}

void rpc_server_impl::reply(conn_id conn, std::uint64_t id, const std::string& body) {
  auto c = find(conn);
  if (!c) return;
  std::uint32_t fid = 0;
  auto it = c->unanswered.find(id);
  if (it != c->unanswered.end()) {
    fid = it->second;
    // Each entry serves one reply; a second reply to the same request id goes out with function id
    // 0.
    c->unanswered.erase(it);
  }
  send(c, encode_frame(0, id, fid, body));
}

// Output gathers while a write is outstanding and leaves in one write.
void rpc_server_impl::send(const conn_ptr& c, std::string bytes) {
  if (!c->open) return;
  // A peer that stops reading would make its output grow without end.
  constexpr std::size_t max_pending = 64u << 20;
  // Only waiting bytes count, not those of the write in progress. With 60 MiB waiting, 4 MiB more
  // still fits, while 5 MiB more closes the connection.
  if (c->out_pending.size() + bytes.size() > max_pending) {
    close_conn(c);
    return;
  }
  if (c->out_pending.empty())
    c->out_pending = std::move(bytes);
  else
    c->out_pending += bytes;
  // If a write is running, the bytes just wait; its completion handler starts the next write.
  if (!c->writing) start_write(c);
}

void rpc_server_impl::start_write(const conn_ptr& c) {
  // async_write needs its buffer unchanged until it completes, so new output goes to out_pending
  // while out_writing is left alone. Three sends during one write therefore leave together in the
  // next.
  std::swap(c->out_pending, c->out_writing);
  c->out_pending.clear();
  c->writing = true;
  asio::async_write(c->sock, asio::buffer(c->out_writing), [this, c](const asio::error_code& ec, std::size_t) {
    c->writing = false;
    c->out_writing.clear();
    if (!c->open) return;
    if (ec) {
      close_conn(c);
      return;
    }
    if (!c->out_pending.empty()) start_write(c);
  });
}

std::size_t rpc_server_impl::publish(const std::string& key, const std::string& payload) {
  // Encoded once; every subscriber is sent the same bytes.
  const std::string frame = encode_frame(1, 0, function_id(key), pack_published(0, key, payload));
  std::size_t n = 0;
  for (auto& [id, c] : conns) {
    if (!c->keys.count(key)) continue;
    send(c, frame);
    ++n;
  }
  return n;
}

rpc_server::rpc_server(const std::string& address, std::uint16_t port)
    : address_(address), impl_(std::make_unique<rpc_server_impl>(*this)) {
  // Bound here, before the I/O thread exists, so that a bad address throws from the constructor.
  impl_->endpoint = rpc_server_impl::tcp::endpoint(asio::ip::make_address(address), port);
  impl_->listen();
  port_ = impl_->endpoint.port();
  io_thread_ = std::thread([this] { impl_->io.run(); });
}

rpc_server::~rpc_server() {
  try {
    // Sockets are closed on the I/O thread, which owns them. Resetting work and calling stop()
    // then lets run() return, dropping delayed answers that have not fired.
    impl_->run([this] {
      impl_->stop_listening();
      impl_->close_all();
    });
  } catch (const std::exception&) {
    // The I/O thread is stuck in a handler; stop() below still ends run().
  }
  impl_->work.reset();
  impl_->io.stop();
  // Joined before the members go away, since handlers on that thread use impl_, mu_ and state_.
  if (io_thread_.joinable()) io_thread_.join();
}

void rpc_server::set_handler(call_handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handler_ = std::move(h);
}

void rpc_server::set_recording(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  recording_ = on;
}

void rpc_server::reply(conn_id conn, std::uint64_t request_id, std::string body) {
  // Returns without waiting. On the I/O thread, as inside a handler, dispatch may run the reply at
  // once; from elsewhere it is queued.
  asio::dispatch(impl_->io, [this, conn, request_id, body = std::move(body)] { impl_->reply(conn, request_id, body); });
}

void rpc_server::send_raw(conn_id conn, std::string bytes) {
  asio::dispatch(impl_->io, [this, conn, bytes = std::move(bytes)]() mutable {
    if (auto c = impl_->find(conn)) impl_->send(c, std::move(bytes));
  });
}

std::size_t rpc_server::publish(const std::string& key, const std::string& payload) {
  // key and payload are captured by value because run() can time out and throw while the task is
  // still queued.
  return impl_->run([this, key, payload] { return impl_->publish(key, payload); });
}

} // namespace sms_rpc
