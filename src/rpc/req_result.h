#pragma once
// The raw body of one call response and its typed accessor.
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rpc/codec.h"
#include "rpc/errors.h"

namespace sms_rpc {

namespace detail {

[[noreturn]] void answer_mismatch();

// The usual answer shapes, read in place without unpacking: [], [code],
// [code, string or bin], [code, boolean], with a code in the 32-bit range.
// Anything else (more elements, other types, missing bytes) is left to the
// general decoder, so both always agree on what they both decode.
struct answer_scan {
  enum class value_kind { none, text, boolean };
  bool usual = false;
  std::int32_t code = 0;
  value_kind value = value_kind::none;
  std::string_view text;
  bool flag = false;
};
answer_scan scan_answer(std::string_view body);

msgpack::object_handle unpack_answer(std::string_view body);

template <class T> T read_value(const msgpack::object& o) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(read_string(o));
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(o);
  } else {
    try {
      return o.as<T>();
    } catch (const std::exception&) {
      answer_mismatch();
    }
  }
}

// Unpacks the whole body: every shape, every type.
template <class T> T decode_answer_general(std::string_view body) {
  if (body.empty()) throw service_error::body_lost();
  msgpack::object_handle h = unpack_answer(body);
  const msgpack::object& arr = h.get();
  const msgpack::object* code = array_element(arr, 0);
  const msgpack::object* value = array_element(arr, 1);
  if (code && read_int32(*code) != 0) throw service_error(std::string(value ? read_string(*value) : ""));
  if (!value) return T{};
  return read_value<T>(*value);
}

} // namespace detail

// A response body as the caller's result: the value; std::logic_error for an
// error answer (message: the service's text) or an empty body (the body read
// failed); std::invalid_argument "unpack failed: Args not match!" for a body
// that does not decode.
template <class T> T decode_answer(std::string_view body) {
  if (body.empty()) throw service_error::body_lost();
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    using kind = detail::answer_scan::value_kind;
    const detail::answer_scan s = detail::scan_answer(body);
    if (s.usual) {
      if (s.code != 0) {
        if (s.value == kind::text) throw service_error(std::string(s.text));
        if (s.value == kind::none) throw service_error("");
      } else if (s.value == kind::none) {
        return T{};
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (s.value == kind::text) return std::string(s.text);
      } else {
        if (s.value == kind::boolean) return s.flag;
      }
    }
  }
  return detail::decode_answer_general<T>(body);
}

class req_result {
public:
  req_result() = default;
  explicit req_result(std::string body) : body_(std::move(body)) {}

  // The link closed before the answer came. Handed over as a value rather
  // than as an abandoned promise, so no exception object is shared between
  // the I/O thread and the caller.
  static req_result link_closed() {
    req_result r;
    r.closed_ = true;
    return r;
  }
  bool is_link_closed() const { return closed_; }

  // Empty body: the body read for this call failed.
  bool empty() const { return body_.empty(); }
  const std::string& body() const { return body_; }

  // The result value; broken_promise_error when the link closed first,
  // otherwise as decode_answer.
  template <class T> T as() const {
    if (closed_) throw broken_promise_error();
    return decode_answer<T>(body_);
  }

private:
  std::string body_;
  bool closed_ = false;
};

} // namespace sms_rpc
