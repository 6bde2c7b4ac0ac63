#pragma once
// What the event stream writes: record kinds, record ids and the
// server-sent-event framing that no text from a plugin or the service can forge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavix_host::events {

enum class RecordKind {
  mediaEvent, // published by the media service
  pushReply,  // a plugin's answer to a message pushed by the host
  gap,        // the host's notice that records were lost
};

// "media_event", "push_reply", "gap": the record's `event:` field.
std::string_view kindName(RecordKind kind);

// A record's id is "<run>-<seq>": the run is chosen when the host starts, so
// an id kept across a restart is recognised as foreign instead of naming an
// unrelated record; seq counts from 1 within the run (0: before the first).
struct RecordId {
  std::uint32_t run = 0;
  std::uint64_t seq = 0;
};
std::string formatId(RecordId id);
// Exactly 8 lowercase hex digits, '-', decimal digits; anything else is empty.
std::optional<RecordId> parseId(std::string_view text);
// A run tag from the system's random source.
std::uint32_t newRunTag();

// Appends one record: "event:", "id:", one "data:" line per line of `data`,
// and the blank line that ends it. CR, LF and CRLF all end a line for a
// reader, so each of them starts a new "data:" line here: whatever `data`
// holds, it stays inside this record's data. `kind` and `id` are ours.
void appendSseRecord(std::string& out, std::string_view kind, std::string_view id, std::string_view data);

// `text` as a JSON string literal (quotes included): control characters
// escaped, bytes that are not UTF-8 replaced by U+FFFD, so that the result
// is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);
// Whether `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

} // namespace kavix_host::events
