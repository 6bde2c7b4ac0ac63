#pragma once
// The host's MQTT client over paho (MQTT 5 or 3.1.1): connects, subscribes the
// plugins' topics and publishes. Threads:
// - paho's callback thread runs onConnected / onMessage and the publish
//   completions: it only re-subscribes, queues and counts, it never runs a
//   handler;
// - the dispatch's workers run the handlers, its reaper refuses what could
//   not start in time (mqtt_dispatch.h);
// - `connector_` makes every connection, the first and each after a loss,
//   with jittered backoff, and keeps why the last attempt failed
//   (mqtt_connector.h).
// Lock order: paho runs its callbacks holding its own lock, so no call into
// paho is made while mutex_, subscriptionsMutex_ or the window's lock is held.
//
// Topics: the plugin speaks its own names ("/kxsms/isOnline"); this client
// mounts them under the node's prefix ("site/a/kxsms/isOnline") for the
// broker and, with a share group, subscribes "$share/<group>/<topic>".
// The version is chosen per mqtt.version (protocol_version.h); on 3.1.1 the
// requester's suffix stands in for the Response Topic (requester_suffix.h).
// A broker that will not share is found out once (share_support.h): its
// shared filters are then never subscribed again, the others stay.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "KavixCommon.h"
#include "config/host_settings.h"
#include "mqtt/episode.h"
#include "mqtt/mqtt_connector.h"
#include "mqtt/mqtt_dispatch.h"
#include "mqtt/mqtt_topics.h"
#include "mqtt/protocol_version.h"
#include "mqtt/publish_window.h"
#include "mqtt/share_support.h"

namespace kavix_host {

class PahoMqttClient : public kvx::MqttClient {
public:
  using Settings = MqttSettings;

  // `will`: retained on presenceTopic() by the broker when this client
  // vanishes; empty: no last will. Throws StartupError for a URI that paho
  // refuses.
  explicit PahoMqttClient(Settings settings, const std::string& will = "");
  ~PahoMqttClient() override;
  PahoMqttClient(const PahoMqttClient&) = delete;
  PahoMqttClient& operator=(const PahoMqttClient&) = delete;

  // Before start(): called on paho's thread after each connection is made
  // (and the subscriptions are renewed). Must return promptly.
  void setConnectedListener(std::function<void()> listener);

  // Starts the workers and the first connection attempt; returns at once.
  void start();
  bool waitConnected(std::chrono::milliseconds limit);
  // Waits until every SUBSCRIBE sent so far is answered (granted or
  // refused), at most `limit`: start-up says ready only once a request
  // published after it reaches a handler. False on the limit.
  bool waitSubscribed(std::chrono::milliseconds limit);
  bool connected() const;
  // Why the client is not connected ("not authorized", "host name
  // mismatch", "not reachable", ...); "" while connected.
  std::string connectionProblem() const;
  // The broker URI of the current (or last) connection.
  std::string brokerInUse() const;
  // "5" or "3.1.1" for the current (or last) connection; "" before the first.
  std::string protocolVersion() const { return mqttVersionName(versions_.inUse()); }
  // ShareSupport::problem once the broker has shown it will not share; else "".
  std::string shareProblem() const { return share_.refused() ? ShareSupport::problem : ""; }
  // The highest QoS the host publishes at on this broker.
  int qosCap() const { return qosCap_.load(); }
  const std::string& clientId() const { return clientId_; }

  // A plugin topic as the broker sees it: the prefix put in front.
  std::string brokerTopic(const std::string& pluginTopic) const;
  // Where this node's retained presence lives: <prefix>/kxsms/presence, and
  // with a share group one level more, the client id, since the members of
  // a group share their prefix.
  const std::string& presenceTopic() const { return topics_.presenceTopic(); }

  // A subscription that is no request (a broker topic, not mounted): its
  // messages, retained ones included, go to `watcher` on paho's thread,
  // which must return promptly.
  using Watcher = std::function<void(const std::string& topic, const std::string& payload)>;
  void watch(const std::string& filter, Watcher watcher);
  // With a share group: withdraws (false) or renews (true) the request
  // subscriptions, so that the group deals this member's share to the
  // others; requests already taken, and any that still come, are
  // answered. Waits (about a second at most) for the broker's UNSUBACK or
  // SUBACKs; false when they did not come in that time. Meant for a host
  // thread, never paho's.
  bool setServing(bool serving);
  bool serving() const { return serving_; }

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
  // Sends what is still in flight (half of `limit`), disconnects from the
  // broker (bounded) and switches paho's callbacks off.
  void disconnect(std::chrono::milliseconds limit);

private:
  struct Subscription {
    std::shared_ptr<const kvx::MqttMessageHandler> handler;
    std::string pluginTopic;
    std::string brokerFilter; // what is sent to the broker ($share/... with a group)
    int qos = 0;
    std::shared_ptr<const TopicMetrics> metrics;
  };
  // A SUBACK's refusals: logged once per episode, counted.
  class SubscribeListener : public mqtt::iaction_listener {
  public:
    explicit SubscribeListener(PahoMqttClient& client) : client_(client) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

