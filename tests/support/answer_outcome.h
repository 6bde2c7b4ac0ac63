#pragma once
// How a decoder of call answers ends, as a comparable text: "value:...",
// "logic:<message>" or "invalid:<message>". The tests and the fuzz target
// compare the in-place decoding with unpacking through it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace sms_test {

template <class T> std::string answer_outcome(T (*decode)(std::string_view), std::string_view body) {
  try {
    if constexpr (std::is_same_v<T, bool>)
      return decode(body) ? "value:true" : "value:false";
    else
      return "value:" + decode(body);
  } catch (const std::invalid_argument& e) {
    return std::string("invalid:") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic:") + e.what();
  }
}

} // namespace sms_test
