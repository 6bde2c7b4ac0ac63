// The host's MQTT client over paho (MQTT 5 or 3.1.1): connecting, subscribing and
// publishing; the topics, the workers and the in-flight window are parts of
// their own (mqtt_topics, mqtt_dispatch, publish_window). Over 400 lines: the
// paho callbacks, the listeners of subscribe and publish results, and the
// version and share-group checks all act on one connection's state.
#include "mqtt/mqtt_client.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <Poco/Logger.h>

#include "Metrics.h"
#include "config/startup_error.h"
#include "host_log.h"
#include "mqtt/broker_socket.h"
#include "mqtt/mqtt_reasons.h"
#include "mqtt/mqtt_settings.h"
#include "mqtt/requester_suffix.h"
#include "reply_code.h"

namespace kavix_host {

namespace {

constexpr auto connectTimeout = std::chrono::seconds(3);
constexpr auto unsubscribeLimit = std::chrono::seconds(1);
constexpr auto tlsDiagnosisLimit = std::chrono::seconds(3);
constexpr auto listeningCheckLimit = std::chrono::seconds(1);
constexpr const char* shareGaugeHelp = "1 once the broker has shown it does not deliver share groups.";
// The largest packet the broker may send us (MQTT 5 Maximum Packet Size):
// above mqtt.max_payload's ceiling, so that those requests get their
// refusal; larger ones the broker drops instead of making us hold them.
constexpr std::uint32_t maxPacketSize = 16u << 20;
using Clock = std::chrono::steady_clock;

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

int clampQos(int qos) { return std::clamp(qos, 0, 2); }

mqtt::async_client makeClient(const MqttSettings& settings, const std::string& clientId) {
  if (settings.brokers.empty()) throw StartupError("no MQTT broker URI given");
  // paho refuses a publish (MQTT error -12) once this many wait in its queue
  // for the broker's Receive Maximum, connected or not: never below the
  // in-flight window, which is the bound that waits for room instead
  mqtt::create_options options(MQTTVERSION_5);
  options.set_max_buffered_messages(static_cast<int>(settings.maxInflight) + 16);
  options.set_send_while_disconnected(false); // a publish while not connected fails at once
  try {
    for (std::size_t i = 1; i < settings.brokers.size(); ++i) {
      // paho checks only the first one it is built with: try each the same way
      mqtt::async_client probe(settings.brokers[i].text, clientId, options);
    }
    return mqtt::async_client(settings.brokers.front().text, clientId, options);
  } catch (const mqtt::exception& e) {
    throw StartupError("invalid MQTT broker URI " + settings.uriList() + ": " + e.what());
  }
}

// Why a token failed, in words; "" when it did not.
std::string failureOf(const mqtt::token& token) {
  const int code = token.get_reason_code();
  if (code >= 0x80) return reasonName(code);
  const int rc = token.get_return_code();
  if (rc >= 0x80) return reasonName(rc);
  if (rc != 0) return "failed (paho " + std::to_string(rc) + ")";
  return "";
}

// A request is an action, not a state: no retained message on subscribing.
mqtt::subscribe_options requestOptions() {
  return mqtt::subscribe_options(false, false, mqtt::subscribe_options::DONT_SEND_RETAINED);
}

// Where a share-group member sends itself the probe: a topic of its own,
// so that the broker has nobody else in the group to deal it to.
std::string probeTopicOf(const TopicMount& topics, const MqttSettings& settings, const std::string& clientId) {
  if (settings.shareGroup.empty()) return "";
  return topics.brokerTopic("/kxsms/probe/" + clientId);
}

// A SUBACK refusal of a shared filter that is about the client, not about sharing.
bool deniedToUs(int code) { return code == 0x87 || code == 0x97; }

std::string listOf(const mqtt::token& token) {
  std::string topics;
  if (auto list = token.get_topics()) {
    for (std::size_t i = 0; i < list->size(); ++i) topics += (i ? " " : "") + (*list)[i];
  }
  return topics;
}

} // namespace

void PahoMqttClient::SubscribeListener::refused(const std::string& topic, const std::string& why) {
  kvx::metrics::registry()
      .counter("kavix_mqtt_subscribe_failures_total", "Subscriptions the broker refused, by reason", {{"reason", why}})
      .inc();
  if (client_.subscribeEpisode_.occur()) log().warning("MQTT subscription of %s refused: %s", topic, why);
}

void PahoMqttClient::SubscribeListener::on_failure(const mqtt::token& token) {
  client_.subscribeAnswered();
  const std::string topics = listOf(token);
  const std::string why = failureOf(token);
  // Only a SUBACK's reason says the broker will not share: paho fails a
  // pending SUBSCRIBE the same way when the connection drops (a lost
  // session counts in ShareSupport::lost, the probe covers the rest).
  if (ShareSupport::isShared(topics) && ShareSupport::refusal(token.get_reason_code())) {
    client_.shareRefused("the broker refused " + topics + ": " + why);
    return;
  }
  refused(topics, why.empty() ? "failed" : why);
}

void PahoMqttClient::SubscribeListener::on_success(const mqtt::token& token) {
  client_.subscribeAnswered();
  // a SUBACK carries one code per filter: any of them may be a refusal
  const auto codes = token.get_subscribe_response().get_reason_codes();
  auto list = token.get_topics();
  bool refusedOne = false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string filter = list && i < list->size() ? (*list)[i] : std::string("?");
    const bool shared = ShareSupport::isShared(filter);
    if (codes[i] < 0x80) {
      if (shared) client_.share_.subscribeAnswered();
      client_.granted(filter, codes[i]);
      continue;
    }
    if (shared && ShareSupport::refusal(codes[i])) {
      client_.shareRefused("the broker refused " + filter + ": " + reasonName(codes[i]));
      continue;
    }
    refusedOne = true;
    refused(filter, reasonName(codes[i]));
  }
  if (!refusedOne) {
    if (const std::size_t n = client_.subscribeEpisode_.end(); n > 1) {
      log().information("MQTT subscriptions accepted again after %z refusals", n);
    }
  }
}

