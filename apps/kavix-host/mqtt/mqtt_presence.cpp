// Builds and publishes the node's retained presence on its own thread.
#include "mqtt/mqtt_presence.h"

#include <unistd.h>

#include <sstream>

#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include "host_log.h"
#include "mqtt/mqtt_client.h"

#ifndef KAVIX_PRESENCE_VERSION
// A definition given to the compiler wins; this fallback only keeps the presence's "version" field
// filled.
#define KAVIX_PRESENCE_VERSION "unknown"
#endif

namespace kavix_host {

namespace {

// How long run() waits before it repeats a publish that failed while the client was connected.
constexpr auto retryPause = std::chrono::seconds(1);
Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

std::string localHostName() {
  // Zeroed and passed one byte short: gethostname need not terminate a name it cuts off, so the
  // last byte stays as the terminator.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Poco formats a Timestamp in UTC, so the literal Z is true; %i is the three-digit millisecond
// part.
std::string isoTime(const Poco::Timestamp& at) { return Poco::DateTimeFormatter::format(at, "%Y-%m-%dT%H:%M:%S.%iZ"); }

// Shared by the will and the live presence, so both carry the same identity fields and differ in
// "online" and in what their callers add.
Poco::JSON::Object::Ptr identityObject(const MqttPresence::Identity& identity, const std::string& host, bool online) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
  object->set("online", online);
  object->set("client_id", identity.clientId);
  object->set("host", host);
  object->set("prefix", identity.prefix);
  object->set("share_group", identity.shareGroup);
  object->set("version", std::string(KAVIX_PRESENCE_VERSION));
  return object;
}

// Indent 0 with step -1 makes Poco write the object on one line, without padding.
std::string compact(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out, 0, -1);
  return out.str();
}

} // namespace

// Built from the identity and host name alone, so a will carries neither the plugins nor the
// serving state.
std::string MqttPresence::willText(const Identity& identity) {
  auto object = identityObject(identity, localHostName(), false);
  // no time: the broker sends this text long after it was written
  object->set("reason", "connection lost");
  return compact(*object);
}

MqttPresence::MqttPresence(std::shared_ptr<PahoMqttClient> client, Identity identity)
    : client_(std::move(client)), identity_(std::move(identity)), hostName_(localHostName()) {}

// Ends the thread without publishing anything; the offline presence comes from stop(). After
// stop() the thread is already joined and this does nothing more.
MqttPresence::~MqttPresence() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The returned index is what linkChanged() expects. Entries are only ever appended, so it stays
// valid. The provider is kept as a bare pointer and must outlive any later snapshot(); null means
// its link is known only through linkChanged().
std::size_t MqttPresence::watch(const std::string& name, const std::string& guid, kvx::PluginStatusProvider* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry entry;
  entry.name = name;
  entry.guid = guid;
  entry.provider = status;
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

// Copies the provider pointers under the lock but queries them without it, so a provider that
// calls linkChanged() meanwhile does not deadlock.
void MqttPresence::snapshot() {
  std::vector<std::pair<std::size_t, kvx::PluginStatusProvider*>> providers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].provider) providers.emplace_back(i, entries_[i].provider);
    }
  }
  for (const auto& [index, provider] : providers) {
    const kvx::MediaLinkStatus status = provider->mediaLinkStatus(); // never blocks on the service
    std::lock_guard<std::mutex> lock(mutex_);
    auto& entry = entries_[index];
    // a change reported meanwhile is newer than this reading
    if (!entry.reported) {
      entry.link = status;
      entry.known = true;
      stale_ = true;
    }
  }
  wake_.notify_all();
}

void MqttPresence::linkChanged(std::size_t index, const kvx::MediaLinkStatus& status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= entries_.size() || stopped_) return;
    auto& entry = entries_[index];
    entry.link = status;
    entry.known = true;
    // Set for good: from here on snapshot() leaves this entry alone.
    entry.reported = true;
    stale_ = true;
  }
  wake_.notify_all();
}

// Only marks the text as out of date; run() builds it when it wakes, so several changes in quick
// succession can end in one publish.
void MqttPresence::changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stale_ = true;
  }
  wake_.notify_all();
}

// The callbacks given to the client hold a bare this, so the object must exist for as long as the
// client can call them.
void MqttPresence::start() {
  if (thread_.joinable()) return;
  const std::string& own = client_->presenceTopic();
  if (!identity_.shareGroup.empty()) {
    // the group's members publish beside this one: <prefix>/kxsms/presence/<client id>
    client_->watch(own.substr(0, own.rfind('/')) + "/+",
                   [this](const std::string& topic, const std::string& payload) { peerSeen(topic, payload); });
  } else {
    // another host publishing here would also take this node's requests
    client_->watch(own, [this](const std::string&, const std::string& payload) { twinSeen(payload); });
  }
  thread_ = std::thread([this] { run(); });
}

void MqttPresence::peerSeen(const std::string& topic, const std::string& payload) {
  // The wildcard also matches this node's own presence, which must not count as a peer.
  if (topic == client_->presenceTopic()) return;
  const auto peer = peerFromPresence(payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (peer) {
      peers_[topic] = *peer;
      // Arrival by this host's steady clock, the one run() passes to shouldServe(), so the peers'
      // wall clocks do not matter.
      peers_[topic].seen = std::chrono::steady_clock::now();
    } else {
      peers_.erase(topic); // an expired presence arrives empty
    }
    // Not stale_: answering each member's presence with one's own would
    // have the members echo each other without end.
    peersChanged_ = true;
  }
  wake_.notify_all();
}

