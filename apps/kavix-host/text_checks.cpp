// Checks on texts from outside: UTF-8 validity.
#include "text_checks.h"

#include <cstddef>

namespace kavix_host {

// Empty text is valid.
bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 could start only overlong forms, and 80 to BF only continue a sequence; all of
    // them reach the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;  // overlong
      if (c == 0xED) high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;  // overlong
      if (c == 0xF4) high = 0x8F; // past U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read: a sequence cut off by the end of the text, such as E2 82, is
    // refused here.
    if (static_cast<std::size_t>(end - p) < len) return false;
    // ED A0 80, a surrogate, fails here because A0 is above 9F.
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

} // namespace kavix_host
