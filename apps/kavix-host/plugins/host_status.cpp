/*
 * Builds the health reply from values its caller has gathered, and writes media link changes to
 * the host's log from a separate thread. The reply is a plain computation without shared state;
 * both parts format addresses through hostPort. In the log, post() puts events on a bounded queue
 * under mutex_, and run() takes them out in batches and drops repeats of a state. start() has to
 * come before stop() for queued events to be written, since stop() only waits for a thread that
 * exists.
 */
#include "plugins/host_status.h"

#include <algorithm>
#include <sstream>

#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include "host_log.h"

namespace kavix_host {

std::string isoTimeUtc(std::int64_t unixMs) {
  // Poco::Timestamp counts microseconds, hence the factor 1000: 1500 ms becomes 1500000 and prints
  // as 1970-01-01T00:00:01.500Z.
  return Poco::DateTimeFormatter::format(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(unixMs) * 1000),
                                         "%Y-%m-%dT%H:%M:%S.%iZ");
}

std::string hostPort(const std::string& address, unsigned short port) {
  // Only an IPv6 literal holds a colon; without the brackets its last group and the port would run
  // together.
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

HostReply healthReply(const std::vector<PluginHealth>& plugins, MqttState mqtt, const MqttHealth& detail,
                      Poco::JSON::Object::Ptr webhooks) {
  // Each problem adds one entry to both lists, so an empty `down` also means there are no texts.
  std::vector<std::string> down;      // names, for machines
  std::vector<std::string> downTexts; // what and why, for people
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  for (const auto& plugin : plugins) {
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    entry->set("name", plugin.name);
    entry->set("guid", plugin.guid);
    entry->set("type", plugin.type);
    if (!plugin.link) {
      entry->set("link", "unknown");
    } else {
      const auto& link = *plugin.link;
      entry->set("link", link.up ? "up" : "down");
      entry->set("started", link.started);
      entry->set("address", hostPort(link.address, link.port));
      if (link.sinceUnixMs > 0) {
        entry->set("since", isoTimeUtc(link.sinceUnixMs));
        entry->set("since_unix_ms", link.sinceUnixMs);
      } else {
        // An empty Var is written as JSON null, so both keys are present even when the time is not
        // known.
        entry->set("since", Poco::Dynamic::Var());
        entry->set("since_unix_ms", Poco::Dynamic::Var());
      }
      entry->set("last_error", link.lastError);
      entry->set("reconnections", link.reconnections);
      entry->set("pending_calls", link.pendingCalls);
      if (!link.up) {
        down.push_back(plugin.name);
        std::string why = hostPort(link.address, link.port);
        if (!link.started) {
          why += ", not started";
        } else if (!link.lastError.empty()) {
          why += ", " + link.lastError;
        }
        downTexts.push_back("media link of " + plugin.name + " (" + why + ")");
      }
    }
    list->add(entry);
  }
  // A connected broker with a limitation still counts as down and turns the reply into a 503. This
  // excludes the disconnected case below, so "mqtt" is listed at most once.
  const bool limited = mqtt == MqttState::connected && !detail.limitation.empty();
  if (limited) {
    down.push_back("mqtt");
    downTexts.push_back("MQTT broker (" + detail.limitation + ")");
  }
  if (mqtt == MqttState::disconnected) {
    down.push_back("mqtt");
    downTexts.push_back(detail.problem.empty() ? "MQTT broker" : "MQTT broker (" + detail.problem + ")");
  }

  Poco::JSON::Object reply;
  if (down.empty()) {
    reply.set("code", 0);
    reply.set("msg", "ok");
  } else {
    std::string msg = "down: ";
    for (std::size_t i = 0; i < downTexts.size(); ++i) msg += (i ? "; " : "") + downTexts[i];
    reply.set("code", -1);
    reply.set("msg", msg);
    Poco::JSON::Array::Ptr names = new Poco::JSON::Array;
    for (const auto& name : down) names->add(name);
    reply.set("down", names);
  }
  reply.set("plugins", list);
  reply.set("mqtt", mqtt == MqttState::off         ? std::string("off")
                    : limited                      ? detail.limitation
                    : mqtt == MqttState::connected ? std::string("connected")
                    : detail.problem.empty()       ? std::string("disconnected")
                                                   : "down: " + detail.problem);
  if (mqtt != MqttState::off && !detail.broker.empty()) reply.set("mqtt_broker", detail.broker);
  if (mqtt != MqttState::off && !detail.version.empty()) reply.set("mqtt_version", detail.version);
  if (!detail.group.empty()) reply.set("mqtt_share_group", detail.group);
  if (webhooks) reply.set("webhooks", webhooks);
  std::ostringstream out;
  reply.stringify(out, 0, -1);
  return HostReply{down.empty() ? 200 : 503, "application/json", out.str()};
}

LinkEventLog::LinkEventLog(std::size_t queueLimit) : queueLimit_(queueLimit) {}

LinkEventLog::~LinkEventLog() { stop(); }

void LinkEventLog::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call changes nothing, and after stop() the thread cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void LinkEventLog::post(const std::string& plugin, const kvx::MediaLinkStatus& status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_) return;
    // hostStopping_ is copied at posting time, so a loss queued before hostStopping() is still
    // logged as a warning, even if it is written later.
    queue_.push_back(Event{plugin, status, hostStopping_});
  }
  ready_.notify_one();
}

void LinkEventLog::hostStopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  hostStopping_ = true;
}

void LinkEventLog::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  // The join happens without mutex_, which run() needs to finish; the joinable test lets the
  // destructor call stop() again.
  if (thread_.joinable()) thread_.join();
}

void LinkEventLog::run() {
  auto& log = Poco::Logger::get(hostLoggerName());
  for (;;) {
    std::deque<Event> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return; // stopping, and everything is logged
      // Taking the whole queue at once lets the log be written without the lock, so post() never
      // waits for it. The limit then counts only events that arrive afterwards.
      batch.swap(queue_);
    }
    for (const auto& event : batch) {
      auto known = std::find_if(logged_.begin(), logged_.end(), [&](const auto& p) { return p.first == event.plugin; });
      // Only up or down is compared: down, down with another error, up gives two lines. A plugin's
      // first report is always treated as a change.
      if (known != logged_.end() && known->second == event.status.up) continue; // a repeat of the same state
      if (known == logged_.end()) {
        logged_.emplace_back(event.plugin, event.status.up);
      } else {
        known->second = event.status.up;
      }
      const auto& s = event.status;
      const std::string where = hostPort(s.address, s.port);
      const bool expected = s.up || event.hostStopping;
      const auto priority = expected ? Poco::Message::PRIO_INFORMATION : Poco::Message::PRIO_WARNING;
      // The state was recorded above, so a change hidden by the log level still counts as the last
      // one seen.
      if (!log.is(priority)) continue;
      std::string text = "media link of " + event.plugin + (s.up ? " up: " : " down: ") + where;
      if (!s.up && !s.lastError.empty()) text += " (" + s.lastError + ")";
      if (!s.up && event.hostStopping) text += ", host stopping";
      Poco::Message message(hostLoggerName(), text, priority);
      message.set("plugin", event.plugin);
      message.set("link", s.up ? "up" : "down");
      message.set("address", where);
      if (!s.up) message.set("reason", s.lastError);
      log.log(message);
    }
  }
}

} // namespace kavix_host
