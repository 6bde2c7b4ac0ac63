#pragma once
// Received bytes in, whole frames out: the one reader of the frame stream,
// shared by the client, the server side, the benchmark peer and the test
// client. No socket and no clock: a caller reads into prepare(), commits
// what it got and takes frames with next() until it needs more.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/frame.h"

namespace sms_rpc {

enum class header_problem { none, bad_magic, unknown_kind, too_large, empty_body };

// Which received headers are refused. The client looks only at the body
// length; the server side also wants the magic byte, a known kind, and
// allows the one frame without a body, the heartbeat.
struct header_rules {
  bool require_magic = false;
  bool refuse_unknown_kind = false;   // at the header, before its body arrives
  bool allow_empty_heartbeat = false; // kind 0, request id 0, body length 0

  static constexpr header_rules client() { return {}; }
  static constexpr header_rules server() { return {true, true, true}; }
};

header_problem check_header(const frame_header& h, const header_rules& rules);
// Why a header was refused, for a log or a test record.
std::string describe(header_problem p, const frame_header& h);

// One complete frame; its views point into the reader's buffer.
struct frame_view {
  frame_header header;
  std::string_view body;
  std::string_view bytes; // header and body as received; the header alone when body_owner is set
  // Set for a large body read into a string of its own (a reader made with
  // own_large_bodies): the body is all of *body_owner, which the taker may
  // swap out instead of copying, until the next prepare().
  std::string* body_owner = nullptr;
};

class frame_reader {
public:
  enum class result { frame, need_more, refused };

  // read_ahead: the least room prepare() offers, so one read can take many frames.
  // own_large_bodies: the rest of a body still lacking read_ahead bytes or
  // more once read_ahead bytes of it have come is read straight into a string
  // of its own (frame_view::body_owner), not into the shared buffer.
  explicit frame_reader(header_rules rules = header_rules::client(), std::size_t read_ahead = std::size_t(64) << 10,
                        bool own_large_bodies = false);

  // Room for the next read: at least read_ahead bytes; for a large frame
  // under way, what it still lacks once read_ahead bytes of its body have
  // arrived (a header alone does not reserve its whole announced body).
  // Views from next() are invalid from here on.
  std::pair<char*, std::size_t> prepare();
  void commit(std::size_t n);
  // prepare, copy and commit in one.
  void feed(std::string_view bytes);

  // The next complete frame in the buffer. After `refused` the reader stays
  // refused (the stream cannot be resynchronised) until reset().
  result next(frame_view& out);
  // Gives the frame that next() handed out last back, for another reader of
  // the same stream to take (a caller leaves a published message to the I/O thread).
  void put_back();

  header_problem problem() const { return problem_; }
  // The refused header, decoded and as its 20 received bytes.
  const frame_header& refused_header() const { return refused_; }
  std::string_view refused_bytes() const;

  // True when a whole header is buffered whose body is not complete yet.
  bool inside_body() const;
  // The header of that frame (valid when inside_body()).
  frame_header pending_header() const;
  // Received bytes not yet handed out as frames.
  std::size_t buffered() const { return end_ - begin_ + (large_active_ ? large_have_ : 0); }
  // Hands out up to n buffered bytes as they are, outside any frame, for a
  // reader that looks past the headers (a test of a lying peer); a refusal
  // is forgotten. The view lives until the next prepare().
  std::string_view take(std::size_t n);
  // Forgets everything, for a new connection; the buffer keeps its size.
  void reset();

private:
  header_rules rules_;
  std::size_t read_ahead_;
  std::unique_ptr<char[]> buf_; // not zeroed: only received bytes are ever read
  std::size_t capacity_;
  std::size_t begin_ = 0; // first byte not handed out
  std::size_t end_ = 0;   // one past the last received byte
  header_problem problem_ = header_problem::none;
  frame_header refused_;
  std::size_t last_frame_ = 0; // size of the frame next() handed out last, 0 once given back
  // A large body under way in large_ (its header stays at begin_): bytes of it received.
  bool own_large_ = false;
  bool large_active_ = false;
  bool last_large_ = false; // the frame handed out last had its body in large_
  std::size_t large_have_ = 0;
  std::string large_;
};

} // namespace sms_rpc
