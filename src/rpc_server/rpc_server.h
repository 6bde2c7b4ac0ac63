#pragma once
// sms_rpc::rpc_server: the server side of the RPC frames, as a scriptable peer.
//
// Actors (which thread runs what):
//  - the I/O thread (one per server): accepting, every socket read and write,
//    frame decoding, the call handler, delayed answers.
//  - any other thread: reply, publish, send_raw, the test controls and the
//    record queries. Controls hand their work to the I/O thread and wait for
//    it (bounded), so their effect is complete when they return.
// A single mutex guards what other threads may read: the record of frames,
// the connection counters and each connection's subscribed keys.
//
// The parts, one file each: rpc_server.cpp (listening, connections, reading
// through frame_reader, answering), frame_record.cpp (what is recorded and
// how frames are built), name_registry.cpp (function ids back to names),
// test_controls.cpp (drops, listening on and off, record queries and waits).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc/codec.h"
#include "rpc/frame.h"
#include "rpc_server/name_registry.h"

namespace sms_rpc {

using conn_id = std::uint64_t;
struct rpc_server_impl;

// One frame as it arrived, byte for byte.
struct received_frame {
  conn_id conn = 0;
  frame_header header; // decoded from the first 20 bytes
  std::string bytes;   // header and body exactly as received
  std::string method;  // name registered for header.function_id, or empty
  std::string error;   // empty for an accepted frame; otherwise why the connection was closed

  std::string_view body() const {
    return std::string_view(bytes).substr(bytes.size() < frame_header_size ? bytes.size() : frame_header_size);
  }
  bool is_heartbeat() const {
    return error.empty() && header.kind == 0 && header.request_id == 0 && header.body_length == 0;
  }
  bool is_call() const { return error.empty() && header.kind == 0 && header.request_id != 0; }
  bool is_subscription() const { return error.empty() && header.kind == 1; }
};

// A call as handed to the handler. `body` is valid only while the handler runs.
struct incoming_call {
  conn_id conn = 0;
  std::uint64_t request_id = 0;
  std::uint32_t function_id = 0;
  std::string method; // empty when the function id has no registered name
  std::string_view body;

  // The arguments when they are all strings; throws std::invalid_argument otherwise.
  std::vector<std::string> string_args() const { return decode_string_args(body); }
};

// What the handler wants done with a call.
struct answer {
  enum class action { none, body, raw, close };
  action what = action::none;
  std::string bytes; // the response body (body) or a whole frame, sent verbatim (raw)
  std::chrono::milliseconds delay{0};

  // No answer now: either never, or later through rpc_server::reply.
  static answer none() { return {}; }
  // A response frame (kind 0, the call's request id and function id) around `b`.
  static answer body(std::string b) { return {action::body, std::move(b), {}}; }
  static answer value(std::string_view text) { return body(pack_response(0, text)); }
  // Without it a string literal would pick the bool overload.
  static answer value(const char* text) { return value(std::string_view(text)); }
  static answer value(bool v) { return body(pack_response_bool(0, v)); }
  static answer error(std::int32_t code, std::string_view text) { return body(pack_response(code, text)); }
  // Bytes put on the socket as they are (any header, any length field).
  static answer raw(std::string frame_bytes) { return {action::raw, std::move(frame_bytes), {}}; }
  // Closes the connection instead of answering.
  static answer close() { return {action::close, {}, {}}; }