void MqttPresence::twinSeen(const std::string& payload) {
  Poco::JSON::Object::Ptr object;
  try {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    object = parser.parse(payload).extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    return;
  }
  // A presence without "online" counts as offline; an empty payload fails to parse and has already
  // returned above.
  if (!object || !object->optValue("online", false)) return;
  const std::string other = object->optValue<std::string>("client_id", "");
  // The exchange comes last, so this node's own presence does not use up the single warning.
  if (other.empty() || other == identity_.clientId || twinWarned_.exchange(true)) return;
  log().warning("MQTT presence topic %s also shows %s (client id %s, host %s) online: two hosts without a topic "
                "prefix or share group on one broker take the same requests and overwrite each other's presence; "
                "give each its own mqtt.topic_prefix (a run of this host that the broker has not yet seen go looks "
                "the same)",
                client_->presenceTopic(), other, other, object->optValue<std::string>("host", "?"));
}

// The caller holds mutex_. A link not yet known counts as up: with one unknown and one up the
// result is true, and one known to be down makes it false. No entries give true.
bool MqttPresence::ownLinkUp() const {
  for (const auto& entry : entries_) {
    if (entry.known && !entry.link.up) return false;
  }
  return true;
}

std::string MqttPresence::groupNote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (serving_ || identity_.shareGroup.empty()) return "";
  return "left share group " + identity_.shareGroup + ": media link down";
}

void MqttPresence::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // the members' presences wake this thread too: the refresh keeps its own time
  auto refreshAt = std::chrono::steady_clock::now() + refresh;
  for (;;) {
    // woken by a change, or to refresh the presence well inside its expiry
    if (!wake_.wait_until(lock, refreshAt, [&] { return stopping_ || stale_ || peersChanged_; })) stale_ = true;
    if (stopping_) return;
    // Cleared before the peers are weighed: a presence that arrives while the lock is released
    // below sets it again and brings another round.
    peersChanged_ = false;
    if (!identity_.shareGroup.empty()) {
      const bool serve = shouldServe(ownLinkUp(), peers_, std::chrono::steady_clock::now(), expiry);
      if (serve != serving_) {
        // Released for the broker's answer, so that peerSeen() and linkChanged() are not held up
        // behind it.
        lock.unlock();
        // health and presence tell the change once the broker has it
        if (!client_->setServing(serve)) {
          log().warning("MQTT share group %s: the broker did not confirm the %s in time", identity_.shareGroup,
                        std::string(serve ? "subscriptions" : "unsubscription"));
        }
        lock.lock();
        serving_ = serve;
        stale_ = true; // the presence tells whether this member serves
        lock.unlock();
        if (serve) {
          log().information("MQTT share group %s: taking requests again", identity_.shareGroup);
        } else {
          log().warning("MQTT share group %s: left while the media link is down; another member serves",
                        identity_.shareGroup);
        }
        lock.lock();
      }
    }
    if (!stale_) continue; // only another member's presence changed: nothing of this node's to tell
    // Cleared under the same lock that builds the text, so a change during the publish marks it
    // stale again and is not lost.
    stale_ = false;
    refreshAt = std::chrono::steady_clock::now() + refresh;
    const std::string online = text(true, nullptr);
    lock.unlock();
    const bool sent = client_->publishPresence(online, 1, static_cast<int>(expiry.count()));
    // not connected: the next connection asks again; connected but no room: try once more later
    const bool retry = !sent && client_->connected();
    lock.lock();
    if (retry) {
      // Only stopping cuts the pause short; changes made meanwhile go into the text built on the
      // next round.
      wake_.wait_for(lock, retryPause, [&] { return stopping_; });
      stale_ = true;
    }
  }
}

// The thread is joined before the offline text goes out, otherwise an online presence still being
// sent could replace it. The limit bounds only the flush, not the join. A second call returns at
// once.
void MqttPresence::stop(std::chrono::milliseconds limit) {
  std::string offline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    offline = text(false, "shutdown");
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (client_->connected() && client_->publishPresence(offline, 1)) client_->flush(limit);
}

std::string MqttPresence::onlineText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text(true, nullptr);
}

// Takes no lock itself: callers hold mutex_.
std::string MqttPresence::text(bool online, const char* reason) const {
  auto object = identityObject(identity_, hostName_, online);
  object->set("time", isoTime(Poco::Timestamp()));
  object->set("broker", client_->brokerInUse());
  object->set("serving", serving_);
  if (reason) object->set("reason", std::string(reason));
  Poco::JSON::Array::Ptr plugins = new Poco::JSON::Array;
  for (const auto& entry : entries_) {
    Poco::JSON::Object::Ptr plugin = new Poco::JSON::Object;
    plugin->set("name", entry.name);
    plugin->set("guid", entry.guid);
    // No "link" at all until a state is known, so readers can tell unknown from down.
    if (entry.known) {
      Poco::JSON::Object::Ptr link = new Poco::JSON::Object;
      link->set("up", entry.link.up);
      link->set("address", entry.link.address);
      link->set("port", static_cast<int>(entry.link.port));
      link->set("reconnections", entry.link.reconnections);
      link->set("last_error", entry.link.lastError);
      if (entry.link.sinceUnixMs > 0) {
        // Poco counts microseconds: 1500 ms becomes 1500000, printed as 00:00:01.500Z. The cast
        // comes first so that the product is computed in Poco's 64-bit type.
        link->set("since",
                  isoTime(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(entry.link.sinceUnixMs) * 1000)));
      }
      plugin->set("link", link);
    }
    plugins->add(plugin);
  }
  object->set("plugins", plugins);
  return compact(*object);
}

} // namespace kavix_host
