/*
 * Decodes the common small call answers directly from the MessagePack bytes, so that a string or
 * boolean result needs no object tree. scan_answer walks the body once with a bounds-checked
 * cursor: array header, then code, then value. Whatever it does not recognise comes back with
 * usual unset, and decode_answer then falls back to unpack_answer, which turns decoding exceptions
 * into bad_answer_error.
 */
#include "rpc/req_result.h"

#include <cstdint>
#include <limits>

namespace sms_rpc {
namespace detail {
namespace {

// Reads big-endian integers and length-prefixed runs from a body, refusing
// to step past its end.
struct cursor {
  const unsigned char* p;
  std::size_t left;

  bool byte(std::uint8_t& out) {
    if (left < 1) return false;
    out = *p++;
    --left;
    return true;
  }
  // Bytes 01 02 give 0x0102 = 258. When too few bytes are left, neither the cursor nor out
  // changes.
  template <class U> bool big_endian(U& out) {
    if (left < sizeof(U)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
    p += sizeof(U);
    left -= sizeof(U);
    out = v;
    return true;
  }
  // The view points into the body and copies nothing, so it lives only as long as the body's
  // storage.
  bool run(std::uint32_t n, std::string_view& out) {
    if (left < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
};

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// A big-endian integer of type Wire, read as a signed value when Signed.
template <class Wire, bool Signed, class Out> bool read_int(cursor& c, Out& out) {
  Wire u;
  if (!c.big_endian(u)) return false;
  // With the sign bit set, 2^bits is subtracted: the byte 0xff becomes 255 - 256 = -1. Eight-byte
  // values are kept out because shifting a 64-bit one by 64 is undefined.
  if constexpr (Signed && sizeof(Wire) < 8) {
    constexpr int bits = 8 * sizeof(Wire);
    const std::int64_t v = static_cast<std::int64_t>(u);
    out = static_cast<Out>(u >> (bits - 1) ? v - (std::int64_t(1) << bits) : v);
  } else {
    out = static_cast<Out>(u); // int64: two's complement
  }
  return true;
}

// The MessagePack integer types after their type byte.
using int_reader = bool (*)(cursor&, std::int64_t&);
struct int_type {
  std::uint8_t type;
  int_reader read;
};
constexpr int_type int_types[] = {
    {0xcc, &read_int<std::uint8_t, false>},  {0xcd, &read_int<std::uint16_t, false>},
    {0xce, &read_int<std::uint32_t, false>}, {0xd0, &read_int<std::uint8_t, true>},
    {0xd1, &read_int<std::uint16_t, true>},  {0xd2, &read_int<std::uint32_t, true>},
    {0xd3, &read_int<std::uint64_t, true>},
};

// An integer of any MessagePack width whose value fits 32 signed bits.
bool read_code(cursor& c, std::int32_t& code) {
  std::uint8_t t;
  if (!c.byte(t)) return false;
  std::int64_t v = 0;
  bool ok = false;
  if (t <= 0x7f) {
    v = t;
    ok = true;
  } else if (t >= 0xe0) {
    // 0xff gives -1 and 0xe0 gives -32.
    v = std::int64_t(t) - 256; // negative fixint
    ok = true;
  } else if (t == 0xcf) {
    // unsigned 64 bits: taken as signed, the largest would look small
    std::uint64_t u = 0;
    ok = read_int<std::uint64_t, false>(c, u) && u <= std::uint64_t(std::numeric_limits<std::int32_t>::max());
    v = static_cast<std::int64_t>(u);
  } else {
    // A type byte not in the table leaves ok false, so the code is refused.
    for (const auto& it : int_types)
      if (it.type == t) ok = it.read(c, v);
  }
  if (!ok || !fits_int32(v)) return false;
  code = static_cast<std::int32_t>(v);
  return true;
}

// A string or bin value, or a boolean.
bool read_value(cursor& c, answer_scan& s) {
  std::uint8_t t;
  if (!c.byte(t)) return false;
  if (t == 0xc2 || t == 0xc3) {
    s.value = answer_scan::value_kind::boolean;
    s.flag = t == 0xc3;
    return true;
  }
  std::uint32_t n = 0;
  bool ok = true;
  if (t >= 0xa0 && t <= 0xbf) {
    // The low five bits hold the length: 0xa3 announces 3 bytes.
    n = t & 0x1fu;
  } else if (t == 0xd9 || t == 0xc4) {
    ok = read_int<std::uint8_t, false>(c, n);
  } else if (t == 0xda || t == 0xc5) {
    ok = read_int<std::uint16_t, false>(c, n);
  } else if (t == 0xdb || t == 0xc6) {
    ok = read_int<std::uint32_t, false>(c, n);
  } else {
    ok = false;
  }
  s.value = answer_scan::value_kind::text;
  // An announced length beyond the end of the body fails in run, before any view is made.
  return ok && c.run(n, s.text);
}

} // namespace

[[noreturn]] void answer_mismatch() { throw bad_answer_error(); }

// The bytes 92 00 a2 6f 6b scan as two elements, code 0 and the text "ok". usual is set last, so
// after an early return the other fields may be half filled and must not be used.
answer_scan scan_answer(std::string_view body) {
  answer_scan s;
  cursor c{reinterpret_cast<const unsigned char*>(body.data()), body.size()};
  std::uint8_t t;
  if (!c.byte(t)) return s;
  std::uint32_t n = 0;
  if (t >= 0x90 && t <= 0x9f) {
    n = t & 0x0fu;
  } else if (t == 0xdc) {
    if (!read_int<std::uint16_t, false>(c, n)) return s;
  } else if (t != 0xdd || !read_int<std::uint32_t, false>(c, n)) {
    return s;
  }
  // An empty array passes with code 0 and no value, which decode_answer returns as T{}.
  if (n > 2) return s;
  if (n >= 1 && !read_code(c, s.code)) return s;
  if (n == 2 && !read_value(c, s)) return s;
  s.usual = true;
  return s;
}

msgpack::object_handle unpack_answer(std::string_view body) {
  try {
    return unpack_body(body);
  } catch (const std::exception&) {
    answer_mismatch();
  }
}

} // namespace detail
} // namespace sms_rpc
