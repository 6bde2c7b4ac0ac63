#include "rpc/frame_reader.h"

#include <cstring>

namespace sms_rpc {

header_problem check_header(const frame_header& h, const header_rules& rules) {
  if (rules.require_magic && h.magic != frame_magic) return header_problem::bad_magic;
  if (rules.refuse_unknown_kind && h.kind > std::uint8_t(frame_kind::publish)) return header_problem::unknown_kind;
  if (h.body_length >= max_body_size) return header_problem::too_large;
  if (h.body_length == 0) {
    const bool heartbeat = h.kind == std::uint8_t(frame_kind::call) && h.request_id == 0;
    if (!(rules.allow_empty_heartbeat && heartbeat)) return header_problem::empty_body;
  }
  return header_problem::none;
}

std::string describe(header_problem p, const frame_header& h) {
  switch (p) {
  case header_problem::none:
    return {};
  case header_problem::bad_magic:
    return "bad magic " + std::to_string(h.magic);
  case header_problem::unknown_kind:
    return "unknown frame kind " + std::to_string(h.kind);
  case header_problem::too_large:
    return "body length too large: " + std::to_string(h.body_length);
  case header_problem::empty_body:
    return "empty body";
  }
  return {};
}

frame_reader::frame_reader(header_rules rules, std::size_t read_ahead, bool own_large_bodies)
    : rules_(rules), read_ahead_(read_ahead ? read_ahead : 1), buf_(new char[read_ahead_]), capacity_(read_ahead_),
      own_large_(own_large_bodies) {}

std::pair<char*, std::size_t> frame_reader::prepare() {
  last_frame_ = 0; // the buffer may move: nothing can be given back from here on
  last_large_ = false;
  if (large_active_) return {large_.data() + large_have_, large_.size() - large_have_};
  if (begin_ == end_) begin_ = end_ = 0;
  std::size_t want = read_ahead_;
  if (inside_body()) {
    const std::size_t body = pending_header().body_length;
    const std::size_t lacking = frame_header_size + body - buffered();
    // Once a read-ahead's worth of the body has come, the rest is taken in
    // one step, so a large body grows the buffer at most once; before that a
    // header alone does not reserve what it announces.
    const bool under_way = buffered() >= frame_header_size + read_ahead_;
    if (under_way && own_large_ && lacking >= read_ahead_) {
      // The body moves to a string of its own, which its taker can keep
      // without a copy; the header stays where it is.
      const std::size_t have = buffered() - frame_header_size;
      large_.resize(body);
      std::memcpy(&large_[0], buf_.get() + begin_ + frame_header_size, have);
      end_ = begin_ + frame_header_size;
      large_have_ = have;
      large_active_ = true;
      return {&large_[0] + have, body - have};
    }
    want = under_way || lacking < read_ahead_ ? lacking : read_ahead_;
    if (want < read_ahead_) want = read_ahead_;
  }
  if (capacity_ - end_ < want) {
    // Keep the frame under way at the front, then grow if that is not enough.
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < want) {
      const std::size_t grown = end_ + want;
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      capacity_ = grown;
    }
  }
  return {buf_.get() + end_, capacity_ - end_};
}

void frame_reader::commit(std::size_t n) {
  if (large_active_) {
    large_have_ += n <= large_.size() - large_have_ ? n : large_.size() - large_have_;
    return;
  }
  end_ += n <= capacity_ - end_ ? n : capacity_ - end_;
}

void frame_reader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [p, room] = prepare();
    const std::size_t n = bytes.size() < room ? bytes.size() : room;
    std::memcpy(p, bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

frame_reader::result frame_reader::next(frame_view& out) {
  last_frame_ = 0;
  last_large_ = false;
  if (large_active_) {
    if (large_have_ < large_.size()) return result::need_more;
    out.header = pending_header();
    out.bytes = std::string_view(buf_.get() + begin_, frame_header_size);
    out.body = large_;
    out.body_owner = &large_;
    begin_ += frame_header_size;
    last_frame_ = frame_header_size;
    large_active_ = false;
    last_large_ = true;
    return result::frame;
  }
  out.body_owner = nullptr;
  if (problem_ != header_problem::none) return result::refused;
  if (buffered() < frame_header_size) return result::need_more;
  const char* p = buf_.get() + begin_;
  const frame_header h = decode_header(reinterpret_cast<const std::uint8_t*>(p));
  const header_problem why = check_header(h, rules_);
  if (why != header_problem::none) {
    problem_ = why;
    refused_ = h;
    return result::refused;
  }
  const std::size_t total = frame_header_size + h.body_length;
  if (buffered() < total) return result::need_more;
  out.header = h;
  out.bytes = std::string_view(p, total);
  out.body = out.bytes.substr(frame_header_size);
  begin_ += total;
  last_frame_ = total;
  return result::frame;
}

void frame_reader::put_back() {
  begin_ -= last_frame_;
  last_frame_ = 0;
  if (last_large_) large_active_ = true; // large_ is untouched until the next prepare()
  last_large_ = false;
}

std::string_view frame_reader::refused_bytes() const {
  if (problem_ == header_problem::none) return {};
  return std::string_view(buf_.get() + begin_, frame_header_size);
}

bool frame_reader::inside_body() const {
  if (large_active_) return large_have_ < large_.size();
  if (problem_ != header_problem::none || buffered() < frame_header_size) return false;
  const frame_header h = pending_header();
  // A header that next() will refuse has no body to wait for.
  if (check_header(h, rules_) != header_problem::none) return false;
  return buffered() < frame_header_size + h.body_length;
}

frame_header frame_reader::pending_header() const {
  return decode_header(reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_));
}

std::string_view frame_reader::take(std::size_t n) {
  large_active_ = last_large_ = false; // only readers without large bodies look past the headers
  if (n > end_ - begin_) n = end_ - begin_;
  const std::string_view out(buf_.get() + begin_, n);
  begin_ += n;
  last_frame_ = 0;
  problem_ = header_problem::none;
  return out;
}

void frame_reader::reset() {
  begin_ = end_ = last_frame_ = large_have_ = 0;
  large_active_ = last_large_ = false;
  problem_ = header_problem::none;
  refused_ = frame_header{};
}

} // namespace sms_rpc
