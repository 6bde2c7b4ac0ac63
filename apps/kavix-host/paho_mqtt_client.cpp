#include "paho_mqtt_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Metrics.h"
#include "host_config.h"
#include "host_log.h"
#include "mqtt_reasons.h"
#include "text_checks.h"

namespace kavix_host {

namespace {

// The host's own topics, in the plugin's naming; mounted like the plugin's.
constexpr const char* messagesTopic = "/kxsms/messages";
constexpr const char* presenceBase = "/kxsms/presence";

// A topic the broker accepts in a PUBLISH: a wildcard, a NUL or broken UTF-8
// is a protocol error that makes the broker drop this client's connection,
// and a '$' topic is the broker's own.
bool publishableTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 65535 || topic.front() == '$') return false;
  if (topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) return false;
  return isValidUtf8(topic);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr auto connectTimeout = std::chrono::seconds(3);
constexpr auto unsubscribeLimit = std::chrono::seconds(1);
constexpr auto tlsDiagnosisLimit = std::chrono::seconds(3);
// The largest packet the broker may send us (MQTT 5 Maximum Packet Size):
// above mqtt.max_payload's ceiling, so that those requests get their
// refusal; larger ones the broker drops instead of making us hold them.
constexpr std::uint32_t maxPacketSize = 16u << 20;
using Clock = std::chrono::steady_clock;

// The message a worker is handling, so that a reply published from inside
// the handler goes where the request asked and carries its correlation data.
struct ReplyContext {
  const std::string& handedTopic; // as the handler was given it
  const std::string& replyTopic;  // as the broker sees it
  bool hasCorrelation;
  const std::string& correlation;
  int requestQos;
  std::shared_ptr<MqttAccessRecord> record;
  bool replied = false;
  bool hasCode = false;
  long code = 0;
};
thread_local ReplyContext* currentReply = nullptr;

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

} // namespace

std::string makeClientId() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digits(0, 0xffff);
  char text[64];
  std::snprintf(text, sizeof text, "kavix-host-%ld-%04x%04x", static_cast<long>(::getpid()), digits(device),
                digits(device));
  return text;
}

namespace {

int clampQos(int qos) { return std::clamp(qos, 0, 2); }

std::string mount(const std::string& prefix, const std::string& topic) {
  if (prefix.empty()) return topic;
  return topic.rfind('/', 0) == 0 ? prefix + topic : prefix + "/" + topic;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

mqtt::async_client makeClient(const std::vector<std::string>& uris, const std::string& clientId) {
  if (uris.empty()) throw StartupError("no MQTT broker URI given");
  try {
    for (std::size_t i = 1; i < uris.size(); ++i) {
      // paho checks only the first one it is built with: try each the same way
      mqtt::async_client probe(uris[i], clientId, mqtt::create_options(MQTTVERSION_5));
    }
    return mqtt::async_client(uris.front(), clientId, mqtt::create_options(MQTTVERSION_5));
  } catch (const mqtt::exception& e) {
    throw StartupError("invalid MQTT broker URI " + joined(uris) + ": " + e.what());
  }
}

std::string makePresenceTopic(const PahoMqttClient::Settings& settings, const std::string& clientId) {
  const std::string base = mount(settings.topicPrefix, presenceBase);
  return settings.shareGroup.empty() ? base : base + "/" + clientId;
}

PahoMqttClient::Endpoint endpointOf(const std::string& uri) {
  PahoMqttClient::Endpoint endpoint;
  const auto sep = uri.find("://");
  if (sep == std::string::npos) return endpoint;
  const std::string scheme = uri.substr(0, sep);
  std::string authority = uri.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    endpoint.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    endpoint.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  } else {
    endpoint.port = scheme == "ssl" || scheme == "mqtts" ? 8883 : scheme == "ws" ? 80 : scheme == "wss" ? 443 : 1883;
  }
  return endpoint;
}

// paho sets no TCP_NODELAY and offers no way to reach its socket: a small
// write that follows another (the PUBACK of a request, then its reply)
// waits for the broker's delayed ACK, ~40 ms per request at QoS 1 or 2.
// The socket is found among our descriptors by its peer.
void setNoDelayTowards(const std::vector<PahoMqttClient::Endpoint>& brokers) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    const int socket = static_cast<int>(fd);
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    } else {
      continue;
    }
    for (const auto& broker : brokers) {
      // a host name is not resolved again here: its port has to do
      in6_addr numeric{};
      const bool byName = ::inet_pton(AF_INET, broker.host.c_str(), &numeric) != 1 &&
                          ::inet_pton(AF_INET6, broker.host.c_str(), &numeric) != 1;
      if (port == broker.port && (byName || broker.host == text)) {
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        break;
      }
    }
  }
  ::closedir(dir);
}

