#pragma once
// The in-flight window of publications: those the broker has not yet
// acknowledged, bounded by mqtt.max_inflight; a publish beyond it waits
// (bounded) for room. Each has an id (paho's user context: an id, not a
// pointer, since paho may never complete a token of a lost connection),
// its kind and topic for the refusal's log line, and the access record of
// the request it answers. A reconnection forgets the old connection's
// publications (clean start): their completions, should any still come,
// find nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavix_host {

struct MqttAccessRecord;

enum class PublishKind { reply, presence, event };
const char* publishKindName(PublishKind kind);

class PublishWindow {
public:
  struct Pending {
    PublishKind kind = PublishKind::event;
    int qos = 0;
    std::string topic;
    std::shared_ptr<MqttAccessRecord> record;
  };

  explicit PublishWindow(std::size_t limit) : limit_(limit) {}

  // Any publishing thread: a place in the window, waiting at most `wait`
  // for one; its id, or none when there was no room.
  std::optional<std::uintptr_t> take(Pending pending, std::chrono::seconds wait);
  // The place of a publication paho refused or has completed (paho's
  // thread); what it was, unless it belonged to an earlier connection.
  std::optional<Pending> giveBack(std::uintptr_t id);
  // paho's thread, on each new connection: the publications forgotten.
  std::vector<Pending> restart();
  // Until every publication has been acknowledged (or the time is up).
  bool flush(std::chrono::milliseconds limit);

private:
  const std::size_t limit_;
  std::mutex mutex_; // guards pending_, nextId_, saturated_
  std::condition_variable changed_;
  std::map<std::uintptr_t, Pending> pending_;
  std::uintptr_t nextId_ = 1;
  bool saturated_ = false;
};

} // namespace kavix_host