void PahoMqttClient::ProbeListener::on_failure(const mqtt::token& token) {
  const int reason = token.get_reason_code();
  if (ShareSupport::refusal(reason)) {
    client_.shareRefused("the broker refused " + listOf(token) + ": " + reasonName(reason));
    return;
  }
  if (deniedToUs(reason)) return;
  // paho gives no reason for a 3.1.1 SUBACK failure, nor for a connection
  // that dropped: no probe can come either way, so its time starts now. A
  // loss, which paho reports right after, stops the clock (ShareSupport::lost).
  if (client_.client_.is_connected()) client_.share_.probeSent();
}

void PahoMqttClient::ProbeListener::on_success(const mqtt::token& token) {
  const auto codes = token.get_subscribe_response().get_reason_codes();
  const int code = codes.empty() ? 0 : codes.front();
  if (code >= 0x80) {
    if (ShareSupport::refusal(code))
      client_.shareRefused("the broker refused " + listOf(token) + ": " + reasonName(code));
    return;
  }
  client_.share_.subscribeAnswered();
  client_.granted(listOf(token), code);
  client_.sendProbe();
}

// paho's thread: a publication leaves the in-flight window
void PahoMqttClient::PublishListener::on_failure(const mqtt::token& token) {
  const std::string why = failureOf(token);
  client_.released(token, why.empty() ? "failed" : why);
}
void PahoMqttClient::PublishListener::on_success(const mqtt::token& token) {
  // an MQTT 5 PUBACK may carry a refusal
  const int code = token.get_reason_code();
  client_.released(token, code >= 0x80 ? reasonName(code) : std::string());
}

