/*
 * Turns values into MessagePack arrays and reads them back, for both ends of the link. A body is
 * an array header followed by its elements, so the count given to pack_array has to match the
 * items packed after it. Decoding runs from unpack_body through the type checks of the element
 * readers, and a body that does not parse or has the wrong shape leaves the decode functions as
 * bad_answer_error.
 */
#include "rpc/codec.h"

#include <limits>

#include "rpc/errors.h"
#include "rpc/frame.h"

namespace sms_rpc {
namespace {

[[noreturn]] void mismatch() { throw bad_answer_error(); }

template <class Sink> void pack_sv(msgpack::packer<Sink>& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

std::string to_string(const msgpack::sbuffer& buf) { return std::string(buf.data(), buf.size()); }

template <class Sink> void pack_subscription_body(Sink& sink, std::string_view key, std::string_view token) {
  msgpack::packer<Sink> pk(sink);
  pk.pack_array(2);
  pack_sv(pk, key);
  pack_sv(pk, token);
}

} // namespace

owned_body pack_subscription(std::string_view key, std::string_view token) {
  msgpack::sbuffer buf(initial_body_capacity);
  pack_subscription_body(buf, key, token);
  return owned_body::from(buf);
}

void pack_subscription_to(vector_sink& sink, std::string_view key, std::string_view token) {
  pack_subscription_body(sink, key, token);
}

msgpack::object_handle unpack_body(std::string_view body) {
  // Bounds keep a hostile header (a huge array or map count) from allocating wildly.
  const msgpack::unpack_limit limit(/*array*/ 1 << 16, /*map*/ 1 << 16, /*str*/ max_body_size,
                                    /*bin*/ max_body_size, /*ext*/ max_body_size, /*depth*/ 64);
  // With no reference function given, strings are copied into the handle's own zone, so the result
  // does not point into body.
  return msgpack::unpack(body.data(), body.size(), nullptr, nullptr, limit);
}

const msgpack::object* array_element(const msgpack::object& arr, std::uint32_t i) {
  if (arr.type != msgpack::type::ARRAY) mismatch();
  return i < arr.via.array.size ? &arr.via.array.ptr[i] : nullptr;
}

std::int32_t read_int32(const msgpack::object& o) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    // Compared as unsigned: 2147483647 passes, while 2147483648 is rejected instead of turning
    // negative in the cast.
    if (o.via.u64 > std::uint64_t(std::numeric_limits<std::int32_t>::max())) mismatch();
    return static_cast<std::int32_t>(o.via.u64);
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    if (o.via.i64 < std::numeric_limits<std::int32_t>::min()) mismatch();
    return static_cast<std::int32_t>(o.via.i64);
  }
  mismatch();
}

// Raw bytes are accepted as well as text. The view borrows the object's storage, so the owning
// handle has to outlive it.
std::string_view read_string(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
  mismatch();
}

bool read_bool(const msgpack::object& o) {
  if (o.type != msgpack::type::BOOLEAN) mismatch();
  return o.via.boolean;
}

published_message decode_published(std::string_view body) {
  published_message m;
  try {
    m.handle = unpack_body(body);
  } catch (const std::exception&) {
    mismatch();
  }
  const msgpack::object& arr = m.handle.get();
  // Missing trailing elements keep their defaults: [0] alone gives code 0 with an empty key and
  // payload, and elements past the third are ignored.
  if (auto* c = array_element(arr, 0)) m.code = read_int32(*c);
  if (auto* k = array_element(arr, 1)) m.key = read_string(*k);
  if (auto* p = array_element(arr, 2)) m.payload = read_string(*p);
  return m;
}

std::vector<std::string> decode_string_args(std::string_view body) {
  msgpack::object_handle h;
  try {
    h = unpack_body(body);
  } catch (const std::exception&) {
    mismatch();
  }
  const msgpack::object& arr = h.get();
  if (arr.type != msgpack::type::ARRAY) mismatch();
  std::vector<std::string> out;
  out.reserve(arr.via.array.size);
  // Copied into owned strings, because the handle the views point into is destroyed on return.
  for (std::uint32_t i = 0; i < arr.via.array.size; ++i) out.emplace_back(read_string(arr.via.array.ptr[i]));
  return out;
}

// Code 0 with the value "ok" packs to five bytes, 92 00 a2 6f 6b: array header, integer, string
// header, text.
std::string pack_response(std::int32_t code, std::string_view value) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(2);
  pk.pack(code);
  pack_sv(pk, value);
  return to_string(buf);
}

std::string pack_response_bool(std::int32_t code, bool value) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(2);
  pk.pack(code);
  pk.pack(value);
  return to_string(buf);
}

std::string pack_published(std::int32_t code, std::string_view key, std::string_view payload) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(3);
  pk.pack(code);
  pack_sv(pk, key);
  pack_sv(pk, payload);
  return to_string(buf);
}

} // namespace sms_rpc
