#pragma once
// The records the event stream sent lately, kept so that a reader that
// reconnects (Last-Event-ID) misses nothing. Bounded by bytes, by count and
// by age; a reader that comes back after its records left the window is told
// so by a `gap` record with the number lost. Readers share the records: a
// reader costs a cursor, not a copy of what it has not read yet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_record.h"

namespace kavix_host::events {

using Clock = std::chrono::steady_clock;

struct WindowLimits {
  std::size_t maxBytes = std::size_t{16} * 1024 * 1024;
  std::size_t maxRecords = 100000;
  std::chrono::milliseconds maxAge = std::chrono::minutes(5);
};

// Where a reader stands: it has seen every record up to `after` (a seq of
// this run). `foreign`: the reader named an id of another run, or one that
// was never issued; it gets the whole window after a gap notice.
struct Cursor {
  std::uint64_t after = 0;
  bool foreign = false;
};

class ReplayWindow {
public:
  ReplayWindow(WindowLimits limits, std::uint32_t run);
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;

  // Any thread: gives the record the next id, keeps it with its framing,
  // and lets the oldest go past the bounds. Returns its id.
  RecordId append(RecordKind kind, std::string_view data, Clock::time_point now);
  // A notice that `lost` messages (at least 1) were dropped before they got
  // here: it takes their `lost` ids, its own being the last of them, so that
  // ids count messages and a reader that misses the notice itself still
  // counts each of them in its own gap.
  RecordId appendDropped(std::uint64_t lost, Clock::time_point now);

  // A new reader: without a Last-Event-ID it starts after the newest record
  // (it gets what comes next); with one it resumes after that record.
  Cursor cursorFor(const std::string* lastEventId) const;

  struct Batch {
    std::string text;        // complete records, framed
    std::size_t records = 0; // how many, a gap notice included
    std::uint64_t lost = 0;  // the count in the gap notice sent, if any
    bool more = false;       // records remain after this batch
  };
  // Reader: the records after `cursor`, about `maxBytes` of them (at least
  // one), preceded by a gap notice when the reader's next record has left
  // the window. Advances the cursor.
  Batch read(Cursor& cursor, std::size_t maxBytes, Clock::time_point now);
  // The same records, shared with the window instead of copied: the gap
  // notice's text (if any) and the framed records in order.
  struct Shared {
    std::string gap;
    std::vector<std::shared_ptr<const std::string>> records;
    std::uint64_t lost = 0;
    bool more = false;
  };
  Shared take(Cursor& cursor, std::size_t maxBytes, Clock::time_point now);
  // True when `cursor` has something to read.
  bool pending(const Cursor& cursor) const;

  struct Stats {
    std::size_t records = 0;
    std::size_t bytes = 0;
    std::uint64_t firstSeq = 0; // the oldest kept (0: none)
    std::uint64_t lastSeq = 0;  // the newest issued (0: none)
  };
  Stats stats() const;
  std::uint32_t run() const { return run_; }

private:
  struct Entry {
    std::uint64_t firstSeq; // the first id it stands for (below seq: a notice of dropped messages)
    std::uint64_t seq;      // its id
    Clock::time_point at;
    std::shared_ptr<const std::string> wire;
  };
  void evictLocked(Clock::time_point now);
  RecordId pushLocked(std::uint64_t span, std::string wire, Clock::time_point now);
  std::uint64_t firstKeptLocked() const { return entries_.empty() ? lastSeq_ + 1 : entries_.front().firstSeq; }

  const WindowLimits limits_;
  const std::uint32_t run_;
  mutable std::mutex mutex_; // guards the members below
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t lastSeq_ = 0;
};

} // namespace kavix_host::events
