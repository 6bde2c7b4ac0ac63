#pragma once
// Frames waiting to be written, held as the bytes that go on the wire: the
// packer writes each body straight in behind its header, and one write takes
// everything queued at that moment.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/frame.h"

namespace sms_rpc {

// The failure of a call whose body the media service would refuse (errc::too_large).
using frame_too_large = too_large_error;

// Not thread-safe: its owner guards it (the client's write mutex).
class frame_queue {
public:
  // What append() may fill the queue up to, frames and bytes included.
  struct room {
    std::size_t bytes = SIZE_MAX;
    std::size_t frames = SIZE_MAX;
  };

  // pack(vector_sink&) writes the body; if it throws, the queue is as before.
  // A body the peer would refuse (body_length_acceptable) is not queued:
  // frame_too_large, and the link stays as it was. A frame that would take
  // the queue past `limit` is not queued either: queue_full_error.
  // (An overload rather than a default argument: clang cannot use room's
  // member initializers before the end of this class.)
  template <class Pack> void append(frame_kind kind, std::uint64_t request_id, std::uint32_t function_id, Pack&& pack) {
    append(kind, request_id, function_id, std::forward<Pack>(pack), room{});
  }
  template <class Pack>
  void append(frame_kind kind, std::uint64_t request_id, std::uint32_t function_id, Pack&& pack, room limit) {
    if (frames_ >= limit.frames || bytes_.size() + frame_header_size > limit.bytes) throw queue_full_error();
    const std::size_t start = bytes_.size();
    try {
      bytes_.resize(start + frame_header_size);
      vector_sink sink{&bytes_};
      pack(sink);
      const std::size_t body = bytes_.size() - start - frame_header_size;
      if (body >= max_body_size) throw frame_too_large(body);
      if (bytes_.size() > limit.bytes) throw queue_full_error();
      seal(start, kind, request_id, function_id);
    } catch (...) {
      bytes_.resize(start);
      throw;
    }
  }

  // Frames that go before everything queued (subscriptions on a new link).
  void prepend(const frame_queue& front);

  // Removes the queued frame of a call whose caller gave up; false when
  // it is not queued (already taken for writing, or never queued).
  bool drop_call(std::uint64_t request_id);
  // Removes every queued call frame whose request id `gone(id)` names.
  template <class Gone> void drop_calls_if(Gone&& gone) {
    for (std::size_t i = calls_.size(); i-- > 0;) {
      if (gone(calls_[i].request_id)) drop_call(calls_[i].request_id);
    }
  }

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t frames() const { return frames_; }
  std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }

  // Moves every queued byte into `out`, whose old capacity the queue keeps.
  void take(std::vector<char>& out);
  void clear();

private:
  void seal(std::size_t start, frame_kind kind, std::uint64_t request_id, std::uint32_t function_id);

  struct call_mark {
    std::uint64_t request_id;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<char> bytes_;
  std::vector<call_mark> calls_; // call frames in queue order, for drop_call
  std::size_t frames_ = 0;
};

} // namespace sms_rpc
