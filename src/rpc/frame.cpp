/*
 * Converts the frame header to and from its wire bytes by shifts, so the layout does not depend on
 * the host's byte order or struct padding.
 */
#include "rpc/frame.h"

#include "rpc/md5.h"

namespace sms_rpc {
namespace {

template <class T> void put_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = std::uint8_t(v >> (8 * i));
}

template <class T> T get_le(const std::uint8_t* p) {
  T v = 0;
  // Widened to T before the shift: a byte promoted only to int could not be shifted by 32 or more.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
  return v;
}

} // namespace

std::uint32_t function_id(std::string_view name) {
  auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  auto d = md5(name);
  // A digest starting 01 02 03 04 gives 0x01020304.
  return std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
}

void encode_header(const frame_header& h, std::uint8_t out[frame_header_size]) {
  out[0] = h.magic;
  out[1] = h.kind;
  out[2] = 0;
  out[3] = 0;
  put_le<std::uint32_t>(out + 4, h.body_length);
  put_le<std::uint64_t>(out + 8, h.request_id);
  put_le<std::uint32_t>(out + 16, h.function_id);
}

frame_header decode_header(const std::uint8_t in[frame_header_size]) {
  frame_header h;
  h.magic = in[0];
  h.kind = in[1];
  h.body_length = get_le<std::uint32_t>(in + 4);
  h.request_id = get_le<std::uint64_t>(in + 8);
  h.function_id = get_le<std::uint32_t>(in + 16);
  return h;
}

} // namespace sms_rpc
