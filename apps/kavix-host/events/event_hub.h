#pragma once
// Messages that plugins send to the host (media events, replies to pushed
// messages), on their way to the log, MQTT, the event stream's readers and
// the webhooks. post() runs on the plugins' I/O and worker threads and only
// queues, in a queue bounded by bytes and count that drops its oldest. The
// hub's own thread gives each message its kind and id, keeps it in the
// replay window, publishes it and wakes the readers; a drop becomes a `gap`
// record in the window, so that no reader loses records silently.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>

#include "events/bounded_queue.h"
#include "events/episode.h"
#include "events/replay_window.h"
#include "events/reply_matcher.h"
#include "events/webhook_dispatcher.h"

namespace kavix_host::events {

struct HubSettings {
  std::size_t queueBytes = std::size_t{64} * 1024 * 1024; // messages not yet relayed
  std::size_t queueCount = 10000;
  WindowLimits window;                                    // what reconnecting readers can get back
  std::size_t streamBatchBytes = std::size_t{256} * 1024; // a reader's text per take()
  std::vector<WebhookSettings> webhooks;
};

// One reader of the event stream: a cursor in the replay window. A reader
// either waits on its own thread (wait) or is told by a callback that there
// is something to take (setNotify, then take). A slow reader holds no copy
// of what it has not read; if it falls out of the window it gets a gap.
class EventStream {
public:
  enum class Status { records, idle, closed };

  EventStream(std::shared_ptr<ReplayWindow> window, Cursor cursor, std::size_t batchBytes);

  // Before the stream can be woken: `notify` runs, on the hub thread or
  // the one closing the stream, when records were added or the stream
  // ended, once until the next take(). It must return at once; once close()
  // has returned it runs no more.
  void setNotify(std::function<void()> notify);
  // Reader: the next records, framed, at most about the batch size (a
  // larger record comes in pieces over several takes), without waiting;
  // `more` tells that records remain (take again once this text is written).
  Status take(std::string& out, bool* more = nullptr);
  // Reader thread: waits up to `timeout` for records, then takes them.
  Status wait(std::string& out, std::chrono::milliseconds timeout);

  // Relay thread: records were added.
  void wake();
  void close();
  bool closed() const;

private:
  bool wakeLocked(bool always);
  void runNotify();

  const std::shared_ptr<ReplayWindow> window_;
  const std::size_t batchBytes_;
  mutable std::mutex mutex_; // guards the members below (and the cursor's reads of the window)
  std::condition_variable ready_;
  Cursor cursor_;
  // A record larger than a take, written over several: the stream holds a
  // reference to it, not a copy, and copies one take's worth at a time.
  std::shared_ptr<const std::string> partial_;
  std::size_t partialAt_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
  bool notified_ = false; // notify_ ran and take() has not followed yet
  int notifying_ = 0;     // notify_ calls under way (outside the lock)
};

class EventHub {
public:
  // Called on the hub thread for each message (the MQTT publication).
  using Publisher = std::function<void(const std::string&)>;

  // Throws std::invalid_argument when a webhook's CA file cannot be used.
  EventHub(HubSettings settings, Poco::Logger& log);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Before start().
  void setPublisher(Publisher publisher);
  void start();

  // Any thread: the host pushes a message to plugin `source` (told before
  // it hands it over); its reply is told apart from the plugin's media
  // events. pushRefused: the plugin did not take it.
  void pushed(const std::string& source);
  void pushRefused(const std::string& source);
  // Any thread; never waits for anything but the queue's lock.
  void post(const std::string& source, std::string message);

  // A new reader resuming after `lastEventId` (nullptr: from now on), or
  // nullptr once the streams have been closed.
  std::shared_ptr<EventStream> openStream(const std::string* lastEventId);
  void closeStream(const std::shared_ptr<EventStream>& stream);
  // Ends every reader and refuses new ones (host shutdown).
  void closeStreams();

  // Relays what is queued (for at most `drain`), ends the hub thread, then
  // gives the webhooks the rest of `drain` and closes the streams.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(2000));

  const WebhookDispatcher& webhooks() const { return webhooks_; }
  ReplayWindow::Stats windowStats() const { return window_->stats(); }
  std::size_t readers() const;

private:
  struct Entry {
    std::string source;
    std::string message;
    std::chrono::system_clock::time_point time;
  };
  void run();
  void relay(const Entry& entry, std::size_t lostBefore);

  const HubSettings settings_;
  Poco::Logger& log_;
  Publisher publisher_;     // set before start, read by the hub thread only
  Episode publishFailures_; // hub thread only
  const std::shared_ptr<ReplayWindow> window_;
  WebhookDispatcher webhooks_;

  std::mutex mutex_; // guards the members below up to the next blank line
  std::condition_variable ready_;
  DropOldestQueue<Entry> queue_;
  Episode overflow_;
  std::size_t lost_ = 0; // dropped, not yet told to the readers
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drainUntil_{};

  std::mutex matchersMutex_; // guards matchers_
  std::map<std::string, std::unique_ptr<ReplyMatcher>> matchers_;

  mutable std::mutex streamsMutex_; // guards streams_ and streamsClosed_
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool streamsClosed_ = false;

  std::thread thread_;
};

} // namespace kavix_host::events