void PahoMqttClient::released(const mqtt::token& token, const std::string& failure) {
  auto done = window_.giveBack(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
  if (!done) return; // of a connection before the last one
  if (!failure.empty()) {
    if (done->record) done->record->publishFailure = failure;
    publishFailed(done->kind, done->topic, failure);
  } else if (done->qos > 0) {
    // a publication the broker acknowledged ends an episode of refusals of its kind
    if (const std::size_t n = publishEpisodes_[static_cast<int>(done->kind)].end(); n > 1) {
      log().information("MQTT %s publications accepted again after %z refusals",
                        std::string(publishKindName(done->kind)), n);
    }
  }
  // the access record, if any, lets go here: its line is written
}

void PahoMqttClient::publishFailed(PublishKind kind, const std::string& topic, const std::string& reason) {
  kvx::metrics::registry()
      .counter("kavix_mqtt_publish_failures_total",
               "Publications the broker refused or that failed, by kind and reason",
               {{"kind", publishKindName(kind)}, {"reason", reason}})
      .inc();
  if (publishEpisodes_[static_cast<int>(kind)].occur()) log().warning("MQTT publish on %s refused: %s", topic, reason);
}

PahoMqttClient::PahoMqttClient(Settings settings, const std::string& will)
    : settings_(std::move(settings)), clientId_(settings_.clientId.empty() ? makeClientId() : settings_.clientId),
      uriList_(settings_.uriList()), topics_(settings_, clientId_), window_(settings_.maxInflight),
      dispatch_(std::make_shared<MqttDispatch>(
          MqttDispatch::Limits{settings_.queueLimit, settings_.queueBytes, settings_.startLimit, settings_.topicPrefix},
          [this](const std::string& handedTopic) {
            PublishMessage(makeJsonDefault(-1, "message must be a JSON object"), handedTopic, 1, 1, 1);
          },
          [this](const MqttJob& job, const std::string& envelope) { answer(job, envelope); })),
      probeTopic_(probeTopicOf(topics_, settings_, clientId_)), client_(makeClient(settings_, clientId_)),
      connector_([this] { return connectOnce(); }, settings_.reconnectFirst, settings_.reconnectCap, uriList_) {
  // Clean start and no session expiry: a host that vanishes leaves no
  // session behind for a share group to keep dealing requests to. No
  // automatic reconnection: the connector's backoff has jitter, paho's none.
  // The same options for both versions; 3.1.1 has a clean session where 5
  // has a clean start, and no properties.
  const auto optionsFor = [&](int version) {
    mqtt::connect_options_builder builder;
    builder.mqtt_version(version).keep_alive_interval(std::chrono::seconds(10)).connect_timeout(connectTimeout);
    if (version == mqttV5) {
      builder.clean_start(true);
    } else {
      builder.clean_session(true);
    }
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
        // OpenSSL's own words; the connector warns with the verification's reason
        log().debug("MQTT TLS: %s", text);
      });
      if (!settings_.caFile.empty()) ssl.trust_store(settings_.caFile);
      if (!settings_.certFile.empty()) ssl.key_store(settings_.certFile);
      if (!settings_.keyFile.empty()) ssl.private_key(settings_.keyFile);
      builder.ssl(ssl.finalize());
    }
    return builder.finalize();
  };
  connectOptions_ = optionsFor(mqttV5);
  connectOptions311_ = optionsFor(mqttV311);
  // Set on the member itself: a copy of paho's options keeps pointing at
  // the properties of the one it was copied from.
  mqtt::properties connectProps;
  connectProps.add(mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, maxPacketSize));
  connectOptions_.set_properties(std::move(connectProps));
  client_.set_connected_handler([this](const std::string&) { onConnected(); });
  client_.set_connection_lost_handler([this](const std::string& cause) {
    if (share_.lost()) announceShareRefusal();
    connector_.lost(cause);
  });
  client_.set_disconnected_handler([this](const mqtt::properties&, mqtt::ReasonCode reason) {
    // the broker's DISCONNECT (MQTT 5): 0x9E is its word that it will not share
    if (!probeTopic_.empty() && ShareSupport::refusalReason(reason)) {
      shareRefused("the broker closed the session: " + reasonName(reason));
    }
    // paho calls no connection-lost handler after the broker's DISCONNECT:
    // without this the host would stay disconnected (seen on ejabberd)
    connector_.lost("DISCONNECT from the broker: " + reasonName(reason));
  });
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
  if (!probeTopic_.empty()) {
    kvx::metrics::registry().gauge("kavix_mqtt_share_groups_unsupported", shareGaugeHelp).set(share_.refused() ? 1 : 0);
    shareWatch_ = std::thread([this] {
      if (share_.awaitProbe()) announceShareRefusal();
    });
  }
  connector_.start();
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

