#pragma once
// The host's MQTT client over paho (MQTT 5). Threads:
// - paho's callback thread runs onConnected / onMessage and the publish
//   completions: it only re-subscribes, queues and counts, it never runs a
//   handler;
// - `workers_` run the handlers, several at once, since a handler may wait
//   up to the operations' time limit for the media service;
// - `reaper_` answers the requests that could not start in time;
// - `connector_` makes every connection, the first and each after a loss,
//   with jittered backoff (mqtt_connector.h).
// Lock order: paho runs its callbacks holding its own lock, so no call into
// paho is made while mutex_, subscriptionsMutex_ or inflightMutex_ is held.
//
// Every request taken from the broker gets one answer on its reply topic:
// the handler's, or the host's refusal (too large, no room, not started in
// time, stopping), except a retained one (an old request replayed) and one
// whose Message Expiry has passed (its requester no longer waits).
//
// Topics: the plugin speaks its own names ("/kxsms/isOnline"); this client
// mounts them under the node's prefix ("site/a/kxsms/isOnline") for the
// broker and, with a share group, subscribes "$share/<group>/<topic>".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "KavixCommon.h"
#include "mqtt_connector.h"
#include "mqtt_episode.h"
#include "mqtt_request_queue.h"

namespace kvx::metrics {
class Counter;
class Histogram;
} // namespace kvx::metrics

namespace kavix_host {

struct MqttAccessRecord; // one request's access log line, written when its last holder lets go

class PahoMqttClient : public kvx::MqttClient {
public:
  struct Settings {
    std::vector<std::string> uris; // tcp://127.0.0.1:1883; more than one: tried in turn
    std::string clientId;          // empty: a unique one is made
    int workers = 8;
    std::size_t queueLimit = 1000;      // requests waiting for a worker; beyond it they are refused
    std::size_t queueBytes = 32u << 20; // the same, in bytes of payload and topics
    std::size_t maxPayload = 1u << 20;  // a larger request is refused at once
    // A request not started by a worker this long after it arrived is
    // refused: with the operations' 5 s limit no requester waits more than
    // 5.5 s for its answer.
    std::chrono::milliseconds startLimit{500};
    // Reconnection: the first retry within `reconnectFirst` of a loss, each
    // next one within twice the last bound, never more than `reconnectCap`.
    std::chrono::milliseconds reconnectFirst{500};
    std::chrono::milliseconds reconnectCap{30000};
    std::string topicPrefix; // mounts every plugin topic, e.g. "site/a"
    std::string shareGroup;  // subscribe as $share/<group>/<topic>
    std::string username;
    std::string password;
    std::string caFile, certFile, keyFile; // for ssl:// and mqtts:// URIs
    // Publications sent but not yet acknowledged by the broker; a publish
    // beyond it waits (at most its waitSeconds) for room.
    std::size_t maxInflight = 1000;
    // Retained on presenceTopic() by the broker when this client vanishes;
    // empty: no last will.
    std::string willPayload;
  };

  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
  };

  // Throws StartupError for a URI that paho refuses.
  explicit PahoMqttClient(Settings settings);
  ~PahoMqttClient() override;
  PahoMqttClient(const PahoMqttClient&) = delete;
  PahoMqttClient& operator=(const PahoMqttClient&) = delete;

  // Before start(): called on paho's thread after each connection is made
  // (and the subscriptions are renewed). Must return promptly.
  void setConnectedListener(std::function<void()> listener);

  // Starts the workers and the first connection attempt; returns at once.
  void start();
  bool waitConnected(std::chrono::milliseconds limit);
  bool connected() const;
  // Why the client is not connected ("not authorized", "host name
  // mismatch", "not reachable", ...); "" while connected.
  std::string connectionProblem() const;
  // The broker URI of the current (or last) connection.
  std::string brokerInUse() const;
  const std::string& clientId() const { return clientId_; }

  // A plugin topic as the broker sees it: the prefix put in front.
  std::string brokerTopic(const std::string& pluginTopic) const;
  // Where this node's retained presence lives: <prefix>/kxsms/presence, and
  // with a share group one level more, the client id, since the members of
  // a group share their prefix.
  const std::string& presenceTopic() const { return presenceTopic_; }

