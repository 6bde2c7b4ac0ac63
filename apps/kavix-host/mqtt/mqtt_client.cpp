// The host's MQTT client over paho (MQTT 5): connecting, subscribing and
// publishing; the topics, the workers and the in-flight window are parts of
// their own (mqtt_topics, mqtt_dispatch, publish_window).
#include "mqtt/mqtt_client.h"

#include <algorithm>
#include <cstdint>

#include <Poco/Logger.h>

#include "config/startup_error.h"
#include "host_log.h"
#include "mqtt/broker_socket.h"
#include "mqtt/mqtt_settings.h"
#include "reply_code.h"

namespace kavix_host {

namespace {

constexpr auto connectTimeout = std::chrono::seconds(3);
constexpr auto firstConnectPause = std::chrono::seconds(1);
constexpr auto unsubscribeLimit = std::chrono::seconds(1);

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

int clampQos(int qos) { return std::clamp(qos, 0, 2); }

mqtt::async_client makeClient(const MqttSettings& settings, const std::string& clientId) {
  if (settings.brokers.empty()) throw StartupError("no MQTT broker URI given");
  try {
    for (std::size_t i = 1; i < settings.brokers.size(); ++i) {
      // paho checks only the first one it is built with: try each the same way
      mqtt::async_client probe(settings.brokers[i].text, clientId, mqtt::create_options(MQTTVERSION_5));
    }
    return mqtt::async_client(settings.brokers.front().text, clientId, mqtt::create_options(MQTTVERSION_5));
  } catch (const mqtt::exception& e) {
    throw StartupError("invalid MQTT broker URI " + settings.uriList() + ": " + e.what());
  }
}

std::atomic<bool> tlsErrorReported{false};

} // namespace

void PahoMqttClient::SubscribeListener::on_failure(const mqtt::token& token) {
  std::string topics;
  if (auto list = token.get_topics()) {
    for (std::size_t i = 0; i < list->size(); ++i) topics += (i ? " " : "") + (*list)[i];
  }
  log().warning("MQTT subscription failed: %s", topics);
}

// paho's thread: a publication leaves the in-flight window
void PahoMqttClient::PublishListener::on_failure(const mqtt::token& token) {
  window_.giveBack(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
}
void PahoMqttClient::PublishListener::on_success(const mqtt::token& token) {
  window_.giveBack(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
}

PahoMqttClient::PahoMqttClient(Settings settings, const std::string& will)
    : settings_(std::move(settings)), clientId_(settings_.clientId.empty() ? makeClientId() : settings_.clientId),
      uriList_(settings_.uriList()), topics_(settings_, clientId_), window_(settings_.maxInflight),
      dispatch_(std::make_shared<MqttDispatch>(settings_.queueLimit,
                                               [this](const std::string& handedTopic) {
                                                 PublishMessage(makeJsonDefault(-1, "message must be a JSON object"),
                                                                handedTopic, 1, 1, 1);
                                               })),
      client_(makeClient(settings_, clientId_)) {
  // Clean start and no session expiry: a host that vanishes leaves no
  // session behind for a share group to keep dealing requests to.
  mqtt::connect_options_builder builder;
  builder.mqtt_version(MQTTVERSION_5)
      .clean_start(true)
      .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(4))
      .keep_alive_interval(std::chrono::seconds(10))
      .connect_timeout(connectTimeout);
  if (settings_.brokers.size() > 1) {
    auto servers = std::make_shared<mqtt::string_collection>();
    for (const auto& broker : settings_.brokers) servers->push_back(broker.text);
    builder.servers(servers);
  }
  if (!settings_.username.empty()) builder.user_name(settings_.username);
  if (!settings_.password.empty()) builder.password(settings_.password);
  if (!will.empty()) builder.will(mqtt::message(topics_.presenceTopic(), will, 1, true));
  if (settings_.tls()) {
    mqtt::ssl_options_builder ssl;
    ssl.enable_server_cert_auth(true).verify(true).error_handler([](const std::string& text) {
      // once per run at warning: paho retries every few seconds
      if (!tlsErrorReported.exchange(true)) {
        log().warning("MQTT TLS: %s", text);
      } else {
        log().debug("MQTT TLS: %s", text);
      }
    });
    if (!settings_.caFile.empty()) ssl.trust_store(settings_.caFile);
    if (!settings_.certFile.empty()) ssl.key_store(settings_.certFile);
    if (!settings_.keyFile.empty()) ssl.private_key(settings_.keyFile);
    builder.ssl(ssl.finalize());
  }
  connectOptions_ = builder.finalize();
  client_.set_connected_handler([this](const std::string&) { onConnected(); });
  client_.set_connection_lost_handler(
      [](const std::string& cause) { log().warning("MQTT connection lost: %s", cause); });
  client_.set_message_callback([this](const mqtt::const_message_ptr& message) { onMessage(message); });
}

PahoMqttClient::~PahoMqttClient() {
  stopDispatch();
  disconnect(std::chrono::milliseconds(1000));
}

void PahoMqttClient::setConnectedListener(std::function<void()> listener) { connectedListener_ = std::move(listener); }

void PahoMqttClient::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  dispatch_->start(settings_.workers);
  connector_ = std::thread([this] { connectLoop(); });
}

bool PahoMqttClient::waitConnected(std::chrono::milliseconds limit) {
  {
    // only flags under mutex_: paho calls onConnected holding its own lock,
    // so calling into paho under mutex_ would invert the lock order
    std::unique_lock<std::mutex> lock(mutex_);
    connectChanged_.wait_for(lock, limit, [&] { return stopping_ || everConnected_; });
  }
  return client_.is_connected();
}

bool PahoMqttClient::connected() const { return client_.is_connected(); }

std::string PahoMqttClient::brokerTopic(const std::string& pluginTopic) const {
  return topics_.brokerTopic(pluginTopic);
}

void PahoMqttClient::connectLoop() {
  bool reportedUnreachable = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || everConnected_) return;
    }
    try {
      client_.connect(connectOptions_)->wait_for(connectTimeout + std::chrono::seconds(1));
    } catch (const mqtt::exception& e) {
      log().debug("MQTT connect to %s failed: %s", uriList_, std::string(e.what()));
    }
    const bool up = client_.is_connected();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!everConnected_ && !stopping_ && !up && !reportedUnreachable) {
      log().warning("MQTT broker %s not reachable yet, retrying", uriList_);
      reportedUnreachable = true;
    }
    connectChanged_.wait_for(lock, firstConnectPause, [&] { return stopping_ || everConnected_; });
  }
}