std::string PahoMqttClient::connectionProblem() const {
  if (client_.is_connected()) return "";
  return connector_.reason();
}

std::string PahoMqttClient::brokerInUse() const { return connector_.broker(); }

std::string PahoMqttClient::brokerTopic(const std::string& pluginTopic) const {
  return topics_.brokerTopic(pluginTopic);
}

MqttConnector::Attempt PahoMqttClient::connectOnce() {
  const int version = versions_.next();
  auto attempt = connectWith(version);
  // auto: a broker that has just shown it will not speak 5 gets 3.1.1 at
  // once, not after a backoff delay
  if (!attempt.connected && version == mqttV5 && versions_.next() == mqttV311) attempt = connectWith(mqttV311);
  return attempt;
}

MqttConnector::Attempt PahoMqttClient::connectWith(int version) {
  MqttConnector::Attempt attempt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return attempt;
  }
  try {
    auto token = client_.connect(version == mqttV5 ? connectOptions_ : connectOptions311_);
    // paho tries each URI of the list for at most connectTimeout
    const auto limit = connectTimeout * static_cast<int>(settings_.brokers.size()) + std::chrono::seconds(1);
    if (token->wait_for(limit)) {
      attempt.connected = client_.is_connected();
      const auto response = token->get_connect_response();
      attempt.broker = connectedBroker(settings_.brokers);
      if (attempt.broker.empty()) {
        // paho names it host:port; the configured URI says more
        attempt.broker = response.get_server_uri();
        for (const auto& broker : settings_.brokers) {
          const std::string hostPort = broker.host + ":" + std::to_string(broker.port);
          if (attempt.broker == hostPort || attempt.broker == "[" + broker.host + "]:" + std::to_string(broker.port) ||
              attempt.broker == broker.text) {
            attempt.broker = broker.text;
            break;
          }
        }
      }
      if (version == mqttV5) {
        const auto& props = response.get_properties();
        qosCap_ = props.contains(mqtt::property::MAXIMUM_QOS)
                      ? std::clamp(static_cast<int>(mqtt::get<std::uint8_t>(props, mqtt::property::MAXIMUM_QOS)), 0, 2)
                      : 2;
      }
    } else {
      attempt.reason = "no answer within " + std::to_string(limit.count()) + " s";
    }
  } catch (const mqtt::exception& e) {
    // paho gives a refusing CONNACK's reason as the return code
    const int code = e.get_reason_code() >= 0x80 ? e.get_reason_code() : e.get_return_code();
    log().debug("MQTT %s connect to %s failed: %s", mqttVersionName(version), uriList_, std::string(e.what()));
    versions_.failed(code,
                     versions_.wantsListeningCheck(code) && brokerListening(settings_.brokers, listeningCheckLimit));
    if (refusedProtocolVersion(code)) {
      attempt.reason = "MQTT " + mqttVersionName(version) + " refused by the broker";
    } else if (code >= 0x80) {
      attempt.reason = reasonName(code);
    } else {
      attempt.reason = "not reachable";
      // no CONNACK: a TLS refusal tells nothing by itself; one handshake
      // of our own finds the verification's reason
      for (const auto& broker : settings_.brokers) {
        if (broker.scheme != "ssl" && broker.scheme != "mqtts") continue;
        const TlsEndpoint endpoint{broker.host, broker.port, settings_.caFile, settings_.certFile, settings_.keyFile};
        const std::string why = diagnoseTls(endpoint, tlsDiagnosisLimit);
        if (!why.empty() && why.find("onnection") == std::string::npos && why.find("resolve") == std::string::npos) {
          attempt.reason = why;
          break;
        }
      }
    }
  }
  if (attempt.connected) {
    log().information("MQTT connected to %s as %s", attempt.broker.empty() ? uriList_ : attempt.broker, clientId_);
    if (!attempt.broker.empty()) {
      // the broker in use as a label: 1 for it, 0 for the one before
      auto& registry = kvx::metrics::registry();
      const char* help = "The broker in use (1), or used before (0), by URI";
      const std::string previous = connector_.broker(); // not yet this attempt's
      if (previous != uriList_ && previous != attempt.broker) {
        registry.gauge("kavix_mqtt_broker", help, {{"broker", previous}}).set(0);
      }
      registry.gauge("kavix_mqtt_broker", help, {{"broker", attempt.broker}}).set(1);
    }
  }
  return attempt;
}

