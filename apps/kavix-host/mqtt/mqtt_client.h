#pragma once
// The host's MQTT client over paho (MQTT 5): connects, subscribes the
// plugins' topics and publishes. Threads:
// - paho's callback thread runs onConnected / onMessage and the publish
//   completions: it only re-subscribes, queues and counts, it never runs a
//   handler;
// - the dispatch's workers run the handlers (mqtt_dispatch.h);
// - `connector_` makes the first connection, retrying until it succeeds
//   (paho's automatic reconnection takes over from there).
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
  const std::string& clientId() const { return clientId_; }

  // A plugin topic as the broker sees it: the prefix put in front.
  std::string brokerTopic(const std::string& pluginTopic) const;
  // Where this node's retained presence lives: <prefix>/kxsms/presence, and
  // with a share group one level more, the client id, since the members of
  // a group share their prefix.
  const std::string& presenceTopic() const { return topics_.presenceTopic(); }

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
  bool publishPresence(const std::string& payload, int waitSeconds);
  // Until every publication has been acknowledged (or the time is up).
  bool flush(std::chrono::milliseconds limit);

  // Withdraws the subscriptions (so that a share group deals new requests
  // to the others), lets the queued messages run for at most `drain`, then
  // stops handing messages to handlers, waits for the running ones and
  // releases every handler. No handler runs after it returns (but the one
  // calling it, when it is called from a handler). Meant for a host thread.
  void stopDispatch(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  // Disconnects from the broker (bounded) and switches paho's callbacks off.
  void disconnect(std::chrono::milliseconds limit);

private:
  struct Subscription {
    std::shared_ptr<const kvx::MqttMessageHandler> handler;
    std::string pluginTopic;
    std::string brokerFilter; // what is sent to the broker ($share/... with a group)
    int qos = 0;
    std::shared_ptr<const TopicMetrics> metrics;
  };
  class SubscribeListener : public mqtt::iaction_listener {
  public:
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token&) override {}
  };
  // Counts a publication out of the in-flight window, on paho's thread.
  class PublishListener : public mqtt::iaction_listener {
  public:
    explicit PublishListener(PublishWindow& window) : window_(window) {}
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token& token) override;

  private:
    PublishWindow& window_;
  };

  void onConnected();
  void onMessage(const mqtt::const_message_ptr& message);
  void connectLoop();
  MqttRoute routeFor(const std::string& topic);
  void subscribeNow(const std::string& filter, int qos);
  // A topic that is, or ends like, one of the subscriptions.
  bool ownTopic(const std::string& topic);
  bool publishTo(const std::string& brokerTopic, const std::string& payload, int qos, bool retained,
                 const std::string* correlation, int waitSeconds);

  const Settings settings_;
  const std::string clientId_;
  const std::string uriList_; // for log lines
  const TopicMount topics_;

  // State that paho's callbacks touch comes before client_, so that it is
  // still there while client_ ends.
  std::mutex subscriptionsMutex_;                     // guards subscriptions_
  std::map<std::string, Subscription> subscriptions_; // by broker topic (without $share)

  PublishWindow window_;
  const std::shared_ptr<MqttDispatch> dispatch_;

  std::mutex mutex_;                       // guards stopping_, everConnected_, started_
  std::condition_variable connectChanged_; // connector_ and waitConnected wait here
  bool stopping_ = false;
  bool everConnected_ = false;
  bool started_ = false;

  std::function<void()> connectedListener_; // set before start
  SubscribeListener subscribeListener_;
  PublishListener publishListener_{window_};
  mqtt::async_client client_;
  mqtt::connect_options connectOptions_;

  std::thread connector_;
};

} // namespace kavix_host