// One request's access log line: the plugin topic, the node's prefix, the
// reply's code, the handler's time and, when the broker refused the reply,
// why. Written from the destructor: by the last of the worker and paho's
// completion of the reply to let go. Owns everything it prints: the client
// may be gone by then.
void writeAccessLine(const std::string& pluginTopic, const std::string& prefix, const std::string& codeText,
                     double seconds, const std::string& publishFailure) {
  auto& logger = log();
  if (!logger.information()) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", seconds * 1000.0);
  std::string text = "MQTT " + pluginTopic + " code=" + codeText + " " + ms + " ms";
  if (!prefix.empty()) text += " prefix=" + prefix;
  if (!publishFailure.empty()) text += " publish=" + publishFailure;
  Poco::Message line(logger.name(), text, Poco::Message::PRIO_INFORMATION);
  line.set("topic", pluginTopic);
  line.set("code", codeText);
  line.set("duration_ms", ms);
  if (!prefix.empty()) line.set("prefix", prefix);
  if (!publishFailure.empty()) line.set("publish", publishFailure);
  logger.log(line);
}

} // namespace

bool topicMatches(const std::string& filter, const std::string& topic) {
  std::size_t f = 0, t = 0;
  for (;;) {
    const std::size_t fEnd = std::min(filter.find('/', f), filter.size());
    const std::string level = filter.substr(f, fEnd - f);
    if (level == "#") return true;
    if (t > topic.size()) return false;
    const std::size_t tEnd = std::min(topic.find('/', t), topic.size());
    if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
    const bool filterDone = fEnd == filter.size();
    const bool topicDone = tEnd == topic.size();
    if (filterDone || topicDone) {
      if (filterDone && topicDone) return true;
      // "a/#" also matches "a"
      return topicDone && filter.compare(fEnd, std::string::npos, "/#") == 0;
    }
    f = fEnd + 1;
    t = tEnd + 1;
  }
}

bool replyCode(const std::string& json, long& code) {
  // A scan, not a parse: every reply passes here, and only the top level's
  // keys are looked at (a key is the one string followed by ':').
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t begin = i + 1;
      std::size_t end = begin;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      if (end >= json.size()) return false;
      i = end;
      if (depth != 1 || json.compare(begin, end - begin, "code") != 0) continue;
      std::size_t j = end + 1;
      while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j]))) ++j;
      if (j >= json.size() || json[j] != ':') continue;
      ++j;
      while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j]))) ++j;
      const char* first = json.c_str() + j;
      char* last = nullptr;
      const long value = std::strtol(first, &last, 10);
      if (last == first || (*last != ',' && *last != '}' && !std::isspace(static_cast<unsigned char>(*last)))) {
        return false;
      }
      code = value;
      return true;
    }
  }
  return false;
}

struct MqttAccessRecord {
  std::string pluginTopic;
  std::string prefix;
  std::string codeText = "none";
  double seconds = 0;
  std::string publishFailure; // set by paho's thread before it lets go
  ~MqttAccessRecord() {
    try {
      writeAccessLine(pluginTopic, prefix, codeText, seconds, publishFailure);
    } catch (...) {
    }
  }
};

