#pragma once
// An in-memory kvx::MqttClient: records subscriptions and publications and
// delivers a message to a topic's handler on the calling thread.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KavixCommon.h"
#include "json_text.h"

namespace plugin_test {

class MemoryMqtt : public kvx::MqttClient {
public:
  struct Subscription {
    std::string topic;
    int qos;
  };
  struct Publication {
    std::string payload, topic;
    int qos, isReply, waitSeconds;
  };

  void Subscribe(kvx::MqttMessageHandler handler, std::string topic, int qos) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back({topic, qos});
    handlers_[topic] = std::move(handler);
  }
  bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back({std::move(payload), std::move(topic), qos, isReply, waitSeconds});
    return true;
  }

  // Delivers `json` on `topic` on the calling thread, as the host's delivery thread does.
  bool deliver(const std::string& topic, const std::string& json, const std::string& replyTopic) {
    kvx::MqttMessageHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = handlers_.find(topic);
      if (it == handlers_.end()) return false;
      handler = it->second;
    }
    handler(*parseObject(json), replyTopic);
    return true;
  }

  std::vector<Subscription> subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }
  std::vector<Publication> published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, kvx::MqttMessageHandler> handlers_;
  std::vector<Subscription> subscriptions_;
  std::vector<Publication> published_;
};

} // namespace plugin_test
