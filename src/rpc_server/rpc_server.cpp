#include "rpc_server/rpc_server.h"

#include <asio.hpp>

#include <array>
#include <future>
#include <stdexcept>
#include <system_error>

namespace sms_rpc {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// How long a control call waits for the I/O thread before giving up.
constexpr std::chrono::seconds io_wait_limit{5};

// Why a header is refused; empty when it is acceptable. A body length of 0
// is only right for a heartbeat (kind 0, request id 0).
std::string refuse_reason(const frame_header& h) {
  if (h.magic != frame_magic) return "bad magic " + std::to_string(h.magic);
  if (h.kind > 1) return "unknown frame kind " + std::to_string(h.kind);
  if (h.body_length >= max_body_size) return "body length too large: " + std::to_string(h.body_length);
  if (h.body_length == 0 && !(h.kind == 0 && h.request_id == 0)) return "empty body";
  return {};
}

} // namespace

std::string encode_frame(const frame_header& h, std::string_view body) {
  std::string out(frame_header_size + body.size(), '\0');
  encode_header(h, reinterpret_cast<std::uint8_t*>(out.data()));
  out.replace(frame_header_size, body.size(), body.data(), body.size());
  return out;
}

std::string encode_frame(std::uint8_t kind, std::uint64_t request_id, std::uint32_t function_id,
                         std::string_view body) {
  frame_header h;
  h.kind = kind;
  h.body_length = static_cast<std::uint32_t>(body.size());
  h.request_id = request_id;
  h.function_id = function_id;
  return encode_frame(h, body);
}

std::size_t server_state::count(const std::function<bool(const received_frame&)>& pred) const {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (pred(f)) ++n;
  return n;
}

std::size_t server_state::subscribers(const std::string& key) const {
  std::size_t n = 0;
  for (const auto& [id, keys] : open)
    if (keys.count(key)) ++n;
  return n;
}

const std::vector<std::string>& rpc_server::known_names() {
  static const std::vector<std::string> names{
      "hello",       "getSmsConfig", "setSmsConfig", "getConfig",  "setConfig",      "getMediaList",
      "closeStream", "isOnline",     "startRecord",  "stopRecord", "isRecording",    "createGBDevice",
      "destroyGBDevice", "media_event"};
  return names;
}

// Everything here but `owner`'s guarded state is touched on the I/O thread only.
struct rpc_server::impl {
  using tcp = asio::ip::tcp;

  struct connection {
    explicit connection(conn_id i, tcp::socket s) : id(i), sock(std::move(s)) {}
    conn_id id;
    tcp::socket sock;
    bool open = true;
    std::string in;                       // received bytes not yet consumed as frames
    std::array<char, read_chunk> chunk{}; // target of each read
    std::string out_pending;              // answers gathered while a write is outstanding
    std::string out_writing;              // bytes of the outstanding write
    bool writing = false;
    std::set<std::string> keys;                               // subscribed keys
    std::unordered_map<std::uint64_t, std::uint32_t> unanswered; // request id -> function id
  };
  using conn_ptr = std::shared_ptr<connection>;

  explicit impl(rpc_server& o) : owner(o), work(asio::make_work_guard(io)), acceptor(io) {}

  rpc_server& owner;
  // Declared first so that it outlives the sockets and the handlers that hold them.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::map<conn_id, conn_ptr> conns;
  conn_id next_id = 1;

  bool on_io_thread() { return io.get_executor().running_in_this_thread(); }