namespace {

const char* kindName(int kind) {
  static const char* const names[] = {"reply", "presence", "event"};
  return names[kind];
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

} // namespace

void PahoMqttClient::SubscribeListener::on_failure(const mqtt::token& token) {
  std::string topics;
  if (auto list = token.get_topics()) {
    for (std::size_t i = 0; i < list->size(); ++i) topics += (i ? " " : "") + (*list)[i];
  }
  const std::string why = failureOf(token);
  kvx::metrics::registry()
      .counter("kavix_mqtt_subscribe_failures_total", "Subscriptions the broker refused, by reason",
               {{"reason", why.empty() ? "failed" : why}})
      .inc();
  if (client_.subscribeEpisode_.occur()) {
    log().warning("MQTT subscription of %s refused: %s", topics, why.empty() ? std::string("failed") : why);
  }
}

void PahoMqttClient::SubscribeListener::on_success(const mqtt::token& token) {
  // a SUBACK carries one code per filter: any of them may be a refusal
  const auto codes = token.get_subscribe_response().get_reason_codes();
  auto list = token.get_topics();
  bool refused = false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] < 0x80) continue;
    refused = true;
    const std::string why = reasonName(codes[i]);
    const std::string topic = list && i < list->size() ? (*list)[i] : std::string("?");
    kvx::metrics::registry()
        .counter("kavix_mqtt_subscribe_failures_total", "Subscriptions the broker refused, by reason",
                 {{"reason", why}})
        .inc();
    if (client_.subscribeEpisode_.occur()) log().warning("MQTT subscription of %s refused: %s", topic, why);
  }
  if (!refused) {
    if (const std::size_t n = client_.subscribeEpisode_.end(); n > 1) {
      log().information("MQTT subscriptions accepted again after %z refusals", n);
    }
  }
}

void PahoMqttClient::PublishListener::on_failure(const mqtt::token& token) {
  const std::string why = failureOf(token);
  client_.released(token, why.empty() ? "failed" : why);
}
void PahoMqttClient::PublishListener::on_success(const mqtt::token& token) {
  // an MQTT 5 PUBACK may carry a refusal
  const int code = token.get_reason_code();
  client_.released(token, code >= 0x80 ? reasonName(code) : std::string());
}

PahoMqttClient::PahoMqttClient(Settings settings)
    : settings_(std::move(settings)), clientId_(settings_.clientId.empty() ? makeClientId() : settings_.clientId),
      uriList_(joined(settings_.uris)), presenceTopic_(makePresenceTopic(settings_, clientId_)), endpoints_([this] {
        std::vector<Endpoint> list;
        for (const auto& uri : settings_.uris) list.push_back(endpointOf(uri));
        return list;
      }()),
      dispatch_(std::make_shared<Dispatch>(settings_.queueLimit, settings_.queueBytes)),
      client_(makeClient(settings_.uris, clientId_)),
      connector_([this] { return connectOnce(); }, settings_.reconnectFirst, settings_.reconnectCap, uriList_) {
  // Clean start and no session expiry: a host that vanishes leaves no
  // session behind for a share group to keep dealing requests to. No
  // automatic reconnection: the connector's backoff has jitter, paho's none.
  mqtt::connect_options_builder builder;
  builder.mqtt_version(MQTTVERSION_5)
      .clean_start(true)
      .keep_alive_interval(std::chrono::seconds(10))
      .connect_timeout(connectTimeout);
  if (settings_.uris.size() > 1) builder.servers(std::make_shared<mqtt::string_collection>(settings_.uris));
  if (!settings_.username.empty()) builder.user_name(settings_.username);
  if (!settings_.password.empty()) builder.password(settings_.password);
  if (!settings_.willPayload.empty()) {
    builder.will(mqtt::message(presenceTopic_, settings_.willPayload, 1, true));
  }
  const bool tls = std::any_of(settings_.uris.begin(), settings_.uris.end(), [](const std::string& uri) {
    return uri.rfind("ssl://", 0) == 0 || uri.rfind("mqtts://", 0) == 0 || uri.rfind("wss://", 0) == 0;
  });
  if (tls) {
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
  connectOptions_ = builder.finalize();
  // Set on the member itself: a copy of paho's options keeps pointing at
  // the properties of the one it was copied from.
  mqtt::properties connectProps;
  connectProps.add(mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, maxPacketSize));
  connectOptions_.set_properties(std::move(connectProps));
  client_.set_connected_handler([this](const std::string&) { onConnected(); });
  client_.set_connection_lost_handler([this](const std::string& cause) { connector_.lost(cause); });
  client_.set_message_callback([this](mqtt::const_message_ptr message) { onMessage(message); });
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
  for (int i = 0; i < std::max(1, settings_.workers); ++i) {
    workers_.emplace_back([dispatch = dispatch_, this] { workerLoop(dispatch, this); });
  }
  reaper_ = std::thread([this] { reaperLoop(); });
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
  return mount(settings_.topicPrefix, pluginTopic);
}

