// Record kinds, ids and the event-stream framing.
#include "events/event_record.h"

#include <cstdio>
#include <random>

namespace kavix_host::events {

// Turns record kinds and ids into text, reads ids back, and builds the two formats that carry
// them: server-sent-event records and JSON strings. formatId and parseId share one layout, so a
// change to one needs the same change to the other. appendSseRecord and appendJsonString add to
// the caller's string and leave what it already holds. utf8Length is the one judge of valid UTF-8:
// isUtf8 uses it to refuse a text, appendJsonString to repair one.
std::string_view kindName(RecordKind kind) {
  switch (kind) {
  case RecordKind::mediaEvent:
    return "media_event";
  case RecordKind::pushReply:
    return "push_reply";
  case RecordKind::gap:
    return "gap";
  }
  return "gap";
}

std::string formatId(RecordId id) {
  // The longest id has 8 + 1 + 20 = 29 characters plus the terminator, so it fits; parseId's upper
  // bound is the same 29.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%llu", static_cast<unsigned>(id.run), static_cast<unsigned long long>(id.seq));
  return text;
}

std::optional<RecordId> parseId(std::string_view text) {
  if (text.size() < 10 || text.size() > 29 || text[8] != '-') return std::nullopt;
  RecordId id;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    id.run = id.run << 4 | digit;
  }
  for (std::size_t i = 9; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the unsigned product would wrap silently: after
    // 1844674407370955161 a digit of 5 still fits and a 6 is refused.
    if (id.seq > (UINT64_MAX - digit) / 10) return std::nullopt;
    id.seq = id.seq * 10 + digit;
  }
  return id;
}

std::uint32_t newRunTag() {
  std::random_device source;
  return static_cast<std::uint32_t>(source());
}

void appendSseRecord(std::string& out, std::string_view kind, std::string_view id, std::string_view data) {
  out += "event: ";
  out += kind;
  out += "\nid: ";
  out += id;
  out += "\ndata: ";
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      // CRLF is one line end: without this skip "a\r\nb" would gain an empty data line between its
      // two.
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
}

namespace {

// Length of the UTF-8 sequence at `text[i]`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  std::uint32_t value = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    value = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    value = b0 & 0x0fu;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    value = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xc0u) != 0x80u) return 0;
    value = value << 6 | (b & 0x3fu);
  }
  // The lead byte cannot rule these out: ed a0 80 has well-formed bytes but decodes to 0xd800, a
  // surrogate.
  if ((n == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) ||
      (n == 4 && (value < 0x10000 || value > 0x10ffff)))
    return 0;
  return n;
}

} // namespace

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      ++i;
      continue;
    case '\\':
      out += "\\\\";
      ++i;
      continue;
    case '\n':
      out += "\\n";
      ++i;
      continue;
    case '\r':
      out += "\\r";
      ++i;
      continue;
    case '\t':
      out += "\\t";
      ++i;
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text, i);
    // Steps over one byte only, so whatever follows a broken sequence is still examined: e2 82
    // before a quote gives two replacement characters, and the quote is still escaped.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

} // namespace kavix_host::events
