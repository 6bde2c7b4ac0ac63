#pragma once
// Messages that plugins send to the host (media events, replies to pushed
// messages). post() runs on the plugins' I/O and worker threads: it only
// queues. The hub's own thread logs each message, publishes it (MQTT) and
// copies it to every open event stream; a stream that falls behind is
// dropped rather than slowing the others down.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavix_host {

// One reader of the message stream (an HTTP client of GET /host/messages).
// A reader either waits on its own thread (wait) or is told by a callback
// that there is something to take (setNotify, then take).
class EventStream {
public:
  enum class Status { messages, idle, closed, dropped };

  explicit EventStream(std::size_t limit) : limit_(limit) {}

  // Reader thread: waits up to `timeout` and moves the queued messages into `out`.
  Status wait(std::vector<std::string>& out, std::chrono::milliseconds timeout);

  // Before the stream is offered anything: `notify` runs, on the hub thread
  // or the one closing the stream, when messages were queued or the stream
  // ended, once until the next take(). It must return at once (it posts to
  // the reader's event loop); a drop and the end are told even before the
  // last notice was taken. Once close() has returned it runs no more.
  void setNotify(std::function<void()> notify);
  // Moves the queued messages into `out` without waiting.
  Status take(std::vector<std::string>& out);

  enum class Offer { queued, finished, droppedNow };
  // Hub thread: a stream over its limit is dropped (droppedNow, once).
  Offer offer(const std::string& message);
  void close();
  bool finished() const;

private:
  // Under the lock: whether the caller must run notify_ after unlocking
  // (`always`: even if the last notice was not taken yet).
  bool wakeLocked(bool always = false);
  void runNotify();
  Status collectLocked(std::vector<std::string>& out);

  const std::size_t limit_;
  mutable std::mutex mutex_; // guards every member below
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool dropped_ = false;
  std::function<void()> notify_;
  bool notified_ = false; // notify_ ran and take() has not followed yet
  int notifying_ = 0;     // notify_ calls under way (outside the lock)
};

class EventHub {
public:
  // Called on the hub thread for each message (the MQTT publication).
  using Publisher = std::function<void(const std::string&)>;

  explicit EventHub(std::size_t queueLimit = 10000, std::size_t streamLimit = 256);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Before start().
  void setPublisher(Publisher publisher);
  void start();

  // Any thread; never waits for anything but the queue's lock. A full queue
  // drops the message (counted and logged by the hub thread).
  void post(const std::string& source, std::string message);

  // A new reader, or nullptr once the streams have been closed.
  std::shared_ptr<EventStream> openStream();
  void closeStream(const std::shared_ptr<EventStream>& stream);
  // Ends every reader and refuses new ones (host shutdown).
  void closeStreams();

  // Delivers what is queued (for at most `drain`), then ends the hub thread.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(2000));

private:
  struct Entry {
    std::string source;
    std::string message;
  };
  void run();
  void deliver(const Entry& entry);

  const std::size_t queueLimit_;
  const std::size_t streamLimit_;
  Publisher publisher_; // set before start, read by the hub thread only

  std::mutex mutex_; // guards queue_, dropped_, stopping_, drainUntil_
  std::condition_variable ready_;
  std::deque<Entry> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drainUntil_{};

  std::mutex streamsMutex_; // guards streams_ and streamsClosed_
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool streamsClosed_ = false;

  std::thread thread_;
};

} // namespace kavix_host