std::string PahoMqttClient::pluginView(const std::string& brokerTopic) const {
  const auto& prefix = settings_.topicPrefix;
  if (prefix.empty() || brokerTopic.compare(0, prefix.size(), prefix) != 0) return brokerTopic;
  return brokerTopic.substr(prefix.size());
}

MqttConnector::Attempt PahoMqttClient::connectOnce() {
  // the connector's thread
  MqttConnector::Attempt attempt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return attempt;
  }
  try {
    auto token = client_.connect(connectOptions_);
    // paho tries each URI of the list for at most connectTimeout
    const auto limit = connectTimeout * static_cast<int>(settings_.uris.size()) + std::chrono::seconds(1);
    if (token->wait_for(limit)) {
      attempt.connected = client_.is_connected();
      attempt.broker = token->get_connect_response().get_server_uri();
    } else {
      attempt.reason = "no answer within " + std::to_string(limit.count() / 1000) + " s";
    }
  } catch (const mqtt::exception& e) {
    // paho gives a refusing CONNACK's reason as the return code
    const int code = e.get_reason_code() >= 0x80 ? e.get_reason_code() : e.get_return_code();
    log().debug("MQTT connect to %s failed: %s", uriList_, std::string(e.what()));
    if (code >= 0x80) {
      attempt.reason = reasonName(code);
    } else {
      attempt.reason = "not reachable";
      // no CONNACK: a TLS refusal tells nothing by itself; one handshake
      // of our own finds the verification's reason
      for (std::size_t i = 0; i < settings_.uris.size(); ++i) {
        const auto& uri = settings_.uris[i];
        if (uri.rfind("ssl://", 0) != 0 && uri.rfind("mqtts://", 0) != 0) continue;
        TlsEndpoint endpoint{endpoints_[i].host, endpoints_[i].port, settings_.caFile, settings_.certFile,
                             settings_.keyFile};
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
  }
  return attempt;
}

void PahoMqttClient::onConnected() {
  // paho's callback thread: subscribe requests are asynchronous, so this does not wait
  setNoDelayTowards(endpoints_);
  connector_.up("");
  // A clean start forgot the last connection's publications: those still
  // waiting are over, and so is their place in the window.
  std::map<std::uintptr_t, Pending> forgotten;
  {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    ++generation_;
    forgotten.swap(pending_);
    saturated_ = false;
  }
  inflightChanged_.notify_all();
  for (auto& [id, pending] : forgotten) {
    if (pending.record) pending.record->publishFailure = "connection lost";
  }
  forgotten.clear(); // their access lines, outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    everConnected_ = true;
  }
  connectChanged_.notify_all();
  // a clean start forgets the subscriptions: make them again
  subscribeAll();
  if (connectedListener_) connectedListener_();
}

namespace {
// A request is an action, not a state: no retained message on subscribing.
mqtt::subscribe_options requestOptions() {
  return mqtt::subscribe_options(false, false, mqtt::subscribe_options::DONT_SEND_RETAINED);
}
} // namespace

void PahoMqttClient::subscribeAll() {
  // One SUBSCRIBE per filter, sent back to back without waiting: paho's C++
  // API crashes on one SUBSCRIBE that carries several filters with their
  // MQTT 5 options, and Retain Handling needs those options.
  std::vector<std::pair<std::string, int>> filters;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_) filters.emplace_back(entry.second.brokerFilter, entry.second.qos);
  }
  for (const auto& [filter, qos] : filters) subscribeNow(filter, qos);
}