  // Runs fn on the I/O thread and waits for it (bounded); rethrows what it throws.
  template <class F> auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_io_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    if (fut.wait_for(io_wait_limit) != std::future_status::ready)
      throw std::runtime_error("rpc_server: the I/O thread did not respond");
    return fut.get();
  }

  void listen() {
    try {
      acceptor.open(endpoint.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
      endpoint = acceptor.local_endpoint();
    } catch (...) {
      asio::error_code ignored;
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

  void stop_listening() {
    asio::error_code ignored;
    acceptor.close(ignored);
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      owner.state_.listening = false;
    }
    owner.cv_.notify_all();
  }

  void accept_next() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec) {
        // Closed on purpose (operation_aborted) or gone: stop; otherwise keep accepting.
        if (ec != asio::error::operation_aborted && acceptor.is_open()) accept_next();
        return;
      }
      asio::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<connection>(next_id++, std::move(s));
      conns.emplace(c->id, c);
      {
        std::lock_guard<std::mutex> lk(owner.mu_);
        ++owner.state_.accepted;
        owner.state_.open[c->id];
      }
      owner.cv_.notify_all();
      read_more(c);
      accept_next();
    });
  }

  void close_conn(const conn_ptr& c) {
    if (!c->open) return;
    c->open = false;
    asio::error_code ignored;
    c->sock.shutdown(tcp::socket::shutdown_both, ignored);
    c->sock.close(ignored);
    conns.erase(c->id);
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      owner.state_.open.erase(c->id);
    }
    owner.cv_.notify_all();
  }

  void close_all() {
    auto all = conns;
    for (auto& [id, c] : all) close_conn(c);
  }

  conn_ptr find(conn_id id) const {
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second;
  }

  void read_more(const conn_ptr& c) {
    c->sock.async_read_some(asio::buffer(c->chunk), [this, c](const asio::error_code& ec, std::size_t n) {
      if (!c->open) return;
      if (ec) {
        close_conn(c);
        return;
      }
      c->in.append(c->chunk.data(), n);
      consume(c);
      if (c->open) read_more(c);
    });
  }

  // Takes every complete frame out of c->in, in order.
  void consume(const conn_ptr& c) {
    std::size_t off = 0;
    while (c->open && c->in.size() - off >= frame_header_size) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(c->in.data() + off);
      const frame_header h = decode_header(p);
      std::string why = refuse_reason(h);
      if (!why.empty()) {
        record(c->id, h, std::string_view(c->in.data() + off, frame_header_size), std::move(why));
        close_conn(c);
        return;
      }
      const std::size_t total = frame_header_size + h.body_length;
      if (c->in.size() - off < total) {
        c->in.reserve(total);
        break;
      }
      handle_frame(c, h, std::string_view(c->in.data() + off, total));
      off += total;
    }
    if (c->open) c->in.erase(0, off);
  }

  void handle_frame(const conn_ptr& c, const frame_header& h, std::string_view bytes) {
    const std::string_view body = bytes.substr(frame_header_size);
    if (h.kind == 1) {
      std::vector<std::string> args;
      try {
        args = decode_string_args(body);
      } catch (const std::exception&) {
      }
      if (args.empty()) {
        record(c->id, h, bytes, "subscription body is not [key, token]");
        close_conn(c);
        return;
      }
      record(c->id, h, bytes, {});
      c->keys.insert(args[0]);
      {
        std::lock_guard<std::mutex> lk(owner.mu_);
        owner.state_.open[c->id].insert(args[0]);
      }
      owner.cv_.notify_all();
      return;
    }
    record(c->id, h, bytes, {});
    if (h.request_id == 0) return; // heartbeat (or a stray id-0 frame): nothing to answer
    on_call(c, h, body);
  }

  void record(conn_id id, const frame_header& h, std::string_view bytes, std::string error) {
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      if (owner.recording_ || !error.empty()) {
        received_frame f;
        f.conn = id;
        f.header = h;
        f.bytes.assign(bytes.data(), bytes.size());
        auto it = owner.names_.find(h.function_id);
        if (it != owner.names_.end()) f.method = it->second;
        f.error = std::move(error);
        owner.state_.frames.push_back(std::move(f));
      }
    }
    owner.cv_.notify_all();
  }

  void on_call(const conn_ptr& c, const frame_header& h, std::string_view body) {
    incoming_call call;
    call.conn = c->id;
    call.request_id = h.request_id;
    call.function_id = h.function_id;
    call.body = body;
    call_handler handler;
    {
      std::lock_guard<std::mutex> lk(owner.mu_);
      handler = owner.handler_;
      auto it = owner.names_.find(h.function_id);
      if (it != owner.names_.end()) call.method = it->second;
    }
    answer a;
    if (handler) {
      try {
        a = handler(call);
      } catch (const std::exception& e) {
        a = answer::error(1, e.what());
      } catch (...) {
        a = answer::error(1, "handler failed");
      }
    }
    if (a.delay.count() > 0) {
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

  void carry_out(const conn_ptr& c, std::uint64_t id, std::uint32_t fid, answer a) {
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

  void reply(conn_id conn, std::uint64_t id, const std::string& body) {
    auto c = find(conn);
    if (!c) return;
    std::uint32_t fid = 0;
    auto it = c->unanswered.find(id);
    if (it != c->unanswered.end()) {
      fid = it->second;
      c->unanswered.erase(it);
    }
    send(c, encode_frame(0, id, fid, body));
  }

  // Output gathers while a write is outstanding and leaves in one write.
  void send(const conn_ptr& c, std::string bytes) {
    if (!c->open) return;
    // A peer that stops reading would make its output grow without end.
    constexpr std::size_t max_pending = 64u << 20;
    if (c->out_pending.size() + bytes.size() > max_pending) {
      close_conn(c);
      return;
    }
    if (c->out_pending.empty())
      c->out_pending = std::move(bytes);
    else
      c->out_pending += bytes;
    if (!c->writing) start_write(c);
  }

  void start_write(const conn_ptr& c) {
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

  std::size_t publish(const std::string& key, const std::string& payload) {
    const std::string frame = encode_frame(1, 0, function_id(key), pack_published(0, key, payload));
    std::size_t n = 0;
    for (auto& [id, c] : conns) {
      if (!c->keys.count(key)) continue;
      send(c, frame);
      ++n;
    }
    return n;
  }
};

rpc_server::rpc_server(const std::string& address, std::uint16_t port)
    : address_(address), impl_(std::make_unique<impl>(*this)) {
  for (const auto& n : known_names()) names_.emplace(function_id(n), n);
  // Bound here, before the I/O thread exists, so that a bad address throws from the constructor.
  impl_->endpoint = impl::tcp::endpoint(asio::ip::make_address(address), port);
  impl_->listen();
  port_ = impl_->endpoint.port();
  io_thread_ = std::thread([this] { impl_->io.run(); });
}

rpc_server::~rpc_server() {
  try {
    impl_->run([this] {
      impl_->stop_listening();
      impl_->close_all();
    });
  } catch (const std::exception&) {
    // The I/O thread is stuck in a handler; stop() below still ends run().
  }
  impl_->work.reset();
  impl_->io.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

void rpc_server::register_name(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  names_[function_id(name)] = name;
}

void rpc_server::register_names(std::initializer_list<std::string> names) {
  for (const auto& n : names) register_name(n);
}

std::string rpc_server::name_of(std::uint32_t fid) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = names_.find(fid);
  return it == names_.end() ? std::string() : it->second;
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
  asio::dispatch(impl_->io, [this, conn, request_id, body = std::move(body)] { impl_->reply(conn, request_id, body); });
}

void rpc_server::send_raw(conn_id conn, std::string bytes) {
  asio::dispatch(impl_->io, [this, conn, bytes = std::move(bytes)]() mutable {
    if (auto c = impl_->find(conn)) impl_->send(c, std::move(bytes));
  });
}

std::size_t rpc_server::publish(const std::string& key, const std::string& payload) {
  return impl_->run([this, key, payload] { return impl_->publish(key, payload); });
}

void rpc_server::drop(conn_id conn) {
  impl_->run([this, conn] {
    if (auto c = impl_->find(conn)) impl_->close_conn(c);
  });
}

void rpc_server::drop_all() {
  impl_->run([this] { impl_->close_all(); });
}

void rpc_server::stop_listening(bool drop_connections) {
  impl_->run([this, drop_connections] {
    impl_->stop_listening();
    if (drop_connections) impl_->close_all();
  });
}

void rpc_server::start_listening() {
  impl_->run([this] {
    if (!impl_->acceptor.is_open()) impl_->listen();
  });
}

server_state rpc_server::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::vector<received_frame> rpc_server::frames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.frames;
}

std::size_t rpc_server::frame_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.frames.size();
}

void rpc_server::clear_frames() {
  std::lock_guard<std::mutex> lk(mu_);
  state_.frames.clear();
}

std::size_t rpc_server::accepted_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.accepted;
}

std::size_t rpc_server::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.open.size();
}

std::vector<conn_id> rpc_server::open_connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<conn_id> ids;
  for (const auto& [id, keys] : state_.open) ids.push_back(id);
  return ids;
}

std::size_t rpc_server::subscriber_count(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_.subscribers(key);
}

bool rpc_server::wait_for(const std::function<bool(const server_state&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pred(state_); });
}

bool rpc_server::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([n](const server_state& s) { return s.frames.size() >= n; }, limit);
}

bool rpc_server::wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([n](const server_state& s) { return s.count([](const received_frame& f) { return f.is_call(); }) >= n; },
                  limit);
}

bool rpc_server::wait_for_open(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([n](const server_state& s) { return s.open.size() >= n; }, limit);
}

bool rpc_server::wait_for_accepted(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([n](const server_state& s) { return s.accepted >= n; }, limit);
}

bool rpc_server::wait_for_subscribers(const std::string& key, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([&](const server_state& s) { return s.subscribers(key) >= n; }, limit);
}

} // namespace sms_rpc