void PahoMqttClient::onConnected() {
  // paho's callback thread: subscribe requests are asynchronous, so this does not wait
  setNoDelayTowards(settings_.brokers);
  connector_.up("");
  const bool v311 = versions_.next() == mqttV311;
  if (versions_.connected()) {
    const std::string name = mqttVersionName(versions_.inUse());
    log().information("MQTT version %s in use", name);
    auto& registry = kvx::metrics::registry();
    const char* help = "1 for the MQTT version the host speaks to its broker.";
    registry.gauge("kavix_mqtt_protocol_version", help, {{"version", v311 ? "5" : "3.1.1"}}).set(0);
    registry.gauge("kavix_mqtt_protocol_version", help, {{"version", name}}).set(1);
  }
  if (v311) {
    // 3.1.1 announces no Maximum QoS: 1 until a SUBACK grants 2
    qosCap_ = std::min(downgradedTo_.load(), std::max(1, grantedUpTo_.load()));
  }
  // A clean start forgot the last connection's publications: those still
  // waiting are over; their access lines are written as they go here.
  for (auto& forgotten : window_.restart()) {
    if (forgotten.record) forgotten.record->publishFailure = "connection lost";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    everConnected_ = true;
  }
  connectChanged_.notify_all();
  // A clean start forgets the subscriptions: make them again, one
  // SUBSCRIBE per filter sent back to back without waiting (paho's C++ API
  // crashes on one SUBSCRIBE carrying several filters with their MQTT 5
  // options, and Retain Handling needs those options).
  std::vector<std::tuple<std::string, std::string, int>> filters;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_)
      filters.emplace_back(entry.first, entry.second.brokerFilter, entry.second.qos);
  }
  if (serving_) {
    for (const auto& [mounted, filter, qos] : filters) subscribeEntry(mounted, filter, qos);
  }
  if (!probeTopic_.empty() && !share_.refused() && !share_.confirmed()) {
    const std::string filter = topics_.brokerFilter(probeTopic_);
    share_.subscribeSent();
    try {
      client_.subscribe(filter, 2, nullptr, probeListener_, requestOptions());
    } catch (const mqtt::exception& e) {
      log().debug("MQTT subscribe %s failed: %s", filter, std::string(e.what()));
    }
  }
  std::vector<std::string> watched;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : watchers_) watched.push_back(entry.first);
  }
  for (const auto& filter : watched) sendSubscribe(filter, 1, mqtt::subscribe_options());
  if (connectedListener_) connectedListener_();
}
void PahoMqttClient::subscribeEntry(const std::string& mounted, const std::string& filter, int qos) {
  // Never the group's topics without the group: every member would run every request.
  if (ShareSupport::isShared(filter) && share_.refused()) return;
  subscribeNow(filter, qos);
  if (versions_.inUse() == mqttV311) subscribeNow(topics_.brokerFilter(suffixedRequestFilter(mounted)), qos);
}

void PahoMqttClient::sendProbe() {
  share_.probeSent();
  publishTo(probeTopic_, "{}", 1, false, nullptr, 0, PublishKind::event);
}

int PahoMqttClient::requestedQos(const std::string& filter) {
  if (!probeTopic_.empty() && filter == topics_.brokerFilter(probeTopic_)) return 2;
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  for (const auto& [mounted, entry] : subscriptions_) {
    if (filter == entry.brokerFilter || filter == topics_.brokerFilter(suffixedRequestFilter(mounted))) {
      return entry.qos;
    }
  }
  for (const auto& entry : watchers_) {
    if (entry.first == filter) return 1;
  }
  return -1;
}