  // Carries the answer out after `d` without holding up the I/O thread.
  answer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

// Accepted frames: calls (kind 0, request id != 0) go to the handler;
// heartbeats (kind 0, request id 0, no body) and other id-0 frames are only
// recorded; subscriptions (kind 1, body [key, token]) add the key to their
// connection. Refused, closing that connection only: what
// header_rules::server() refuses (magic other than 39, kind above 1, body
// length >= max_body_size, body length 0 on anything but a heartbeat), and a
// subscription body that is not an array of strings.
//
// Runs on the I/O thread: must not block. A std::exception it lets out is
// answered with code 1 and its what() text.
using call_handler = std::function<answer(const incoming_call&)>;

// A frame's bytes: header with body length = body.size(), then the body.
std::string encode_frame(std::uint8_t kind, std::uint64_t request_id, std::uint32_t function_id, std::string_view body);
// A frame whose header is taken verbatim (its body length may lie about `body`).
std::string encode_frame(const frame_header& h, std::string_view body);

// What other threads can see of the server, copied or inspected under its lock.
struct server_state {
  std::vector<received_frame> frames;
  std::size_t accepted = 0;
  std::map<conn_id, std::set<std::string>> keys_by_connection; // open connections and their subscribed keys
  bool listening = false;

  std::size_t count(const std::function<bool(const received_frame&)>& pred) const;
  std::size_t subscribers(const std::string& key) const;
};

class rpc_server {
public:
  // Binds and listens at once (port 0: the kernel picks one); throws
  // std::system_error when the address cannot be bound. Starts the I/O thread.
  explicit rpc_server(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  // Closes everything and joins the I/O thread. Must not run on the I/O thread.
  ~rpc_server();

  rpc_server(const rpc_server&) = delete;
  rpc_server& operator=(const rpc_server&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  // Function ids of these names are mapped back to them (in records and in
  // incoming_call::method); the server itself knows no names.
  void register_name(const std::string& name) { names_.add(name); }
  void register_names(std::initializer_list<std::string> names) { names_.add(names); }
  void register_names(const std::vector<std::string>& names) { names_.add(names); }
  std::string name_of(std::uint32_t function_id) const { return names_.name_of(function_id); }

  // Without a handler calls are recorded and never answered.
  void set_handler(call_handler h);
  // Keeping every frame costs memory; long-running peers switch it off.
  void set_recording(bool on);

  // Any thread. Sends a response frame for `request_id` on `conn`, with the
  // call's function id when the handler left it unanswered (answer::none),
  // else 0; ignored when the connection is gone.
  void reply(conn_id conn, std::uint64_t request_id, std::string body);
  // Any thread. Puts bytes on a connection unchanged.
  void send_raw(conn_id conn, std::string bytes);
  // Any thread. A published frame (kind 1, request id 0, function id of the
  // key, body [0, key, payload]) to every connection subscribed to `key`.
  // Returns how many connections it was queued for.
  std::size_t publish(const std::string& key, const std::string& payload);

  // Test controls; each returns once the I/O thread has done it.
  void drop(conn_id conn);
  void drop_all();
  void stop_listening(bool drop_connections = false);
  // Listens again on the same address and port; throws std::system_error on failure.
  void start_listening();

  // Record and state queries; all thread-safe.
  server_state snapshot() const;
  std::vector<received_frame> frames() const;
  std::size_t frame_count() const;
  void clear_frames();
  std::size_t accepted_count() const;
  std::size_t open_count() const;
  std::vector<conn_id> open_connections() const;
  std::size_t subscriber_count(const std::string& key) const;

  // Bounded waits; each returns whether the condition held in time. The
  // predicate runs under the server's lock: it must not call the server.
  bool wait_for(const std::function<bool(const server_state&)>& pred, std::chrono::milliseconds limit) const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_open(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_accepted(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_subscribers(const std::string& key, std::size_t n, std::chrono::milliseconds limit) const;

private:
  friend struct rpc_server_impl;
  std::string address_;
  std::uint16_t port_ = 0;
  name_registry names_;
  // Shared state, guarded by mu_; cv_ is signalled on every change.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  server_state state_;
  bool recording_ = true;
  call_handler handler_;
  // Sockets, acceptor and io_context; destroyed after the I/O thread has been joined.
  std::unique_ptr<rpc_server_impl> impl_;
  std::thread io_thread_;
};

} // namespace sms_rpc