  private:
    void refused(const std::string& topic, const std::string& why);
    PahoMqttClient& client_;
  };
  // The share-group probe's SUBACK: publishes the probe, or takes a refusal.
  class ProbeListener : public mqtt::iaction_listener {
  public:
    explicit ProbeListener(PahoMqttClient& client) : client_(client) {}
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

  void onConnected();
  void onMessage(const mqtt::const_message_ptr& message);
  // One bounded attempt, on the connector's thread.
  MqttConnector::Attempt connectOnce();
  MqttConnector::Attempt connectWith(int version);
  // A publication's end, on paho's thread; `failure` is "" when the broker took it.
  void released(const mqtt::token& token, const std::string& failure);
  void publishFailed(PublishKind kind, const std::string& topic, const std::string& reason);
  // The host's error envelope for a request not run, on its reply topic.
  void answer(const MqttJob& job, const std::string& envelope);
  MqttRoute routeFor(const std::string& topic);
  void subscribeNow(const std::string& filter, int qos);
  void sendSubscribe(const std::string& filter, int qos, const mqtt::subscribe_options& options);
  void subscribeAnswered();
  // The filters of one subscription on this connection: none of a shared
  // one once sharing is refused, and on 3.1.1 the suffixed requests too.
  void subscribeEntry(const std::string& mounted, const std::string& filter, int qos);
  void sendProbe();
  // A granted QoS for `filter` in a SUBACK, on paho's thread.
  void granted(const std::string& filter, int qos);
  // What `filter` was subscribed at; -1 for a filter that is not ours.
  int requestedQos(const std::string& filter);
  // The broker showed it will not share: says so once, withdraws the shared filters.
  void shareRefused(const std::string& how);
  void announceShareRefusal();
  // A topic that is, or ends like, one of the subscriptions.
  bool ownTopic(const std::string& topic);
  bool publishTo(const std::string& brokerTopic, const std::string& payload, int qos, bool retained,
                 const std::string* correlation, int waitSeconds, PublishKind kind,
                 std::shared_ptr<MqttAccessRecord> record = nullptr, int expirySeconds = 0);

  const Settings settings_;
  const std::string clientId_;
  const std::string uriList_; // for log lines
  const TopicMount topics_;

  // State that paho's callbacks touch comes before client_, so that it is
  // still there while client_ ends.
  std::mutex subscriptionsMutex_;                         // guards subscriptions_
  std::map<std::string, Subscription> subscriptions_;     // by broker topic (without $share)
  std::vector<std::pair<std::string, Watcher>> watchers_; // by filter; guarded by subscriptionsMutex_
  std::atomic<bool> serving_{true};

  PublishWindow window_;
  const std::shared_ptr<MqttDispatch> dispatch_;

  std::mutex mutex_;                       // guards stopping_, everConnected_, started_
  std::condition_variable connectChanged_; // waitConnected waits here
  bool stopping_ = false;
  bool everConnected_ = false;
  bool started_ = false;

  // once per episode: a kind of publication refused (by PublishKind), a subscription refused
  Episode publishEpisodes_[3];
  Episode subscribeEpisode_;

  std::mutex subscribeMutex_;                // guards subscribesInFlight_
  std::condition_variable subscribeChanged_; // waitSubscribed waits here
  std::size_t subscribesInFlight_ = 0;       // SUBSCRIBEs sent and not yet answered

  std::function<void()> connectedListener_; // set before start
  SubscribeListener subscribeListener_{*this};
  ProbeListener probeListener_{*this};
  VersionChoice versions_{settings_.version};
  ShareSupport share_;
  const std::string probeTopic_; // "" without a share group
  // The highest QoS publications go at: what the broker announced (MQTT 5
  // Maximum QoS) or granted (a SUBACK below the QoS asked for); on 3.1.1
  // 1 until a SUBACK has granted 2.
  std::atomic<int> qosCap_{2};
  std::atomic<int> grantedUpTo_{0};  // 3.1.1: the highest QoS granted as asked
  std::atomic<int> downgradedTo_{2}; // 3.1.1: the lowest QoS granted below what was asked
  PublishListener publishListener_{*this};
  mqtt::async_client client_;
  mqtt::connect_options connectOptions_;    // MQTT 5
  mqtt::connect_options connectOptions311_; // MQTT 3.1.1
  // after client_, which its attempts use; stopped before client_ ends
  MqttConnector connector_;
  std::thread shareWatch_; // with a share group: ends the probe's wait
};

} // namespace kavix_host
