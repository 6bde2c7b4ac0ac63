#pragma once
// What the host tells about the plugins' media links: the /host/health
// reply, and one log line per change of a link.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>

#include "PluginStatus.h"
#include "http/host_hooks.h"

namespace kavix_host {

struct PluginHealth {
  std::string name;
  std::string guid;
  int type = 0;
  // Empty for a plugin without kvx::PluginStatusProvider: its link is
  // "unknown" and does not make the host unhealthy.
  std::optional<kvx::MediaLinkStatus> link;
};

enum class MqttState { off, connected, disconnected };
struct MqttHealth {
  std::string problem; // why disconnected: "not authorized", ...; "" when unknown
  std::string broker;  // the broker in use (or last used)
  std::string version; // "5" or "3.1.1": the MQTT version of that connection
  // while connected: what the broker will not do that the host was set up
  // for ("share groups not supported by the broker"); the host is then down
  std::string limitation;
  std::string group; // "" while serving; else why this share-group member left
};

// 200 and "msg":"ok" when every known link (and the broker, when one is
// configured) is up; 503 otherwise, with "down" naming what is down. Builds
// the reply from the values given: it never waits for anything.
// "mqtt" reads "connected", "off", "disconnected" or "down: <why>" when
// the reason is known; "mqtt_broker" names the broker in use. `webhooks`
// (when not null) becomes the "webhooks" member.
HostReply healthReply(const std::vector<PluginHealth>& plugins, MqttState mqtt, const MqttHealth& detail = {},
                      Poco::JSON::Object::Ptr webhooks = nullptr);

// "2026-01-01T12:00:00.000Z"
std::string isoTimeUtc(std::int64_t unixMs);
// "127.0.0.1:9527", "[::1]:9527"
std::string hostPort(const std::string& address, unsigned short port);

// Logs link changes on a thread of its own, since plugins report them on
// their own threads (which must not wait for a log write): down at warning
// and up at information, each once per change however often a plugin repeats
// the same state.
class LinkEventLog {
public:
  explicit LinkEventLog(std::size_t queueLimit = 1000);
  ~LinkEventLog();
  LinkEventLog(const LinkEventLog&) = delete;
  LinkEventLog& operator=(const LinkEventLog&) = delete;

  void start();
  // Any thread; only queues (a full queue drops the event).
  void post(const std::string& plugin, const kvx::MediaLinkStatus& status);
  // From now on a link that goes down is the host's doing: logged at
  // information, not as a warning.
  void hostStopping();
  // Logs what is queued, then ends the thread. Host thread, once no plugin
  // can post any more.
  void stop();

private:
  struct Event {
    std::string plugin;
    kvx::MediaLinkStatus status;
    bool hostStopping;
  };
  void run();

  const std::size_t queueLimit_;
  std::mutex mutex_; // guards queue_, stopping_, hostStopping_
  std::condition_variable ready_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  bool hostStopping_ = false;
  std::thread thread_;
  // log thread only: the state last logged per plugin
  std::vector<std::pair<std::string, bool>> logged_;
};

} // namespace kavix_host
