#pragma once
// The raw body of one call response and its typed accessor.
#include <stdexcept>
#include <string>
#include <utility>

#include "codec.h"

namespace sms_rpc {

class req_result {
public:
  req_result() = default;
  explicit req_result(std::string body) : body_(std::move(body)) {}

  // Empty body: the body read for this call failed.
  bool empty() const { return body_.empty(); }
  const std::string& body() const { return body_; }

  // The result value; std::logic_error for an error answer (message: the
  // service's text), std::invalid_argument for a body that does not decode.
  template <class T> T as() const {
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
};

} // namespace sms_rpc