void PahoMqttClient::onConnected() {
  // paho's callback thread: subscribe requests are asynchronous, so this does not wait
  log().information("MQTT connected to %s as %s", uriList_, clientId_);
  setNoDelayTowards(settings_.brokers);
  tlsErrorReported = false;
  window_.restart();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    everConnected_ = true;
  }
  connectChanged_.notify_all();
  // a clean start forgets the subscriptions: make them again
  std::vector<std::pair<std::string, int>> filters;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_) filters.emplace_back(entry.second.brokerFilter, entry.second.qos);
  }
  for (const auto& filter : filters) subscribeNow(filter.first, filter.second);
  if (connectedListener_) connectedListener_();
}

void PahoMqttClient::subscribeNow(const std::string& filter, int qos) {
  try {
    client_.subscribe(filter, qos, nullptr, subscribeListener_);
  } catch (const mqtt::exception& e) {
    log().warning("MQTT subscribe %s failed: %s", filter, std::string(e.what()));
  }
}

void PahoMqttClient::Subscribe(kvx::MqttMessageHandler handler, std::string topic, int qos) {
  qos = clampQos(qos);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
  Subscription entry;
  entry.handler = std::make_shared<const kvx::MqttMessageHandler>(std::move(handler));
  entry.pluginTopic = topic;
  const std::string mounted = topics_.brokerTopic(topic);
  entry.brokerFilter = topics_.brokerFilter(mounted);
  entry.qos = qos;
  entry.metrics = TopicMetrics::of(topic);
  const std::string filter = entry.brokerFilter;
  std::shared_ptr<const kvx::MqttMessageHandler> previous;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    auto& slot = subscriptions_[mounted];
    previous = std::move(slot.handler);
    slot = std::move(entry);
  }
  previous.reset(); // a replaced handler ends outside the lock (or with its last running call)
  if (client_.is_connected()) subscribeNow(filter, qos);
}

bool PahoMqttClient::PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) {
  ReplyContext* reply = currentReply();
  const bool toRequester = reply && topic == reply->handedTopic;
  const std::string destination = toRequester ? reply->replyTopic : topics_.brokerTopic(topic);
  const bool withCorrelation = isReply == 1 && toRequester && reply->hasCorrelation;
  if (toRequester && isReply == 1 && !reply->replied) {
    reply->replied = true;
    reply->hasCode = replyCode(payload, reply->code);
  }
  // A reply travels at most at the service level its request came with:
  // the requester chose its guarantee, and QoS 2 costs the broker and us
  // two more packets per reply.
  if (toRequester) qos = std::min(clampQos(qos), reply->requestQos);
  return publishTo(destination, payload, qos, false, withCorrelation ? &reply->correlation : nullptr, waitSeconds);
}

