#pragma once
// A media service on 127.0.0.1 that can be told to misbehave: it speaks the
// RPC frames, answers like the real service by default, and on request
// floods "media_event" publications, answers with huge bodies, late or not
// at all, closes in the middle of a frame or sends a header no client takes.
//
// Built on plain sockets rather than rpc_server because these cases need to
// decide exactly which bytes reach the socket and when: half a frame and then
// the close, and a flood held back by the peer's reading instead of piling up
// in memory here. Frames are read with frame_reader and built with the codec
// and encode_frame, as everywhere else.
//
// Actors (which thread runs what):
//  - the accept thread: accepts, starts each connection's two threads, joins
//    the ones of connections that have ended;
//  - per connection a reader (frames in, the call modes, subscriptions) and a
//    writer (the connection's outbox to the socket; it alone writes);
//  - the timer thread: late answers, put in their connection's outbox when due;
//  - the flood thread, while a flood runs;
//  - any test thread: the controls and queries below.
// One mutex guards the modes, the connection list and the counters; a
// connection's outbox has its own. No lock is held while a socket is read or
// written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame.h"

namespace sms_test {

class fake_media_service {
public:
  // What it does with each call; a mode holds for calls read after it was set.
  enum class call_mode { answer, huge, silent, late, close_mid_frame, bad_header };

  // The counters a test waits on.
  struct seen {
    std::size_t accepted = 0;    // connections accepted so far
    std::size_t open = 0;        // connections open now
    std::size_t calls = 0;       // call frames read
    std::size_t answers = 0;     // answer frames (whole or cut) written to a socket
    std::size_t subscribers = 0; // open connections subscribed to "media_event"
    std::size_t events = 0;      // "media_event" frames written to a socket
    std::size_t refused = 0;     // connections closed here for a header this side refuses
  };

  struct flood_plan {
    std::size_t payload_bytes = 1024; // each event's JSON text, padded to this size
    double per_second = 1000;         // 0: as fast as the peers read
    std::size_t count = 1000;         // events in all; each goes to every subscribed connection
  };

  // The success text of every operation in the answer mode, in the
  // service's envelope: the plugin hands on what is inside "data".
  static constexpr const char* default_answer = R"({"data":{"code":0,"msg":"success"}})";

  // Listens at once (port 0: the kernel picks one); throws std::runtime_error
  // when the port cannot be bound.
  explicit fake_media_service(std::uint16_t port = 0);
  // Closes every connection and joins every thread.
  ~fake_media_service();
  fake_media_service(const fake_media_service&) = delete;
  fake_media_service& operator=(const fake_media_service&) = delete;

  std::uint16_t port() const { return port_; }

  // "hello" is answered true, any other call with `text`.
  void answer_normally(std::string text = default_answer);
  // Every call is answered with a success string of `value_bytes` bytes; from
  // sms_rpc::max_body_size - 6 on, its frame is one no client accepts.
  void answer_huge(std::size_t value_bytes);
  // Calls are read and counted, never answered.
  void answer_never();
  // Calls are answered normally, `delay` after they were read.
  void answer_late(std::chrono::milliseconds delay);
  // The first `sent` bytes of the normal answer are written, then the
  // connection is closed; 0: the header and half of the body.
  void close_mid_frame(std::size_t sent = 0);
  // The 20 bytes of `header`, then `body` as it is, answer each call (a
  // request id of 0 is replaced by the call's); the connection stays open
  // for the client to refuse it.
  void answer_with_header(sms_rpc::frame_header header, std::string body = {});
  call_mode mode() const;

  // Starts a flood and returns at once; a flood already running is stopped
  // first. Events go to the connections subscribed when each is sent; a
  // connection that does not read holds the flood back.
  void flood(flood_plan plan);
  void stop_flood();
  bool wait_flood_done(std::chrono::milliseconds limit) const;

  // Closes every connection (the listener stays).
  void drop_all();

  seen counters() const;
  // Bounded wait for a condition on the counters.
  bool wait_for(const std::function<bool(const seen&)>& pred, std::chrono::milliseconds limit) const;

private:
  struct connection;
  using conn_ptr = std::shared_ptr<connection>;

  void accept_loop();
  void read_loop(const conn_ptr& c);
  void write_loop(const conn_ptr& c);
  void timer_loop();
  void flood_loop(flood_plan plan);
  void on_call(const conn_ptr& c, const sms_rpc::frame_header& h);
  // Puts bytes in a connection's outbox, waiting while it holds more than its
  // bound; false when the connection or the service ends first.
  bool post(const conn_ptr& c, std::string bytes, bool is_event, bool close_after = false);
  void close(const conn_ptr& c);
  void reap_ended();
  std::string normal_body(std::uint32_t function_id) const; // under mu_

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  call_mode mode_ = call_mode::answer;
  std::string text_ = default_answer;
  std::shared_ptr<const std::string> huge_body_;
  std::chrono::milliseconds delay_{0};
  std::size_t cut_at_ = 0;
  sms_rpc::frame_header bad_header_;
  std::string bad_body_;
  std::vector<conn_ptr> conns_;
  seen seen_;

  // Late answers by due time, for the timer thread.
  struct due_answer {
    std::weak_ptr<connection> conn;
    std::string frame;
  };
  std::multimap<std::chrono::steady_clock::time_point, due_answer> due_;

  std::atomic<bool> flood_stop_{false}; // also read by post() under an outbox lock
  bool flooding_ = false;
  std::thread flood_thread_;
  std::thread timer_thread_;
  std::thread accept_thread_;
};

} // namespace sms_test