  // A topic subscribed again gets the new handler.
  void Subscribe(kvx::MqttMessageHandler handler, std::string topic, int qos) override;
  // Hands the message to paho and returns without waiting for the broker's
  // acknowledgement. waitSeconds bounds the wait for room when maxInflight
  // publications are outstanding; false when there was none, or the client
  // is not connected, or the topic cannot be published to. The topic handed
  // to a handler as its reply topic is published where that stands for (the
  // requester's Response Topic as given, or the mounted fallback); any other
  // topic is mounted under the prefix.
  bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) override;
  // Retained, QoS 1, on presenceTopic(); same rules as PublishMessage.
  // `expirySeconds` > 0: the broker drops it that long after (MQTT 5
  // Message Expiry), so that a presence nobody refreshes stops reading online.
  bool publishPresence(const std::string& payload, int waitSeconds, int expirySeconds = 0);
  // Until every publication has been acknowledged (or the time is up).
  bool flush(std::chrono::milliseconds limit);

  // Stops taking requests: withdraws the subscriptions (so that a share
  // group deals new requests to the others); a request that still arrives
  // is refused ("stopping"). Bounded (about a second). Meant for a host thread.
  void stopTaking();
  // stopTaking(), then refuses every request that waits for a worker,
  // waits at most `drain` for the running handlers, stops the workers and
  // releases every handler. No handler runs after it returns (but the one
  // calling it, when it is called from a handler).
  void stopDispatch(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  // Disconnects from the broker (bounded) and switches paho's callbacks off.
  void disconnect(std::chrono::milliseconds limit);

private:
  // The series of one plugin topic, looked up once.
  struct TopicMetrics {
    kvx::metrics::Histogram* duration = nullptr;
    kvx::metrics::Counter* ok = nullptr;     // code=0
    kvx::metrics::Counter* failed = nullptr; // code=-1
    kvx::metrics::Counter* other = nullptr;  // any other code
    kvx::metrics::Counter* none = nullptr;   // the handler published no reply
    // not run, by reason
    kvx::metrics::Counter* retained = nullptr;
    kvx::metrics::Counter* tooLarge = nullptr;
    kvx::metrics::Counter* queueFull = nullptr;
    kvx::metrics::Counter* notStarted = nullptr;
    kvx::metrics::Counter* expired = nullptr;
    kvx::metrics::Counter* stopping = nullptr;
  };
  struct Subscription {
    std::shared_ptr<const kvx::MqttMessageHandler> handler;
    std::string pluginTopic;
    std::string brokerFilter; // what is sent to the broker ($share/... with a group)
    int qos = 0;
    std::shared_ptr<const TopicMetrics> metrics;
  };
  struct Job {
    std::string topic;
    std::string payload;
    std::string replyTopic;  // where the reply goes, as the broker sees it
    std::string handedTopic; // the reply topic as the handler sees it
    bool hasCorrelation = false;
    std::string correlation;
    int qos = 0; // the request's
    std::size_t bytes() const {
      return topic.size() + payload.size() + replyTopic.size() + handedTopic.size() + correlation.size();
    }
  };
  // What one request's access log line says; the line is written when the
  // last holder lets go: the handler's end, or the broker's answer to the
  // reply, whichever comes later.
  using AccessRecord = MqttAccessRecord;
  // A publication the broker has not acknowledged yet, by its id (the
  // token's user context: an id, not a pointer, since paho may never
  // complete a token of a lost connection).
  enum class PublishKind { reply, presence, event };
  struct Pending {
    std::uintptr_t generation = 0;
    PublishKind kind = PublishKind::event;
    int qos = 0;
    std::string topic;
    std::shared_ptr<AccessRecord> record;
  };
  class SubscribeListener : public mqtt::iaction_listener {
  public:
    explicit SubscribeListener(PahoMqttClient& client) : client_(client) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

  private:
    PahoMqttClient& client_;
  };
  // Counts a publication out of the in-flight window, on paho's thread.
  class PublishListener : public mqtt::iaction_listener {
  public:
    explicit PublishListener(PahoMqttClient& client) : client_(client) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

  private:
    PahoMqttClient& client_;
  };

  // The workers' queue, shared with them: a worker never touches the client
  // once a handler has returned, so that a handler which drops the last
  // reference to the client does not leave its worker on freed memory.
  struct Dispatch {
    Dispatch(std::size_t count, std::size_t bytes) : queue(count, bytes) {}
    RequestQueue<Job> queue;
    std::atomic<bool> leaving{false}; // no new requests are taken
  };
  using Entry = RequestQueue<Job>::Entry;
  enum class Refusal { retained, tooLarge, queueFull, notStarted, expired, stopping };

  void onConnected();
  void onMessage(const mqtt::const_message_ptr& message);
  MqttConnector::Attempt connectOnce();
  static void workerLoop(const std::shared_ptr<Dispatch>& dispatch, PahoMqttClient* client);
  void reaperLoop();
  std::string notStartedText() const;
  // Runs the handler, then counts and logs the request without touching
  // the client, which the handler may have released.
  void handle(const Job& job);
  // The host's answer instead of the handler's: counted, logged once per
  // episode, and (but for retained and expired ones) published as an error
  // envelope on the request's reply topic. Never waits.
  void refuse(const Job& job, Refusal why, const std::string& text);
  // Subscribes every filter again (after a clean start).
  void subscribeAll();
  void publishFailed(PublishKind kind, const std::string& topic, const std::string& reason);
  struct Route {
    std::shared_ptr<const kvx::MqttMessageHandler> handler;
    std::string pluginTopic;
    std::shared_ptr<const TopicMetrics> metrics;
  };
  Route routeFor(const std::string& topic);
  void subscribeNow(const std::string& filter, int qos);
  // A Response Topic that would feed a request or our own topics back into
  // a node: answered on the fallback instead.
  bool reservedReplyTopic(const std::string& topic);
  std::string pluginView(const std::string& brokerTopic) const;
  bool publishTo(const std::string& brokerTopic, const std::string& payload, int qos, bool retained,
                 const std::string* correlation, int waitSeconds, PublishKind kind,
                 std::shared_ptr<AccessRecord> record = nullptr, int expirySeconds = 0);
  // A publication's end, on paho's thread; `failure` is "" when the broker took it.
  void released(const mqtt::token& token, const std::string& failure);

  const Settings settings_;
  const std::string clientId_;
  const std::string uriList_; // for log lines
  const std::string presenceTopic_;
  const std::vector<Endpoint> endpoints_; // the brokers' addresses, to find paho's socket

  // State that paho's callbacks touch comes before client_, so that it is
  // still there while client_ ends.
  std::mutex subscriptionsMutex_;                     // guards subscriptions_
  std::map<std::string, Subscription> subscriptions_; // by broker topic (without $share)

  const std::shared_ptr<Dispatch> dispatch_;

  std::mutex mutex_;                       // guards stopping_, everConnected_, started_
  std::condition_variable connectChanged_; // connector_ and waitConnected wait here
  bool stopping_ = false;
  bool everConnected_ = false;
  bool started_ = false;

  // The in-flight window. A reconnection starts a new generation: paho
  // forgets the old connection's publications (clean start), and their
  // completions, should any still come, no longer count.
  std::mutex inflightMutex_; // guards pending_, nextId_, generation_, saturated_
  std::condition_variable inflightChanged_;
  std::map<std::uintptr_t, Pending> pending_; // the in-flight window
  std::uintptr_t nextId_ = 1;
  std::uintptr_t generation_ = 1;
  bool saturated_ = false;

  // once per episode: a kind of publication refused, requests refused for one reason
  Episode publishEpisodes_[3];
  Episode refusalEpisodes_[6];
  Episode subscribeEpisode_;

  std::function<void()> connectedListener_; // set before start
  SubscribeListener subscribeListener_{*this};
  PublishListener publishListener_{*this};
  mqtt::async_client client_;
  mqtt::connect_options connectOptions_;
  // after client_, which its attempts use
  MqttConnector connector_;

  std::vector<std::thread> workers_;
  std::thread reaper_;
};

// kavix-host-<pid>-<random>: unique, and a valid topic level.
std::string makeClientId();

// MQTT topic filter matching with '+' and '#'.
bool topicMatches(const std::string& filter, const std::string& topic);

// The top-level "code" member of a compact JSON reply; false when there is none.
bool replyCode(const std::string& json, long& code);

} // namespace kavix_host