void PahoMqttClient::subscribeNow(const std::string& filter, int qos) {
  try {
    client_.subscribe(filter, qos, nullptr, subscribeListener_, requestOptions());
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
  auto metrics = std::make_shared<TopicMetrics>();
  {
    auto& registry = kvx::metrics::registry();
    const char* help = "MQTT requests handled, by plugin topic and the code of the reply";
    auto counter = [&](const char* code) {
      return &registry.counter("kavix_mqtt_requests_total", help, {{"topic", topic}, {"code", code}});
    };
    metrics->duration = &registry.histogram("kavix_mqtt_request_duration_seconds",
                                            "Time from taking an MQTT request to its end", {{"topic", topic}});
    metrics->ok = counter("0");
    metrics->failed = counter("-1");
    metrics->other = counter("other");
    metrics->none = counter("none");
    auto refused = [&](const char* reason) {
      return &registry.counter("kavix_mqtt_requests_refused_total", "MQTT requests not run, by plugin topic and reason",
                               {{"topic", topic}, {"reason", reason}});
    };
    metrics->retained = refused("retained");
    metrics->tooLarge = refused("too_large");
    metrics->queueFull = refused("queue_full");
    metrics->notStarted = refused("not_started");
    metrics->expired = refused("expired");
    metrics->stopping = refused("stopping");
  }
  Subscription entry;
  entry.handler = std::make_shared<const kvx::MqttMessageHandler>(std::move(handler));
  entry.pluginTopic = topic;
  const std::string mounted = brokerTopic(topic);
  entry.brokerFilter = settings_.shareGroup.empty() ? mounted : "$share/" + settings_.shareGroup + "/" + mounted;
  entry.qos = qos;
  entry.metrics = std::move(metrics);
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
  ReplyContext* reply = currentReply;
  const bool toRequester = reply && topic == reply->handedTopic;
  const std::string destination = toRequester ? reply->replyTopic : brokerTopic(topic);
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
  return publishTo(presenceTopic_, payload, 1, true, nullptr, waitSeconds, PublishKind::presence, nullptr,
                   expirySeconds);
}

bool PahoMqttClient::publishTo(const std::string& topic, const std::string& payload, int qos, bool retained,
                               const std::string* correlation, int waitSeconds, PublishKind kind,
                               std::shared_ptr<AccessRecord> record, int expirySeconds) {
  if (!publishableTopic(topic)) {
    log().debug("MQTT publish refused: the topic is not a valid topic name");
    if (record) record->publishFailure = "invalid topic";
    return false;
  }
  std::uintptr_t id = 0;
  {
    std::unique_lock<std::mutex> lock(inflightMutex_);
    if (pending_.size() >= settings_.maxInflight && !saturated_) {
      saturated_ = true;
      const std::size_t waiting = pending_.size();
      lock.unlock();
      log().warning("MQTT publishing held back: %z publications wait for the broker's acknowledgement "
                    "(mqtt.max_inflight); replies wait for room or are dropped",
                    waiting);
      lock.lock();
    }
    const auto limit = std::chrono::seconds(std::max(0, waitSeconds));
    if (!inflightChanged_.wait_for(lock, limit, [&] { return pending_.size() < settings_.maxInflight; })) {
      lock.unlock();
      log().debug("MQTT publish on %s dropped: no room in the in-flight window", topic);
      if (record) record->publishFailure = "no room (mqtt.max_inflight)";
      return false;
    }
    id = nextId_++;
    pending_.emplace(id, Pending{generation_, kind, clampQos(qos), topic, std::move(record)});
  }
  try {
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), clampQos(qos), retained);
    if (correlation || expirySeconds > 0) {
      mqtt::properties props;
      if (correlation) props.add(mqtt::property(mqtt::property::CORRELATION_DATA, *correlation));
      if (expirySeconds > 0) props.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL, expirySeconds));
      message->set_properties(std::move(props));
    }
    client_.publish(message, reinterpret_cast<void*>(id), publishListener_);
    return true;
  } catch (const mqtt::exception& e) {
    Pending gone;
    {
      std::lock_guard<std::mutex> lock(inflightMutex_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        gone = std::move(it->second);
        pending_.erase(it);
      }
    }
    inflightChanged_.notify_all();
    log().debug("MQTT publish on %s failed: %s", topic, std::string(e.what()));
    if (gone.record) gone.record->publishFailure = client_.is_connected() ? "failed" : "not connected";
    return false;
  }
}