void PahoMqttClient::granted(const std::string& filter, int qos) {
  const int asked = requestedQos(filter);
  if (asked < 0) return;
  if (qos < asked) {
    // a grant below what was asked: the broker goes no higher
    qosCap_ = std::min(qosCap_.load(), qos);
    if (versions_.inUse() == mqttV311) downgradedTo_ = std::min(downgradedTo_.load(), qos);
    return;
  }
  if (versions_.inUse() != mqttV311) return; // MQTT 5: the CONNACK's Maximum QoS stands
  // 3.1.1 announces nothing: a level granted as asked is one the broker takes
  grantedUpTo_ = std::max(grantedUpTo_.load(), qos);
  qosCap_ = std::min(downgradedTo_.load(), std::max(1, grantedUpTo_.load()));
}

void PahoMqttClient::shareRefused(const std::string& how) {
  if (share_.refuse(how)) announceShareRefusal();
}

void PahoMqttClient::announceShareRefusal() {
  // once per process; any thread
  log().warning("MQTT %s (%s): the share group %s is not served, no plain subscription of its topics is made "
                "instead; give each node its own mqtt.topic_prefix",
                std::string(ShareSupport::problem), share_.how(), settings_.shareGroup);
  kvx::metrics::registry().gauge("kavix_mqtt_share_groups_unsupported", shareGaugeHelp).set(1);
  auto filters = std::make_shared<mqtt::string_collection>();
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_) {
      if (!ShareSupport::isShared(entry.second.brokerFilter)) continue;
      filters->push_back(entry.second.brokerFilter);
      if (versions_.inUse() == mqttV311) filters->push_back(topics_.brokerFilter(suffixedRequestFilter(entry.first)));
    }
  }
  filters->push_back(topics_.brokerFilter(probeTopic_));
  if (!client_.is_connected()) return;
  try {
    client_.unsubscribe(filters); // accepted and never delivered on: withdrawn without waiting
  } catch (const mqtt::exception& e) {
    log().debug("MQTT unsubscribe: %s", std::string(e.what()));
  }
}

void PahoMqttClient::watch(const std::string& filter, Watcher watcher) {
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    watchers_.emplace_back(filter, std::move(watcher));
  }
  if (client_.is_connected()) sendSubscribe(filter, 1, mqtt::subscribe_options());
}

bool PahoMqttClient::setServing(bool serving) {
  if (settings_.shareGroup.empty() || serving_.exchange(serving) == serving) return true;
  std::vector<std::tuple<std::string, std::string, int>> filters;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_)
      filters.emplace_back(entry.first, entry.second.brokerFilter, entry.second.qos);
  }
  if (!client_.is_connected() || filters.empty()) return true; // the next connection does it
  if (serving) {
    for (const auto& [mounted, filter, qos] : filters) subscribeEntry(mounted, filter, qos);
    return waitSubscribed(unsubscribeLimit);
  }
  auto list = std::make_shared<mqtt::string_collection>();
  for (const auto& [mounted, filter, qos] : filters) {
    list->push_back(filter);
    if (versions_.inUse() == mqttV311) list->push_back(topics_.brokerFilter(suffixedRequestFilter(mounted)));
  }
  try {
    // out of the group once the broker says so: till then it may still deal us requests
    return client_.unsubscribe(list)->wait_for(unsubscribeLimit);
  } catch (const mqtt::exception& e) {
    log().warning("MQTT unsubscribe failed: %s", std::string(e.what()));
    return false;
  }
}

void PahoMqttClient::subscribeNow(const std::string& filter, int qos) {
  if (ShareSupport::isShared(filter)) share_.subscribeSent();
  sendSubscribe(filter, qos, requestOptions());
}

void PahoMqttClient::sendSubscribe(const std::string& filter, int qos, const mqtt::subscribe_options& options) {
  {
    std::lock_guard<std::mutex> lock(subscribeMutex_);
    ++subscribesInFlight_;
  }
  try {
    client_.subscribe(filter, qos, nullptr, subscribeListener_, options);
  } catch (const mqtt::exception& e) {
    subscribeAnswered();
    log().warning("MQTT subscribe %s failed: %s", filter, std::string(e.what()));
  }
}

