#pragma once
// The node's retained presence on the broker: online with its plugins and
// their media links, updated when a link changes or the connection comes
// back; offline from the last will when the host vanishes, or published by
// stop() on a clean shutdown. Threads: link changes arrive on the plugins'
// threads and connections on paho's; both only mark the text stale. The
// presence thread builds and publishes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PluginStatus.h"
#include "mqtt/group_membership.h"

namespace kavix_host {

class PahoMqttClient;

class MqttPresence {
public:
  struct Identity {
    std::string clientId;
    std::string prefix;
    std::string shareGroup;
  };

  // The last will: what the broker retains when the connection dies.
  static std::string willText(const Identity& identity);

  MqttPresence(std::shared_ptr<PahoMqttClient> client, Identity identity);
  ~MqttPresence();
  MqttPresence(const MqttPresence&) = delete;
  MqttPresence& operator=(const MqttPresence&) = delete;

  // Host thread, before start(): adds a plugin to the text; `status` is its
  // kvx::PluginStatusProvider, or null. Returns the index linkChanged() takes.
  std::size_t watch(const std::string& name, const std::string& guid, kvx::PluginStatusProvider* status);
  // Any thread (a plugin's link callback): remembers the state and wakes the
  // publisher, nothing more.
  void linkChanged(std::size_t index, const kvx::MediaLinkStatus& status);
  // Host thread, after the plugins have started: their state now, for those
  // that have not reported a change yet.
  void snapshot();
  void start();

  // Any thread, never waits: the text is published again soon.
  void changed();
  // Host thread: no more updates; publishes offline and waits (bounded) for
  // the broker to take it.
  void stop(std::chrono::milliseconds limit);

  // The text as it would be published now (for tests).
  std::string onlineText() const;

  // With a share group: "" while this member serves; otherwise why not
  // ("left share group g: media link down"), for /host/health.
  std::string groupNote() const;

  // The retained presence expires this long after it was published, and is
  // published again well inside it: a presence nobody refreshes (a host on
  // another broker, one that hangs) stops reading online within this bound.
  static constexpr std::chrono::seconds expiry{60};
  static constexpr std::chrono::seconds refresh{20};

private:
  struct Entry {
    std::string name;
    std::string guid;
    kvx::PluginStatusProvider* provider = nullptr; // read on the host thread only
    bool known = false;                            // link holds a state
    bool reported = false;                         // the state came from the plugin's callback
    kvx::MediaLinkStatus link;
  };
  void run();
  std::string text(bool online, const char* reason) const; // mutex_ held
  // paho's thread: another member's presence, retained or new.
  void peerSeen(const std::string& topic, const std::string& payload);
  bool ownLinkUp() const; // mutex_ held
  // paho's thread: a presence on this node's own topic, maybe another host's.
  void twinSeen(const std::string& payload);
  std::atomic<bool> twinWarned_{false};

  const std::shared_ptr<PahoMqttClient> client_;
  const Identity identity_;
  const std::string hostName_;

  mutable std::mutex mutex_; // guards every member below
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool stale_ = true;                      // this node's own presence is to be published
  bool peersChanged_ = false;              // a member's presence came: serving is to be weighed again
  std::map<std::string, PeerState> peers_; // the group's other members, by presence topic
  bool serving_ = true;
  bool stopping_ = false;
  bool stopped_ = false;

  std::thread thread_;
};

} // namespace kavix_host
