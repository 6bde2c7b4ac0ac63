#include "events/event_hub.h"

#include <algorithm>

#include <Poco/Logger.h>

#include "host_log.h"

namespace kavix_host {

EventStream::Status EventStream::collectLocked(std::vector<std::string>& out) {
  if (dropped_) return Status::dropped;
  if (closed_) return Status::closed;
  if (queue_.empty()) return Status::idle;
  out.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return Status::messages;
}

EventStream::Status EventStream::wait(std::vector<std::string>& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || dropped_ || !queue_.empty(); });
  return collectLocked(out);
}

void EventStream::setNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = std::move(notify);
}

EventStream::Status EventStream::take(std::vector<std::string>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  notified_ = false;
  return collectLocked(out);
}

bool EventStream::wakeLocked(bool always) {
  if (!notify_ || (notified_ && !always)) return false;
  notified_ = true;
  ++notifying_;
  return true;
}

void EventStream::runNotify() {
  notify_(); // not changed once the stream is offered anything
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --notifying_;
  }
  ready_.notify_all();
}

EventStream::Offer EventStream::offer(const std::string& message) {
  Offer result = Offer::queued;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || dropped_) return Offer::finished;
    if (queue_.size() >= limit_) {
      dropped_ = true;
      queue_.clear();
      result = Offer::droppedNow;
    } else {
      queue_.push_back(message);
    }
    // a reader busy with a write has not taken the last notice: it must
    // still learn at once that it was dropped
    wake = wakeLocked(result == Offer::droppedNow);
  }
  ready_.notify_all();
  if (wake) runNotify();
  return result;
}

void EventStream::close() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      closed_ = true;
      wake = wakeLocked(true);
    }
  }
  ready_.notify_all();
  if (wake) runNotify();
  // A notify under way on the hub thread ends before the reader may go.
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, std::chrono::seconds(2), [&] { return notifying_ == 0; });
}

bool EventStream::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_ || dropped_;
}

EventHub::EventHub(std::size_t queueLimit, std::size_t streamLimit)
    : queueLimit_(queueLimit), streamLimit_(streamLimit) {}

EventHub::~EventHub() { stop(std::chrono::milliseconds(0)); }

void EventHub::setPublisher(Publisher publisher) { publisher_ = std::move(publisher); }

void EventHub::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void EventHub::post(const std::string& source, std::string message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= queueLimit_) {
      ++dropped_;
      return;
    }
    queue_.push_back(Entry{source, std::move(message)});
  }
  ready_.notify_one();
}

std::shared_ptr<EventStream> EventHub::openStream() {
  auto stream = std::make_shared<EventStream>(streamLimit_);
  std::lock_guard<std::mutex> lock(streamsMutex_);
  if (streamsClosed_) return nullptr;
  streams_.push_back(stream);
  return stream;
}

void EventHub::closeStream(const std::shared_ptr<EventStream>& stream) {
  if (!stream) return;
  stream->close();
  std::lock_guard<std::mutex> lock(streamsMutex_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

void EventHub::closeStreams() {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streamsClosed_ = true;
    streams.swap(streams_);
  }
  for (auto& stream : streams) stream->close();
}

void EventHub::stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      drainUntil_ = std::chrono::steady_clock::now() + drain;
    }
  }
  ready_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  closeStreams();
}

void EventHub::run() {
  auto& log = Poco::Logger::get(hostLoggerName());
  for (;;) {
    Entry entry;
    bool have = false;
    std::size_t dropped = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_ != 0; });
      std::swap(dropped, dropped_);
      if (stopping_ && (queue_.empty() || std::chrono::steady_clock::now() >= drainUntil_)) return;
      if (!queue_.empty()) {
        entry = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      }
    }
    if (dropped != 0) log.warning("message queue full: %z plugin messages dropped", dropped);
    if (have) deliver(entry);
  }
}

void EventHub::deliver(const Entry& entry) {
  auto& log = Poco::Logger::get(hostLoggerName());
  if (log.information()) {
    constexpr std::size_t shown = 2000;
    std::string text = entry.message.size() > shown ? entry.message.substr(0, shown) + "..." : entry.message;
    log.information("message from %s: %s", entry.source, text);
  }
  if (publisher_) {
    try {
      publisher_(entry.message);
    } catch (const std::exception& e) {
      log.warning("publishing a plugin message failed: %s", std::string(e.what()));
    }
  }
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streams = streams_;
  }
  for (auto& stream : streams) {
    const auto offered = stream->offer(entry.message);
    if (offered == EventStream::Offer::queued) continue;
    if (offered == EventStream::Offer::droppedNow) log.warning("event stream reader too slow: dropped");
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
  }
}

} // namespace kavix_host