void PahoMqttClient::subscribeAnswered() {
  {
    std::lock_guard<std::mutex> lock(subscribeMutex_);
    if (subscribesInFlight_ > 0) --subscribesInFlight_;
  }
  subscribeChanged_.notify_all();
}

bool PahoMqttClient::waitSubscribed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(subscribeMutex_);
  return subscribeChanged_.wait_for(lock, limit, [&] { return subscribesInFlight_ == 0; });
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
  if (serving_ && client_.is_connected()) subscribeEntry(mounted, filter, qos);
}

bool PahoMqttClient::PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) {
  ReplyContext* reply = currentReply();
  const bool toRequester = reply && topic == reply->handedTopic;
  const std::string destination = toRequester ? reply->replyTopic : topics_.brokerTopic(topic);
  const bool withCorrelation = isReply == 1 && toRequester && reply->hasCorrelation;
  const bool theReply = toRequester && isReply == 1 && !reply->replied;
  if (theReply) {
    reply->replied = true;
    reply->hasCode = replyCode(payload, reply->code);
  }
  // A reply travels at most at the service level its request came with:
  // the requester chose its guarantee, and QoS 2 costs the broker and us
  // two more packets per reply.
  if (toRequester) qos = std::min(clampQos(qos), reply->requestQos);
  return publishTo(destination, payload, qos, false, withCorrelation ? &reply->correlation : nullptr, waitSeconds,
                   toRequester ? PublishKind::reply : PublishKind::event, theReply ? reply->record : nullptr);
}

bool PahoMqttClient::publishPresence(const std::string& payload, int waitSeconds, int expirySeconds) {
  return publishTo(topics_.presenceTopic(), payload, 1, true, nullptr, waitSeconds, PublishKind::presence, nullptr,
                   expirySeconds);
}

void PahoMqttClient::answer(const MqttJob& job, const std::string& envelope) {
  publishTo(job.replyTopic, envelope, job.qos, false, job.hasCorrelation ? &job.correlation : nullptr, 0,
            PublishKind::reply);
}

bool PahoMqttClient::publishTo(const std::string& topic, const std::string& payload, int qos, bool retained,
                               const std::string* correlation, int waitSeconds, PublishKind kind,
                               std::shared_ptr<MqttAccessRecord> record, int expirySeconds) {
  if (!publishableTopic(topic)) {
    log().debug("MQTT publish refused: the topic is not a valid topic name");
    if (record) record->publishFailure = "invalid topic";
    return false;
  }
  // never above what the broker takes: nats closes the connection on a QoS 2 publish
  qos = std::min(clampQos(qos), qosCap_.load());
  const auto place = window_.take(PublishWindow::Pending{kind, clampQos(qos), topic, std::move(record)},
                                  std::chrono::seconds(std::max(0, waitSeconds)));
  if (!place) return false;
  const std::uintptr_t id = *place;
  try {
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), clampQos(qos), retained);
    if (correlation || expirySeconds > 0) {
      mqtt::properties props;
      if (correlation) props.add(mqtt::property(mqtt::property::CORRELATION_DATA, *correlation));
      if (expirySeconds > 0) props.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL, expirySeconds));
      message->set_properties(std::move(props));
    }
    // paho's user context is a pointer: it carries the window's id, never dereferenced
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    client_.publish(message, reinterpret_cast<void*>(id), publishListener_);
    return true;
  } catch (const mqtt::exception& e) {
    auto gone = window_.giveBack(id);
    log().debug("MQTT publish on %s failed: %s", topic, std::string(e.what()));
    if (gone && gone->record) gone->record->publishFailure = client_.is_connected() ? "failed" : "not connected";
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
  if (it == subscriptions_.end()) {
    it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                      [&](const auto& entry) { return requesterSuffix(entry.first, topic).has_value(); });
  }
  if (it == subscriptions_.end()) return MqttRoute{};
  return MqttRoute{it->second.handler, it->second.pluginTopic, it->second.metrics};
}

