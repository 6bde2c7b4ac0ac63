/*
 * Holds frames back to back in one byte vector, beside marks that locate the call frames in it. An
 * insertion or removal ahead of a mark has to shift its offset, or drop_call would cut the wrong
 * bytes. Bytes, marks and frame count are therefore changed together.
 */
#include "rpc/frame_queue.h"

#include <algorithm>

namespace sms_rpc {

void frame_queue::seal(std::size_t start, frame_kind kind, std::uint64_t request_id, std::uint32_t function_id) {
  const std::size_t size = bytes_.size() - start;
  frame_header h;
  h.kind = static_cast<std::uint8_t>(kind);
  h.body_length = static_cast<std::uint32_t>(size - frame_header_size);
  h.request_id = request_id;
  h.function_id = function_id;
  encode_header(h, reinterpret_cast<std::uint8_t*>(bytes_.data() + start));
  ++frames_;
  // Frames left unmarked, such as a heartbeat with id 0, cannot be dropped singly.
  if (kind == frame_kind::call && request_id != 0) calls_.push_back({request_id, start, size});
}

void frame_queue::prepend(const frame_queue& front) {
  if (front.empty()) return;
  bytes_.insert(bytes_.begin(), front.bytes_.begin(), front.bytes_.end());
  // Done before the front's marks go in, as their offsets already count from zero.
  for (auto& m : calls_) m.offset += front.size();
  calls_.insert(calls_.begin(), front.calls_.begin(), front.calls_.end());
  frames_ += front.frames_;
}

bool frame_queue::drop_call(std::uint64_t request_id) {
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const call_mark& m) { return m.request_id == request_id; });
  if (it == calls_.end()) return false;
  const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(it->offset);
  bytes_.erase(from, from + static_cast<std::ptrdiff_t>(it->size));
  const std::size_t gone = it->size;
  it = calls_.erase(it);
  --frames_;
  // Dropping a 30-byte frame at offset 0 moves a mark at 70 to 40.
  for (; it != calls_.end(); ++it) it->offset -= gone;
  return true;
}

void frame_queue::take(std::vector<char>& out) {
  out.clear();
  out.swap(bytes_);
  calls_.clear();
  frames_ = 0;
}

void frame_queue::clear() {
  bytes_.clear();
  calls_.clear();
  frames_ = 0;
}

} // namespace sms_rpc
