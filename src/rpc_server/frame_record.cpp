// What the server records of each frame, and how frames are built for tests
// and answers.
#include "rpc_server/rpc_server.h"

namespace sms_rpc {

// The buffer gets its full size first, so encode_header can write in place and the body lands
// right behind it. h.body_length is not compared with body.size().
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

// Takes no lock: on the live state the caller holds mu_, as wait_for does.
std::size_t server_state::count(const std::function<bool(const received_frame&)>& pred) const {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (pred(f)) ++n;
  return n;
}

std::size_t server_state::subscribers(const std::string& key) const {
  std::size_t n = 0;
  // Counts connections, so one that subscribed to the key twice still counts once.
  for (const auto& [id, keys] : keys_by_connection)
    if (keys.count(key)) ++n;
  return n;
}

} // namespace sms_rpc
