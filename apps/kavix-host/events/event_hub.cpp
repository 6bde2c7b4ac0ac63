// The hub of plugin messages: bounded queue, kinds and ids, replay window,
// MQTT, event-stream readers and webhooks.
#include "events/event_hub.h"

#include <algorithm>
#include <cstdio>

#include "Metrics.h"
#include "events/event_record.h"

namespace kavix_host::events {

namespace {

// what a queued message costs beside its text
constexpr std::size_t entryOverhead = 128;

// The kind's number indexes the array, so the array must list the kinds in the enum's order. The
// statics are set up once, on the first call, which registers all three series together; later
// calls only index.
kvx::metrics::Counter& relayed(RecordKind kind) {
  static const auto series = [](RecordKind k) -> kvx::metrics::Counter* {
    return &kvx::metrics::registry().counter("kavix_events_relayed_total", "Plugin messages relayed, by record kind",
                                             {{"kind", std::string(kindName(k))}});
  };
  static kvx::metrics::Counter* const counters[] = {series(RecordKind::mediaEvent), series(RecordKind::pushReply),
                                                    series(RecordKind::gap)};
  return *counters[static_cast<int>(kind)];
}
kvx::metrics::Counter& droppedMetric() {
  static auto& c = kvx::metrics::registry().counter("kavix_events_dropped_total",
                                                    "Plugin messages dropped because the relay queue was full");
  return c;
}
kvx::metrics::Counter& gapsMetric() {
  static auto& c = kvx::metrics::registry().counter(
      "kavix_event_stream_lost_total", "Records that event-stream readers were told they missed (gap records)");
  return c;
}
kvx::metrics::Gauge& queueBytesMetric() {
  static auto& g =
      kvx::metrics::registry().gauge("kavix_events_queue_bytes", "Bytes of plugin messages not yet relayed");
  return g;
}
kvx::metrics::Gauge& windowBytesMetric() {
  static auto& g = kvx::metrics::registry().gauge("kavix_event_window_bytes", "Bytes held for event-stream resumption");
  return g;
}
kvx::metrics::Gauge& windowRecordsMetric() {
  static auto& g =
      kvx::metrics::registry().gauge("kavix_event_window_records", "Records held for event-stream resumption");
  return g;
}

// A message as a log line shows it: at most 2000 bytes, line ends and other
// control characters escaped, so that it cannot forge further log lines
// (backslashes stay: JSON texts keep their own escapes readable).
std::string loggable(const std::string& message) {
  // The limit counts bytes of the message, not of the result: 2001 plain bytes give 2000 and
  // "...", while escapes can make the line longer than that.
  constexpr std::size_t shown = 2000;
  std::string out;
  const std::size_t n = std::min(message.size(), shown);
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for c < 0x20 and
    // be escaped, which would garble UTF-8 text.
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (message.size() > shown) out += "...";
  return out;
}

} // namespace

EventStream::EventStream(std::shared_ptr<ReplayWindow> window, Cursor cursor, std::size_t batchBytes)
    : window_(std::move(window)), batchBytes_(batchBytes), cursor_(cursor) {}

void EventStream::setNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = std::move(notify);
}

// Leftovers of an oversized record go first, and the window is asked only when there are none. A
// closed stream returns before `out` is cleared, so the caller's text is then untouched.
EventStream::Status EventStream::take(std::string& out, bool* more) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared under the lock before the window is examined: a record added later finds the flag down
  // and its wake() notifies again, so none is missed between the two.
  notified_ = false;
  if (more) *more = false;
  if (closed_) return Status::closed;
  out.clear();
  if (!partial_) {
    if (!window_->pending(cursor_)) return Status::idle;
    auto shared = window_->take(cursor_, batchBytes_, std::chrono::steady_clock::now());
    if (shared.lost > 0) gapsMetric().inc(shared.lost);
    out = std::move(shared.gap);
    // The loop stops at a record that does not fit, so nothing may follow such a record in the
    // batch.
    for (const auto& wire : shared.records) {
      // only the first record can be larger than a take: it goes in pieces
      if (out.size() + wire->size() > batchBytes_) {
        partial_ = wire;
        partialAt_ = 0;
        break;
      }
      out += *wire;
    }
  }
  if (partial_) {
    // With a batch of 262144 bytes, a record of 300000 gives 262144 now and 37856 on the next
    // take. Should the gap text already fill the batch, room is 0 and one byte is still copied, so
    // each take moves forward.
    const std::size_t room = out.size() < batchBytes_ ? batchBytes_ - out.size() : 0;
    const std::size_t n = std::min(std::max<std::size_t>(room, 1), partial_->size() - partialAt_);
    out.append(*partial_, partialAt_, n);
    partialAt_ += n;
    if (partialAt_ == partial_->size()) partial_.reset();
  }
  if (more) *more = partial_ || window_->pending(cursor_);
  return out.empty() ? Status::idle : Status::records;
}

