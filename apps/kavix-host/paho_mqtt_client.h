#pragma once
// The host's MQTT client over paho (MQTT 5). Threads:
// - paho's callback thread runs onConnected / onMessage: it only re-subscribes
//   and queues, it never runs a handler;
// - `workers_` run the handlers, several at once, since a handler may wait
//   up to the operations' time limit for the media service;
// - `connector_` makes the first connection, retrying until it succeeds
//   (paho's automatic reconnection takes over from there).
// Lock order: paho runs its callbacks holding its own lock, so no call into
// paho is made while mutex_ or subscriptionsMutex_ is held.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "KavixCommon.h"

namespace kavix_host {

class PahoMqttClient : public kvx::MqttClient {
public:
  struct Settings {
    std::string uri;          // tcp://127.0.0.1:1883
    std::string clientId;     // empty: a unique one is made
    int workers = 8;
    std::size_t queueLimit = 1000; // messages waiting for a worker; beyond it they are dropped
  };

  // Throws StartupError for a URI that paho refuses.
  explicit PahoMqttClient(Settings settings);
  ~PahoMqttClient() override;
  PahoMqttClient(const PahoMqttClient&) = delete;
  PahoMqttClient& operator=(const PahoMqttClient&) = delete;

  // Starts the workers and the first connection attempt; returns at once.
  void start();
  bool waitConnected(std::chrono::milliseconds limit);
  bool connected() const;
  const std::string& clientId() const { return clientId_; }

  // A topic subscribed again gets the new handler.
  void Subscribe(kvx::MqttMessageHandler handler, std::string topic, int qos) override;
  bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) override;

  // Stops handing messages to handlers, waits for the running ones and
  // releases every handler. No handler runs after it returns (but the one
  // calling it, when it is called from a handler). Meant for a host thread.
  void stopDispatch();
  // Disconnects from the broker (bounded) and switches paho's callbacks off.
  void disconnect(std::chrono::milliseconds limit);

private:
  struct Subscription {
    std::shared_ptr<const kvx::MqttMessageHandler> handler;
    int qos = 0;
  };
  struct Job {
    std::string topic;
    std::string payload;
    std::string replyTopic;
    bool hasCorrelation = false;
    std::string correlation;
  };
  class SubscribeListener : public mqtt::iaction_listener {
  public:
    void on_failure(const mqtt::token& token) override;
    void on_success(const mqtt::token&) override {}
  };

  // The workers' queue, shared with them: a worker never touches the client
  // once a handler has returned, so that a handler which drops the last
  // reference to the client does not leave its worker on freed memory.
  struct Dispatch {
    std::mutex mutex; // guards jobs and stopping
    std::condition_variable ready;
    std::deque<Job> jobs;
    bool stopping = false;
  };

  void onConnected();
  void onMessage(const mqtt::const_message_ptr& message);
  void connectLoop();
  static void workerLoop(const std::shared_ptr<Dispatch>& dispatch, PahoMqttClient* client);
  void handle(const Job& job);
  std::shared_ptr<const kvx::MqttMessageHandler> handlerFor(const std::string& topic);
  void subscribeNow(const std::string& topic, int qos);

  const Settings settings_;
  const std::string clientId_;
  // Declared before client_ so that it outlives every token paho still holds.
  SubscribeListener subscribeListener_;
  mqtt::async_client client_;
  mqtt::connect_options connectOptions_;

  std::mutex subscriptionsMutex_; // guards subscriptions_
  std::map<std::string, Subscription> subscriptions_;

  const std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();

  std::mutex mutex_; // guards stopping_, everConnected_, started_
  std::condition_variable connectChanged_; // connector_ and waitConnected wait here
  bool stopping_ = false;
  bool everConnected_ = false;
  bool started_ = false;

  std::vector<std::thread> workers_;
  std::thread connector_;
};

// MQTT topic filter matching with '+' and '#'.
bool topicMatches(const std::string& filter, const std::string& topic);

} // namespace kavix_host
