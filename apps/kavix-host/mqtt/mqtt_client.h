#pragma once
// The host's MQTT client over paho (MQTT 5): connects, subscribes the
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
#include "mqtt/publish_window.h"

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
  const std::string& presenceTopic() const { return topics_.presenceTopic(); }

  // A subscription that is no request (a broker topic, not mounted): its
  // messages, retained ones included, go to `watcher` on paho's thread,
  // which must return promptly.
  using Watcher = std::function<void(const std::string& topic, const std::string& payload)>;
  void watch(const std::string& filter, Watcher watcher);
  // With a share group: withdraws (false) or renews (true) the request
  // subscriptions, so that the group deals this member's share to the
  // others; requests already taken are still answered. Never waits.
  void setServing(bool serving);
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
  // A publication's end, on paho's thread; `failure` is "" when the broker took it.
  void released(const mqtt::token& token, const std::string& failure);
  void publishFailed(PublishKind kind, const std::string& topic, const std::string& reason);
  // The host's error envelope for a request not run, on its reply topic.
  void answer(const MqttJob& job, const std::string& envelope);
  MqttRoute routeFor(const std::string& topic);
  void subscribeNow(const std::string& filter, int qos);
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

  std::function<void()> connectedListener_; // set before start
  SubscribeListener subscribeListener_{*this};
  PublishListener publishListener_{*this};
  mqtt::async_client client_;
  mqtt::connect_options connectOptions_;
  // after client_, which its attempts use; stopped before client_ ends
  MqttConnector connector_;
};

} // namespace kavix_host
