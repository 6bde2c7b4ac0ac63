#pragma once
// Base class of every Kavix plugin. Host and plugin share this definition:
// the member order and the order of the virtual operations are part of the
// contract and must not change.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kvx {

class WebApiBasic;
class MqttClient;

class PluginBase {
public:
  PluginBase() = default;
  virtual ~PluginBase() = default;

  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;

  virtual void setMessageCallback(std::function<void(std::string)> callback) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      messageCallback.swap(callback);
    }
    // the previous callback ends here, outside the lock
  }

  virtual void start(std::shared_ptr<WebApiBasic> newWebApi, std::shared_ptr<MqttClient> newMqttClient,
                     std::string newAddress, unsigned short newPort) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      address = std::move(newAddress);
      port = newPort;
      // Handler threads read the handles while a later start may replace
      // them, so they share the mutex; the old ones end outside it.
      webApi.swap(newWebApi);
      mqttClient.swap(newMqttClient);
    }
  }

  virtual void stop() = 0;
  virtual void pushMessage(std::string message) = 0;

  virtual int getTag() { return tag; }
  virtual std::string getLabel() { return label; }
  virtual std::string getAddress() {
    std::lock_guard<std::mutex> lock(mutex);
    return address;
  }
  virtual unsigned short getPort() {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
  }
  virtual void setAddress(std::string value) {
    std::lock_guard<std::mutex> lock(mutex);
    address = std::move(value);
  }
  virtual void setPort(unsigned short value) {
    std::lock_guard<std::mutex> lock(mutex);
    port = value;
  }

protected:
  // Hands a message to the host: the callback is copied under the mutex and
  // called without it, so it may call the accessors and may be replaced meanwhile.
  void deliverMessage(std::string_view message) {
    std::function<void(std::string)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = messageCallback;
    }
    if (callback) callback(std::string(message));
  }

  // The host handles as they are now (copied under the mutex).
  std::shared_ptr<WebApiBasic> currentWebApi() {
    std::lock_guard<std::mutex> lock(mutex);
    return webApi;
  }
  std::shared_ptr<MqttClient> currentMqttClient() {
    std::lock_guard<std::mutex> lock(mutex);
    return mqttClient;
  }

  std::int32_t tag = 0;
  std::string label;
  std::string address;
  std::uint16_t port = 0;
  std::string spareText;
  std::mutex mutex; // guards address, port, messageCallback and the two handles
  std::function<void(std::string)> messageCallback;
  std::shared_ptr<WebApiBasic> webApi;
  std::shared_ptr<MqttClient> mqttClient;
};

} // namespace kvx
