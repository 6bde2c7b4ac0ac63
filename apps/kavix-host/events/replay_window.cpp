// The replay window of the event stream and resumption after a reconnect.
#include "events/replay_window.h"

#include <algorithm>
#include <vector>

namespace kavix_host::events {

namespace {
// what an entry costs beside its text (the deque slot, the shared string)
constexpr std::size_t entryOverhead = 96;
} // namespace

ReplayWindow::ReplayWindow(WindowLimits limits, std::uint32_t run) : limits_(limits), run_(run) {}

RecordId ReplayWindow::append(RecordKind kind, std::string_view data, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const RecordId id{run_, lastSeq_ + 1};
  std::string wire;
  wire.reserve(data.size() + 48);
  appendSseRecord(wire, kindName(kind), formatId(id), data);
  if (wire.size() + entryOverhead > limits_.maxBytes) {
    // kept as a notice in its place, rather than emptying the window for it
    const auto size = wire.size();
    wire.clear();
    appendSseRecord(wire, kindName(RecordKind::gap), formatId(id),
                    "{\"lost\":1,\"first\":\"" + formatId(id) + "\",\"last\":\"" + formatId(id) +
                        "\",\"reason\":\"too_large\",\"bytes\":" + std::to_string(size) + "}");
  }
  return pushLocked(1, std::move(wire), now);
}

RecordId ReplayWindow::appendDropped(std::uint64_t lost, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lost == 0) lost = 1;
  const RecordId first{run_, lastSeq_ + 1};
  const RecordId last{run_, lastSeq_ + lost};
  std::string wire;
  appendSseRecord(wire, kindName(RecordKind::gap), formatId(last),
                  "{\"lost\":" + std::to_string(lost) + ",\"first\":\"" + formatId(first) + "\",\"last\":\"" +
                      formatId(last) + "\",\"reason\":\"overflow\"}");
  return pushLocked(lost, std::move(wire), now);
}

RecordId ReplayWindow::pushLocked(std::uint64_t span, std::string wire, Clock::time_point now) {
  const std::uint64_t firstSeq = lastSeq_ + 1;
  lastSeq_ += span;
  bytes_ += wire.size() + entryOverhead;
  entries_.push_back(Entry{firstSeq, lastSeq_, now, std::make_shared<const std::string>(std::move(wire))});
  evictLocked(now);
  return RecordId{run_, lastSeq_};
}

void ReplayWindow::evictLocked(Clock::time_point now) {
  while (!entries_.empty() && (bytes_ > limits_.maxBytes || entries_.size() > limits_.maxRecords ||
                               now - entries_.front().at > limits_.maxAge)) {
    bytes_ -= entries_.front().wire->size() + entryOverhead;
    entries_.pop_front();
  }
}

Cursor ReplayWindow::cursorFor(const std::string* lastEventId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lastEventId) return Cursor{lastSeq_, false};
  const auto id = parseId(*lastEventId);
  if (!id || id->run != run_ || id->seq > lastSeq_) return Cursor{0, true};
  return Cursor{id->seq, false};
}

bool ReplayWindow::pending(const Cursor& cursor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursor.foreign || cursor.after < lastSeq_;
}

ReplayWindow::Shared ReplayWindow::take(Cursor& cursor, std::size_t maxBytes, Clock::time_point now) {
  Shared out;
  std::lock_guard<std::mutex> lock(mutex_);
  evictLocked(now);
  const std::uint64_t first = firstKeptLocked();
  if (cursor.foreign || cursor.after + 1 < first) {
    // Everything between the reader's last record and the oldest kept is
    // gone; for a foreign id only this run's losses can be counted.
    const std::uint64_t from = cursor.foreign ? 1 : cursor.after + 1;
    const std::uint64_t lost = first - from;
    std::string data = "{\"lost\":" + std::to_string(lost);
    if (lost > 0) {
      data += ",\"first\":\"" + formatId({run_, from}) + "\",\"last\":\"" + formatId({run_, first - 1}) + "\"";
    }
    data += cursor.foreign ? ",\"reason\":\"unknown_id\"}" : ",\"reason\":\"expired\"}";
    // its id is that of the last record lost, so that a reader that
    // reconnects after it resumes behind the hole
    appendSseRecord(out.gap, kindName(RecordKind::gap), formatId({run_, first - 1}), data);
    out.lost = lost;
    cursor = Cursor{first - 1, false};
  }
  if (cursor.after < lastSeq_) {
    // the first entry whose id is past the cursor (ids grow along the deque)
    auto it = std::upper_bound(entries_.begin(), entries_.end(), cursor.after,
                               [](std::uint64_t after, const Entry& e) { return after < e.seq; });
    std::size_t bytes = out.gap.size();
    for (; it != entries_.end(); ++it) {
      if (!out.records.empty() && bytes + it->wire->size() > maxBytes) break;
      bytes += it->wire->size();
      out.records.push_back(it->wire);
      cursor.after = it->seq;
    }
  }
  out.more = cursor.after < lastSeq_;
  return out;
}

ReplayWindow::Batch ReplayWindow::read(Cursor& cursor, std::size_t maxBytes, Clock::time_point now) {
  auto shared = take(cursor, maxBytes, now);
  // copied outside the window's lock: the hub does not wait for a reader's copy
  Batch batch;
  batch.records = shared.records.size() + (shared.gap.empty() ? 0 : 1);
  std::size_t size = shared.gap.size();
  for (const auto& wire : shared.records) size += wire->size();
  batch.text = std::move(shared.gap);
  batch.text.reserve(size);
  for (const auto& wire : shared.records) batch.text += *wire;
  batch.lost = shared.lost;
  batch.more = shared.more;
  return batch;
}

ReplayWindow::Stats ReplayWindow::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s;
  s.records = entries_.size();
  s.bytes = bytes_;
  s.firstSeq = entries_.empty() ? 0 : entries_.front().firstSeq;
  s.lastSeq = lastSeq_;
  return s;
}

} // namespace kavix_host::events