void PahoMqttClient::released(const mqtt::token& token, const std::string& failure) {
  // paho's thread: count under the lock; log, and let the access record go, outside it
  const auto id = reinterpret_cast<std::uintptr_t>(token.get_user_context());
  bool recovered = false;
  Pending done;
  {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return; // of a connection before the last one
    done = std::move(it->second);
    pending_.erase(it);
    if (saturated_ && pending_.size() <= settings_.maxInflight / 2) {
      saturated_ = false;
      recovered = true;
    }
  }
  inflightChanged_.notify_all();
  if (recovered) log().information("MQTT publishing flows again");
  if (!failure.empty()) {
    if (done.record) done.record->publishFailure = failure;
    publishFailed(done.kind, done.topic, failure);
  } else if (done.qos > 0) {
    // a publication the broker acknowledged ends an episode of refusals of its kind
    if (const std::size_t n = publishEpisodes_[static_cast<int>(done.kind)].end(); n > 1) {
      log().information("MQTT %s publications accepted again after %z refusals",
                        std::string(kindName(static_cast<int>(done.kind))), n);
    }
  }
}

void PahoMqttClient::publishFailed(PublishKind kind, const std::string& topic, const std::string& reason) {
  const int k = static_cast<int>(kind);
  kvx::metrics::registry()
      .counter("kavix_mqtt_publish_failures_total",
               "Publications the broker refused or that failed, by kind and reason",
               {{"kind", kindName(k)}, {"reason", reason}})
      .inc();
  if (publishEpisodes_[k].occur()) log().warning("MQTT publish on %s refused: %s", topic, reason);
}

bool PahoMqttClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(inflightMutex_);
  return inflightChanged_.wait_for(lock, limit, [&] { return pending_.empty(); });
}

bool PahoMqttClient::reservedReplyTopic(const std::string& topic) {
  // Our own topics and those of every node, whatever its prefix: a reply
  // there would be taken as a request, or as one of the host's messages.
  if (endsWith(topic, messagesTopic) || endsWith(topic, presenceBase) ||
      topic.find(std::string(presenceBase) + "/") != std::string::npos) {
    return true;
  }
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  for (const auto& [mounted, entry] : subscriptions_) {
    if (topicMatches(mounted, topic)) return true;
    const auto& own = entry.pluginTopic;
    if (!own.empty() && endsWith(topic, own.front() == '/' ? own : "/" + own)) return true;
  }
  return false;
}

void PahoMqttClient::onMessage(const mqtt::const_message_ptr& message) {
  // paho's callback thread: copy what the worker needs and queue it; never waits
  if (!message) return;
  const auto arrived = Clock::now();
  Job job;
  job.topic = message->get_topic();
  job.qos = message->get_qos();
  const auto& props = message->get_properties();
  std::string responseTopic;
  if (props.contains(mqtt::property::RESPONSE_TOPIC)) {
    responseTopic = mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC);
  }
  // A Response Topic that cannot be published to (a wildcard, say, which any
  // client may send) would cost us the connection, and one of the nodes'
  // own topics would bounce the reply in as a request: answer on the fallback.
  if (publishableTopic(responseTopic) && !reservedReplyTopic(responseTopic)) {
    job.replyTopic = responseTopic;
    job.handedTopic = responseTopic;
  } else {
    if (!responseTopic.empty())
      log().debug("MQTT request on %s: Response Topic refused, answered on the fallback", job.topic);
    job.replyTopic = job.topic + "/reply";
    job.handedTopic = pluginView(job.topic) + "/reply";
  }
  if (props.contains(mqtt::property::CORRELATION_DATA)) {
    job.hasCorrelation = true;
    job.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
  }
  if (message->is_retained()) {
    // only a broker that ignores Retain Handling sends one: an old request replayed
    refuse(job, Refusal::retained, "");
    return;
  }
  if (dispatch_->leaving) {
    refuse(job, Refusal::stopping, "host stopping");
    return;
  }
  const std::size_t size = message->get_payload_ref().size();
  if (size > settings_.maxPayload) {
    refuse(job, Refusal::tooLarge,
           "request too large: " + std::to_string(size) + " bytes, mqtt.max_payload is " +
               std::to_string(settings_.maxPayload));
    return;
  }
  job.payload = message->to_string();
  Entry entry;
  entry.bytes = job.bytes();
  entry.startBy = arrived + settings_.startLimit;
  entry.expiresAt = Clock::time_point::max();
  if (props.contains(mqtt::property::MESSAGE_EXPIRY_INTERVAL)) {
    // the broker sends what is left of the requester's expiry
    const auto left = mqtt::get<std::uint32_t>(props, mqtt::property::MESSAGE_EXPIRY_INTERVAL);
    entry.expiresAt = arrived + std::chrono::seconds(left);
  }
  entry.item = std::move(job);
  switch (dispatch_->queue.push(std::move(entry))) {
  case RequestQueue<Job>::Push::queued:
    return;
  case RequestQueue<Job>::Push::full:
    refuse(entry.item, Refusal::queueFull, "host busy: too many requests wait for a worker");
    return;
  case RequestQueue<Job>::Push::closed:
    refuse(entry.item, Refusal::stopping, "host stopping");
    return;
  }
}

