#pragma once
// The RPC frame: a 20-byte little-endian header followed by a MessagePack body.
// Pure codec: no socket, no clock; shared by the client and the server side.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sms_rpc {

constexpr std::uint8_t frame_magic = 39;
constexpr std::size_t frame_header_size = 20;
// A received body must be at least 1 byte and below this.
constexpr std::uint32_t max_body_size = 10 * 1024 * 1024;

enum class frame_kind : std::uint8_t { call = 0, publish = 1 };

struct frame_header {
  std::uint8_t magic = frame_magic;
  std::uint8_t kind = 0;
  std::uint32_t body_length = 0;
  std::uint64_t request_id = 0;
  std::uint32_t function_id = 0;
};

// First four MD5 bytes of the name (up to its first NUL), read big-endian.
std::uint32_t function_id(std::string_view name);

void encode_header(const frame_header& h, std::uint8_t out[frame_header_size]);
frame_header decode_header(const std::uint8_t in[frame_header_size]);

// True when a received header announces a body the reader accepts.
constexpr bool body_length_acceptable(std::uint32_t len) { return len >= 1 && len < max_body_size; }

} // namespace sms_rpc