EventStream::Status EventStream::wait(std::string& out, std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // partial_ is tested on its own because the window does not know of bytes left over here. The
    // lock ends with this block since take() locks the same mutex again; after a timeout take()
    // simply answers idle.
    ready_.wait_for(lock, timeout, [&] { return closed_ || partial_ || window_->pending(cursor_); });
  }
  return take(out);
}

// The caller holds mutex_. A true result has already been counted in notifying_, so the caller
// must follow it with runNotify() after unlocking. `always` lets close() notify even when an
// earlier notice has not been answered by a take().
bool EventStream::wakeLocked(bool always) {
  if (!notify_ || (notified_ && !always)) return false;
  notified_ = true;
  ++notifying_;
  return true;
}

// Runs without the lock, so the callback may itself call take(). The count drops only after the
// callback returns, and the notify_all lets a waiting close() see it.
void EventStream::runNotify() {
  notify_(); // not changed once the stream can be woken
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --notifying_;
  }
  ready_.notify_all();
}

void EventStream::wake() {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    notify = wakeLocked(false);
  }
  ready_.notify_all();
  if (notify) runNotify();
}

// Calling it again is harmless: the callback is not run a second time, but the wait for callbacks
// under way still happens.
void EventStream::close() {
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      closed_ = true;
      notify = wakeLocked(true);
    }
  }
  ready_.notify_all();
  if (notify) runNotify();
  // a notify under way on the hub thread ends before the reader may go
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, std::chrono::seconds(2), [&] { return notifying_ == 0; });
}

bool EventStream::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// The parameter is moved from at once, so the other members read settings_, which works because it
// is declared before them.
EventHub::EventHub(HubSettings settings, Poco::Logger& log)
    : settings_(std::move(settings)), log_(log), window_(std::make_shared<ReplayWindow>(settings_.window, newRunTag())),
      webhooks_(settings_.webhooks, log), queue_(settings_.queueBytes, settings_.queueCount) {}

EventHub::~EventHub() { stop(std::chrono::milliseconds(0)); }

void EventHub::setPublisher(Publisher publisher) { publisher_ = std::move(publisher); }

// The webhooks start before the thread that offers them events. A second call while the thread is
// joinable starts no other.
void EventHub::start() {
  webhooks_.start();
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void EventHub::pushed(const std::string& source) {
  std::lock_guard<std::mutex> lock(matchersMutex_);
  // Created at a plugin's first push and kept from then on; relay() looks it up by the same source
  // string that post() is given.
  auto& matcher = matchers_[source];
  if (!matcher) matcher = std::make_unique<ReplyMatcher>();
  matcher->pushed(std::chrono::steady_clock::now());
}

void EventHub::pushRefused(const std::string& source) {
  std::lock_guard<std::mutex> lock(matchersMutex_);
  // find() rather than [], which would insert a null matcher that relay() would then dereference.
  auto it = matchers_.find(source);
  if (it != matchers_.end()) it->second->refused();
}

void EventHub::post(const std::string& source, std::string message) {
  bool firstDrop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Must be computed before the move below empties the message. A message of 1000 bytes from a
    // source of 10 weighs 1138.
    const std::size_t bytes = message.size() + source.size() + entryOverhead;
    const std::size_t dropped = queue_.push(Entry{source, std::move(message), std::chrono::system_clock::now()}, bytes);
    // The count covers older entries pushed out, or the new message itself when it outweighs the
    // whole bound.
    if (dropped > 0) {
      lost_ += dropped;
      firstDrop = overflow_.hit(dropped);
      droppedMetric().inc(dropped);
    }
    queueBytesMetric().set(static_cast<std::int64_t>(queue_.bytes()));
  }
  ready_.notify_one();
  if (firstDrop) {
    log_.warning("event queue full (%z bytes): dropping the oldest plugin messages until it drains",
                 settings_.queueBytes);
  }
}

std::shared_ptr<EventStream> EventHub::openStream(const std::string* lastEventId) {
  auto stream = std::make_shared<EventStream>(window_, window_->cursorFor(lastEventId), settings_.streamBatchBytes);
  // The flag is tested and the stream added under one lock, so no stream can slip in after
  // closeStreams() has taken the list.
  std::lock_guard<std::mutex> lock(streamsMutex_);
  if (streamsClosed_) return nullptr;
  streams_.push_back(stream);
  return stream;
}