void PahoMqttClient::refuse(const Job& job, Refusal why, const std::string& text) {
  const Route route = routeFor(job.topic);
  if (route.metrics) {
    const TopicMetrics& m = *route.metrics;
    kvx::metrics::Counter* const counters[] = {m.retained,   m.tooLarge, m.queueFull,
                                               m.notStarted, m.expired,  m.stopping};
    counters[static_cast<int>(why)]->inc();
  }
  if (refusalEpisodes_[static_cast<int>(why)].occur()) {
    const std::string& topic = route.pluginTopic.empty() ? job.topic : route.pluginTopic;
    switch (why) {
    case Refusal::retained:
      log().warning("MQTT request on %s arrived retained and was not run: a request is an action, publish it "
                    "without the retain flag (counted in kavix_mqtt_requests_refused_total)",
                    topic);
      break;
    case Refusal::tooLarge:
      log().warning("MQTT request on %s refused: %s", topic, text);
      break;
    case Refusal::queueFull:
      log().warning("MQTT requests refused: %z wait for a worker already, %z bytes (mqtt.workers, mqtt.queue_bytes)",
                    dispatch_->queue.size(), dispatch_->queue.bytes());
      break;
    case Refusal::notStarted:
      log().warning("MQTT requests refused: not started within %ld ms of their arrival, every worker busy "
                    "(mqtt.workers)",
                    static_cast<long>(settings_.startLimit.count()));
      break;
    case Refusal::expired:
      log().warning("MQTT request on %s not run: its Message Expiry passed while it waited", topic);
      break;
    case Refusal::stopping:
      log().information("MQTT requests refused: the host is stopping");
      break;
    }
  }
  // a retained request's requester is long gone, an expired one's no longer waits
  if (why == Refusal::retained || why == Refusal::expired) return;
  publishTo(job.replyTopic, makeJsonDefault(-1, text), job.qos, false, job.hasCorrelation ? &job.correlation : nullptr,
            0, PublishKind::reply);
}

void PahoMqttClient::workerLoop(const std::shared_ptr<Dispatch>& dispatch, PahoMqttClient* client) {
  for (;;) {
    // closed before the client goes: while take() gives entries the client is there
    auto entry = dispatch->queue.take();
    if (!entry) return;
    const auto now = Clock::now();
    if (now >= entry->expiresAt) {
      client->refuse(entry->item, Refusal::expired, "");
    } else if (now >= entry->startBy) {
      client->refuse(entry->item, Refusal::notStarted, client->notStartedText());
    } else {
      client->handle(entry->item);
    }
    dispatch->queue.finished();
  }
}

std::string PahoMqttClient::notStartedText() const {
  return "host busy: the request could not start within " + std::to_string(settings_.startLimit.count()) + " ms";
}

void PahoMqttClient::reaperLoop() {
  for (;;) {
    auto late = dispatch_->queue.late();
    if (late.empty()) return; // closed
    const auto now = Clock::now();
    for (const auto& entry : late) {
      if (now >= entry.expiresAt) {
        refuse(entry.item, Refusal::expired, "");
      } else {
        refuse(entry.item, Refusal::notStarted, notStartedText());
      }
    }
  }
}