void PahoMqttClient::onMessage(const mqtt::const_message_ptr& message) {
  // paho's callback thread: find the handler, copy what the worker needs and queue it; never waits
  if (!message) return;
  const auto arrived = Clock::now();
  if (!probeTopic_.empty() && message->get_topic() == probeTopic_) {
    share_.probeArrived();
    return;
  }
  {
    Watcher watcher;
    {
      std::lock_guard<std::mutex> lock(subscriptionsMutex_);
      for (const auto& entry : watchers_) {
        if (topicMatches(entry.first, message->get_topic())) watcher = entry.second;
      }
    }
    if (watcher) {
      watcher(message->get_topic(), message->to_string());
      return;
    }
  }
  MqttJob job;
  job.topic = message->get_topic();
  job.route = routeFor(job.topic);
  if (!job.route.handler || !*job.route.handler) return;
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
  const std::string mounted = topics_.brokerTopic(job.route.pluginTopic);
  if (const auto suffix = requesterSuffix(mounted, job.topic); suffix && responseTopic.empty()) {
    // 3.1.1: the requester's own level, echoed
    job.replyTopic = suffixedReplyTopic(mounted, *suffix);
    job.handedTopic = topics_.pluginView(job.replyTopic);
  }
  if (props.contains(mqtt::property::CORRELATION_DATA)) {
    job.hasCorrelation = true;
    job.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
  }
  if (message->is_retained()) {
    // only a broker that ignores Retain Handling sends one: an old request replayed
    dispatch_->refuse(job, Refusal::retained, "");
    return;
  }
  const std::size_t size = message->get_payload_ref().size();
  if (size > settings_.maxPayload) {
    dispatch_->refuse(job, Refusal::tooLarge,
                      "request too large: " + std::to_string(size) + " bytes, mqtt.max_payload is " +
                          std::to_string(settings_.maxPayload));
    return;
  }
  job.payload = message->to_string();
  auto expiresAt = Clock::time_point::max();
  if (props.contains(mqtt::property::MESSAGE_EXPIRY_INTERVAL)) {
    // the broker sends what is left of the requester's expiry
    expiresAt =
        arrived + std::chrono::seconds(mqtt::get<std::uint32_t>(props, mqtt::property::MESSAGE_EXPIRY_INTERVAL));
  }
  dispatch_->post(std::move(job), arrived, expiresAt);
}

void PahoMqttClient::stopTaking() {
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
}

void PahoMqttClient::stopDispatch(std::chrono::milliseconds drain) {
  stopTaking();
  // each request taken and not started is answered now; the running ones
  // answer when their handler ends
  dispatch_->close();
  if (drain.count() > 0 && currentReply() == nullptr && !dispatch_->drain(drain)) {
    log().warning("MQTT handlers still running after %ld ms of draining", static_cast<long>(drain.count()));
  }
  dispatch_->stop();
  std::map<std::string, Subscription> released;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    released.swap(subscriptions_);
  }
  // the handlers (plugin code) end here, outside the lock; one that is
  // running on this very thread lives on in its worker's copy
}

void PahoMqttClient::disconnect(std::chrono::milliseconds limit) {
  connector_.stop(); // no attempt after this
  share_.stop();
  if (shareWatch_.joinable()) shareWatch_.join();
  // the last answers go out first, within half of the time
  if (client_.is_connected()) window_.flush(limit / 2);
  try {
    client_.disconnect()->wait_for(limit / 2);
  } catch (const mqtt::exception& e) {
    log().debug("MQTT disconnect: %s", std::string(e.what()));
  }
  // paho refuses to drop the callbacks (it throws) while it still tries a
  // URI of the list after a lost link; that try ends within connectTimeout
  const auto until = std::chrono::steady_clock::now() + connectTimeout + limit / 2;
  for (;;) {
    try {
      client_.disable_callbacks();
      break;
    } catch (const mqtt::exception& e) {
      if (std::chrono::steady_clock::now() >= until) {
        log().warning("MQTT client still connecting at shutdown: %s", std::string(e.what()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

} // namespace kavix_host
