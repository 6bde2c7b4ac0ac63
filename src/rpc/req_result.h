#pragma once
// The raw body of one call response and its typed accessor.
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "rpc/codec.h"

namespace sms_rpc {

// The library's own future_error reads "std::future_error: Broken promise";
// callers of this client are promised the plain text.
class broken_promise_error : public std::future_error {
public:
  broken_promise_error() : std::future_error(std::future_errc::broken_promise) {}
  const char* what() const noexcept override { return "broken promise"; }
};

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
  // std::logic_error for an error answer (message: the service's text),
  // std::invalid_argument for a body that does not decode.
  template <class T> T as() const {
    if (closed_) throw broken_promise_error();
    if (body_.empty()) throw std::logic_error("");
    msgpack::object_handle h = unpack_or_mismatch();
    const msgpack::object& arr = h.get();
    const msgpack::object* code = array_element(arr, 0);
    const msgpack::object* value = array_element(arr, 1);
    if (code && read_int32(*code) != 0) throw std::logic_error(std::string(value ? read_string(*value) : ""));
    if (!value) return T{};
    return read_value<T>(*value);
  }

private:
  msgpack::object_handle unpack_or_mismatch() const;

  template <class T> static T read_value(const msgpack::object& o) {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::string(read_string(o));
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_bool(o);
    } else {
      try {
        return o.as<T>();
      } catch (const std::exception&) {
        throw std::invalid_argument("unpack failed: Args not match!");
      }
    }
  }

  std::string body_;
  bool closed_ = false;
};

} // namespace sms_rpc