PahoMqttClient::Route PahoMqttClient::routeFor(const std::string& topic) {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) {
    it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                      [&](const auto& entry) { return topicMatches(entry.first, topic); });
  }
  if (it == subscriptions_.end()) return Route{};
  return Route{it->second.handler, it->second.pluginTopic, it->second.metrics};
}

void PahoMqttClient::handle(const Job& job) {
  const Route route = routeFor(job.topic);
  if (!route.handler || !*route.handler) return;
  // a request that runs ends the episodes of refusals for want of room or time
  for (const Refusal why : {Refusal::queueFull, Refusal::notStarted, Refusal::tooLarge}) {
    if (const std::size_t n = refusalEpisodes_[static_cast<int>(why)].end(); n > 1) {
      log().information("MQTT requests run again after %z refusals", n);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto record = std::make_shared<AccessRecord>();
  record->pluginTopic = route.pluginTopic;
  record->prefix = settings_.topicPrefix;
  ReplyContext context{job.handedTopic, job.replyTopic, job.hasCorrelation, job.correlation, job.qos, record};
  struct Scope {
    explicit Scope(ReplyContext* c) { currentReply = c; }
    ~Scope() { currentReply = nullptr; }
  } scope(&context);

  Poco::JSON::Object::Ptr object;
  try {
    // a fresh parser per message: a parser reused after a failure misreads the next text
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    object = parser.parse(job.payload).extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    object = nullptr;
  }
  if (!object) {
    PublishMessage(makeJsonDefault(-1, "message must be a JSON object"), job.handedTopic, 1, 1, 1);
  } else {
    // After the handler nothing here may use `this`: the handler may have
    // released the client's last reference.
    try {
      (*route.handler)(*object, job.handedTopic);
    } catch (const std::exception& e) {
      log().error("MQTT handler of %s failed: %s", job.topic, std::string(e.what()));
    } catch (...) {
      log().error("MQTT handler of %s failed with an unknown exception", job.topic);
    }
  }
  const TopicMetrics& m = *route.metrics;
  kvx::metrics::Counter* counter = m.none;
  std::string codeText = "none";
  if (context.replied) {
    if (!context.hasCode) {
      counter = m.other;
      codeText = "other";
    } else {
      codeText = std::to_string(context.code);
      counter = context.code == 0 ? m.ok : context.code == -1 ? m.failed : m.other;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (m.duration) m.duration->observe(seconds);
  if (counter) counter->inc();
  record->codeText = codeText;
  record->seconds = seconds;
  // the line is written when this and the reply's completion have let go
}

void PahoMqttClient::stopTaking() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  connectChanged_.notify_all();
  if (dispatch_->leaving.exchange(true)) return; // done before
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
  // Each request taken and not started is answered now; the running ones
  // answer when their handler ends.
  const auto waiting = dispatch_->queue.close();
  for (const auto& entry : waiting) {
    if (Clock::now() >= entry.expiresAt) {
      refuse(entry.item, Refusal::expired, "");
    } else {
      refuse(entry.item, Refusal::stopping, "host stopping");
    }
  }
  const bool onWorker = currentReply != nullptr;
  if (drain.count() > 0 && !onWorker && !dispatch_->queue.waitIdle(drain)) {
    log().warning("MQTT handlers still running after %ld ms of draining", static_cast<long>(drain.count()));
  }
  const auto self = std::this_thread::get_id();
  if (reaper_.joinable()) reaper_.join();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == self) {
      // called from a handler: that worker ends by itself once it returns
      worker.detach();
    } else {
      worker.join();
    }
  }
  workers_.clear();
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
  // the last answers go out first, within half of the time
  if (client_.is_connected()) flush(limit / 2);
  try {
    client_.disconnect()->wait_for(limit / 2);
  } catch (const mqtt::exception& e) {
    log().debug("MQTT disconnect: %s", std::string(e.what()));
  }
  client_.disable_callbacks();
}

} // namespace kavix_host