bool PahoMqttClient::publishPresence(const std::string& payload, int waitSeconds) {
  return publishTo(topics_.presenceTopic(), payload, 1, true, nullptr, waitSeconds);
}

bool PahoMqttClient::publishTo(const std::string& topic, const std::string& payload, int qos, bool retained,
                               const std::string* correlation, int waitSeconds) {
  if (!publishableTopic(topic)) {
    log().debug("MQTT publish refused: the topic is not a valid topic name");
    return false;
  }
  const auto place = window_.take(topic, std::chrono::seconds(std::max(0, waitSeconds)));
  if (!place) return false;
  const std::uintptr_t generation = *place;
  try {
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), clampQos(qos), retained);
    if (correlation) {
      mqtt::properties props;
      props.add(mqtt::property(mqtt::property::CORRELATION_DATA, *correlation));
      message->set_properties(std::move(props));
    }
    // paho's user context is a pointer: it carries the window's generation, never dereferenced
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    client_.publish(message, reinterpret_cast<void*>(generation), publishListener_);
    return true;
  } catch (const mqtt::exception& e) {
    window_.giveBack(generation);
    log().debug("MQTT publish on %s failed: %s", topic, std::string(e.what()));
    return false;
  }
}

bool PahoMqttClient::flush(std::chrono::milliseconds limit) { return window_.flush(limit); }

bool PahoMqttClient::ownTopic(const std::string& topic) {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  for (const auto& [mounted, entry] : subscriptions_) {
    if (topicMatches(mounted, topic) || endsWithTopic(topic, entry.pluginTopic)) return true;
  }
  return false;
}

MqttRoute PahoMqttClient::routeFor(const std::string& topic) {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) {
    it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                      [&](const auto& entry) { return topicMatches(entry.first, topic); });
  }
  if (it == subscriptions_.end()) return MqttRoute{};
  return MqttRoute{it->second.handler, it->second.pluginTopic, it->second.metrics};
}

void PahoMqttClient::onMessage(const mqtt::const_message_ptr& message) {
  // paho's callback thread: find the handler, copy what the worker needs and queue it
  if (!message) return;
  MqttJob job;
  job.topic = message->get_topic();
  job.route = routeFor(job.topic);
  if (!job.route.handler || !*job.route.handler) return;
  job.payload = message->to_string();
  job.qos = message->get_qos();
  const auto& props = message->get_properties();
  std::string responseTopic;
  if (props.contains(mqtt::property::RESPONSE_TOPIC)) {
    responseTopic = mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC);
  }
  ReplyTarget reply =
      topics_.replyTarget(job.topic, responseTopic, [this](const std::string& topic) { return ownTopic(topic); });
  if (reply.fellBack) log().debug("MQTT request on %s: Response Topic refused, answered on the fallback", job.topic);
  job.replyTopic = std::move(reply.brokerTopic);
  job.handedTopic = std::move(reply.handedTopic);
  if (props.contains(mqtt::property::CORRELATION_DATA)) {
    job.hasCorrelation = true;
    job.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
  }
  dispatch_->post(std::move(job));
}

void PahoMqttClient::stopDispatch(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  connectChanged_.notify_all();
  if (!dispatch_->leave()) return; // done before
  // Withdrawn first: a share group then deals the next requests to the others.
  auto filters = std::make_shared<mqtt::string_collection>();
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_) filters->push_back(entry.second.brokerFilter);
  }
  if (!filters->empty() && client_.is_connected()) {
    try {
      client_.unsubscribe(filters)->wait_for(unsubscribeLimit);
    } catch (const mqtt::exception& e) {
      log().debug("MQTT unsubscribe: %s", std::string(e.what()));
    }
  }
  if (drain.count() > 0 && currentReply() == nullptr) dispatch_->drain(drain);
  dispatch_->stop();
  if (connector_.joinable()) connector_.join();
  std::map<std::string, Subscription> released;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    released.swap(subscriptions_);
  }
  // the handlers (plugin code) end here, outside the lock; one that is
  // running on this very thread lives on in its worker's copy
}

void PahoMqttClient::disconnect(std::chrono::milliseconds limit) {
  try {
    // also ends paho's reconnection attempts when the broker is away
    client_.disconnect()->wait_for(limit);
  } catch (const mqtt::exception& e) {
    log().debug("MQTT disconnect: %s", std::string(e.what()));
  }
  client_.disable_callbacks();
}

} // namespace kavix_host
