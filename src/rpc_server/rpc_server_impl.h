#pragma once
// Private to the server: its I/O side. Everything here but the owner's
// guarded state is touched on the I/O thread only.
#include <asio.hpp>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "rpc/frame_reader.h"
#include "rpc_server/rpc_server.h"

namespace sms_rpc {

struct rpc_server_impl {
  using tcp = asio::ip::tcp;

  // How long a control call waits for the I/O thread before giving up.
  static constexpr std::chrono::seconds io_wait_limit{5};

  struct connection {
    explicit connection(conn_id i, tcp::socket s) : id(i), sock(std::move(s)) {}
    conn_id id;
    tcp::socket sock;
    bool open = true;
    frame_reader reader{header_rules::server()};
    std::string out_pending; // answers gathered while a write is outstanding
    std::string out_writing; // bytes of the outstanding write
    bool writing = false;
    std::set<std::string> keys;                                  // subscribed keys
    std::unordered_map<std::uint64_t, std::uint32_t> unanswered; // request id -> function id
  };
  using conn_ptr = std::shared_ptr<connection>;

  explicit rpc_server_impl(rpc_server& o) : owner(o), work(asio::make_work_guard(io)), acceptor(io) {}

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

  void listen();
  void stop_listening();
  void accept_next();
  void close_conn(const conn_ptr& c);
  void close_all();
  conn_ptr find(conn_id id) const;

  void read_more(const conn_ptr& c);
  void consume(const conn_ptr& c);
  void handle_frame(const conn_ptr& c, const frame_view& f);
  void record(conn_id id, const frame_header& h, std::string_view bytes, std::string error);
  void on_call(const conn_ptr& c, const frame_header& h, std::string_view body);
  void carry_out(const conn_ptr& c, std::uint64_t id, std::uint32_t fid, answer a);
  void reply(conn_id conn, std::uint64_t id, const std::string& body);
  void send(const conn_ptr& c, std::string bytes);
  void start_write(const conn_ptr& c);
  std::size_t publish(const std::string& key, const std::string& payload);
};

} // namespace sms_rpc