void EventHub::closeStream(const std::shared_ptr<EventStream>& stream) {
  if (!stream) return;
  // Closed before taking streamsMutex_, because close() runs the callback and may wait, which
  // would hold up the hub thread and other readers.
  stream->close();
  std::lock_guard<std::mutex> lock(streamsMutex_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void EventHub::closeStreams() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streamsClosed_ = true;
    // The list is emptied under the lock but closed outside it, so a callback that calls back into
    // the hub does not deadlock.
    streams.swap(streams_);
  }
  for (auto& stream : streams) stream->close();
}

std::size_t EventHub::readers() const {
  std::lock_guard<std::mutex> lock(streamsMutex_);
  return streams_.size();
}

void EventHub::stop(std::chrono::milliseconds drain) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call sets the deadline; a later one, such as the destructor's with 0, leaves
    // it as it is.
    if (!stopping_) {
      stopping_ = true;
      drainUntil_ = start + drain;
    }
  }
  ready_.notify_all();
  // The thread is joined before the webhooks stop, since relay() offers them events until it ends.
  // The id test keeps the hub thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Of a drain of 2000 ms, 500 spent on the queue leave the webhooks 1500; 2300 spent leave them
  // 0, not a negative time.
  webhooks_.stop(std::max(std::chrono::milliseconds(0), drain - spent));
  closeStreams();
}

void EventHub::run() {
  for (;;) {
    Entry entry;
    bool have = false;
    std::size_t lost = 0;
    std::size_t episode = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The deadline is looked at between entries, so a message already being relayed is finished
      // even when time has run out.
      if (stopping_ && (queue_.empty() || std::chrono::steady_clock::now() >= drainUntil_)) {
        const std::size_t left = queue_.clear();
        queueBytesMetric().set(0);
        lock.unlock();
        if (left > 0) log_.warning("%z plugin messages not relayed at shutdown", left);
        return;
      }
      // Takes the count and zeroes it in one step, so each drop is told to the readers once, ahead
      // of the next message relayed.
      std::swap(lost, lost_);
      entry = queue_.pop();
      have = true;
      queueBytesMetric().set(static_cast<std::int64_t>(queue_.bytes()));
      // an overflow ends once the queue is back under half its bound
      if (overflow_.open() && queue_.bytes() <= queue_.maxBytes() / 2) episode = overflow_.end();
    }
    // With the default bound of 64 MiB this comes at 32 MiB or less. The distance keeps a queue
    // that hovers near its limit from logging a new episode at every message.
    if (episode > 0) log_.warning("event queue: %z plugin messages dropped while it was full", episode);
    if (have) relay(entry, lost);
  }
}

void EventHub::relay(const Entry& entry, std::size_t lostBefore) {
  const auto now = std::chrono::steady_clock::now();
  if (lostBefore > 0) {
    // the dropped were older than anything still queued: the notice goes here
    window_->appendDropped(lostBefore, now);
  }
  // Stays a media event for a plugin that was never pushed to, as it has no matcher.
  RecordKind kind = RecordKind::mediaEvent;
  {
    std::lock_guard<std::mutex> lock(matchersMutex_);
    auto it = matchers_.find(entry.source);
    if (it != matchers_.end()) {
      // parsed under the lock only while a push of this plugin is unanswered
      kind = it->second->classify(entry.message, now);
    }
  }
  if (log_.information())
    log_.information("%s from %s: %s", std::string(kindName(kind)), entry.source, loggable(entry.message));
  // The record must be in the window before the streams are woken, because a woken reader looks
  // only there.
  const RecordId id = window_->append(kind, entry.message, now);
  relayed(kind).inc();
  const auto stats = window_->stats();
  windowBytesMetric().set(static_cast<std::int64_t>(stats.bytes));
  windowRecordsMetric().set(static_cast<std::int64_t>(stats.records));
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    // Copying the pointers keeps each stream alive if its reader leaves meanwhile, and lets wake()
    // run callbacks without streamsMutex_.
    streams = streams_;
  }
  for (auto& stream : streams) stream->wake();
  // Replies to pushes stay out of the webhooks. The id is the one the window gave the record, so
  // both paths name an event alike.
  if (kind == RecordKind::mediaEvent) webhooks_.offer(formatId(id), entry.source, entry.message, entry.time);
  // last: a publication may wait for the broker's window, the readers should not
  if (publisher_) {
    // An exception leaving the thread would end the process. A failed message is not tried again;
    // three failures in a row give one warning, and the next success logs that 3 failed.
    try {
      publisher_(entry.message);
      if (const std::size_t failed = publishFailures_.end())
        log_.warning("publishing plugin messages works again; %z failed meanwhile", failed);
    } catch (const std::exception& e) {
      if (publishFailures_.hit()) log_.warning("publishing a plugin message failed: %s", std::string(e.what()));
    }
  }
}

} // namespace kavix_host::events
