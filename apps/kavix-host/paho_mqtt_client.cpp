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
#include "config/startup_error.h"
#include "host_log.h"
#include "mqtt/mqtt_settings.h"
#include "text_checks.h"

namespace kavix_host {

namespace {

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
constexpr auto firstConnectPause = std::chrono::seconds(1);
constexpr auto unsubscribeLimit = std::chrono::seconds(1);

// The message a worker is handling, so that a reply published from inside
// the handler goes where the request asked and carries its correlation data.
struct ReplyContext {
  const std::string& handedTopic; // as the handler was given it
  const std::string& replyTopic;  // as the broker sees it
  bool hasCorrelation;
  const std::string& correlation;
  int requestQos;
  bool replied = false;
  bool hasCode = false;
  long code = 0;
};
thread_local ReplyContext* currentReply = nullptr;

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

} // namespace

namespace {

int clampQos(int qos) { return std::clamp(qos, 0, 2); }

std::string mount(const std::string& prefix, const std::string& topic) {
  if (prefix.empty()) return topic;
  return topic.rfind('/', 0) == 0 ? prefix + topic : prefix + "/" + topic;
}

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

std::string makePresenceTopic(const PahoMqttClient::Settings& settings, const std::string& clientId) {
  const std::string base = mount(settings.topicPrefix, settings.presenceTopic);
  return settings.shareGroup.empty() ? base : base + "/" + clientId;
}

std::atomic<bool> tlsErrorReported{false};

// paho sets no TCP_NODELAY and offers no way to reach its socket: a small
// write that follows another (the PUBACK of a request, then its reply)
// waits for the broker's delayed ACK, ~40 ms per request at QoS 1 or 2.
// The socket is found among our descriptors by its peer.
void setNoDelayTowards(const std::vector<BrokerUri>& brokers) {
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

// Counts and logs one request. Static: the client may be gone by now.
void recordRequest(const std::string& pluginTopic, kvx::metrics::Histogram* durationSeries,
                   kvx::metrics::Counter* counter, const std::string& codeText,
                   std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (durationSeries) durationSeries->observe(seconds);
  if (counter) counter->inc();
  auto& logger = log();
  if (!logger.information()) return;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", seconds * 1000.0);
  Poco::Message line(logger.name(), "MQTT " + pluginTopic + " code=" + codeText + " " + ms + " ms",
                     Poco::Message::PRIO_INFORMATION);
  line.set("topic", pluginTopic);
  line.set("code", codeText);
  line.set("duration_ms", ms);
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

void PahoMqttClient::SubscribeListener::on_failure(const mqtt::token& token) {
  std::string topics;
  if (auto list = token.get_topics()) {
    for (std::size_t i = 0; i < list->size(); ++i) topics += (i ? " " : "") + (*list)[i];
  }
  log().warning("MQTT subscription failed: %s", topics);
}

void PahoMqttClient::PublishListener::on_failure(const mqtt::token& token) { client_.released(token); }
void PahoMqttClient::PublishListener::on_success(const mqtt::token& token) { client_.released(token); }

PahoMqttClient::PahoMqttClient(Settings settings, std::string will)
    : settings_(std::move(settings)), clientId_(settings_.clientId.empty() ? makeClientId() : settings_.clientId),
      uriList_(settings_.uriList()), presenceTopic_(makePresenceTopic(settings_, clientId_)),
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
  if (!will.empty()) builder.will(mqtt::message(presenceTopic_, will, 1, true));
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
  return mount(settings_.topicPrefix, pluginTopic);
}

std::string PahoMqttClient::pluginView(const std::string& brokerTopic) const {
  const auto& prefix = settings_.topicPrefix;
  if (prefix.empty() || brokerTopic.compare(0, prefix.size(), prefix) != 0) return brokerTopic;
  return brokerTopic.substr(prefix.size());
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
  {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    ++generation_;
    inflight_ = 0;
    saturated_ = false;
  }
  inflightChanged_.notify_all();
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
    metrics->dropped = counter("dropped");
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
  return publishTo(presenceTopic_, payload, 1, true, nullptr, waitSeconds);
}

bool PahoMqttClient::publishTo(const std::string& topic, const std::string& payload, int qos, bool retained,
                               const std::string* correlation, int waitSeconds) {
  if (!publishableTopic(topic)) {
    log().debug("MQTT publish refused: the topic is not a valid topic name");
    return false;
  }
  std::uintptr_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(inflightMutex_);
    if (inflight_ >= settings_.maxInflight && !saturated_) {
      saturated_ = true;
      const std::size_t waiting = inflight_;
      lock.unlock();
      log().warning("MQTT publishing held back: %z publications wait for the broker's acknowledgement "
                    "(mqtt.max_inflight); replies wait for room or are dropped",
                    waiting);
      lock.lock();
    }
    const auto limit = std::chrono::seconds(std::max(0, waitSeconds));
    if (!inflightChanged_.wait_for(lock, limit, [&] { return inflight_ < settings_.maxInflight; })) {
      lock.unlock();
      log().debug("MQTT publish on %s dropped: no room in the in-flight window", topic);
      return false;
    }
    ++inflight_;
    generation = generation_;
  }
  try {
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), clampQos(qos), retained);
    if (correlation) {
      mqtt::properties props;
      props.add(mqtt::property(mqtt::property::CORRELATION_DATA, *correlation));
      message->set_properties(std::move(props));
    }
    client_.publish(message, reinterpret_cast<void*>(generation), publishListener_);
    return true;
  } catch (const mqtt::exception& e) {
    {
      std::lock_guard<std::mutex> lock(inflightMutex_);
      if (generation == generation_ && inflight_ > 0) --inflight_;
    }
    inflightChanged_.notify_all();
    log().debug("MQTT publish on %s failed: %s", topic, std::string(e.what()));
    return false;
  }
}

void PahoMqttClient::released(const mqtt::token& token) {
  // paho's thread: count only, and log outside the lock
  const auto generation = reinterpret_cast<std::uintptr_t>(token.get_user_context());
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    if (generation != generation_ || inflight_ == 0) return;
    --inflight_;
    if (saturated_ && inflight_ <= settings_.maxInflight / 2) {
      saturated_ = false;
      recovered = true;
    }
  }
  inflightChanged_.notify_all();
  if (recovered) log().information("MQTT publishing flows again");
}

bool PahoMqttClient::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(inflightMutex_);
  return inflightChanged_.wait_for(lock, limit, [&] { return inflight_ == 0; });
}

bool PahoMqttClient::reservedReplyTopic(const std::string& topic) {
  // Our own topics and those of every node, whatever its prefix: a reply
  // there would be taken as a request, or as one of the host's messages.
  if (endsWith(topic, settings_.messagesTopic) || endsWith(topic, settings_.presenceTopic) ||
      topic.find(settings_.presenceTopic + "/") != std::string::npos) {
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
  // paho's callback thread: copy what the worker needs and queue it
  if (!message) return;
  Job job;
  job.topic = message->get_topic();
  job.payload = message->to_string();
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
  std::size_t waiting = 0;
  bool firstDrop = false;
  {
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    if (dispatch_->stopping || dispatch_->leaving) return;
    if (dispatch_->jobs.size() < settings_.queueLimit) {
      dispatch_->jobs.push_back(std::move(job));
    } else {
      waiting = dispatch_->jobs.size();
      firstDrop = !dispatch_->overflowing;
      dispatch_->overflowing = true;
    }
  }
  if (waiting == 0) {
    dispatch_->ready.notify_one();
    return;
  }
  const Route route = routeFor(job.topic);
  if (route.metrics) route.metrics->dropped->inc();
  if (firstDrop) {
    log().warning("MQTT requests dropped: %z messages already wait for a worker (mqtt.workers)", waiting);
  }
}

void PahoMqttClient::workerLoop(const std::shared_ptr<Dispatch>& dispatch, PahoMqttClient* client) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(dispatch->mutex);
      dispatch->ready.wait(lock, [&] { return dispatch->stopping || !dispatch->jobs.empty(); });
      // stopping is set before the client goes: while it is false the client is there
      if (dispatch->stopping) return;
      job = std::move(dispatch->jobs.front());
      dispatch->jobs.pop_front();
      if (dispatch->jobs.empty()) dispatch->overflowing = false;
      ++dispatch->running;
    }
    client->handle(job);
    {
      std::lock_guard<std::mutex> lock(dispatch->mutex);
      --dispatch->running;
    }
    dispatch->idle.notify_all();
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
  const auto start = std::chrono::steady_clock::now();
  ReplyContext context{job.handedTopic, job.replyTopic, job.hasCorrelation, job.correlation, job.qos};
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
  recordRequest(route.pluginTopic, m.duration, counter, codeText, start);
}

void PahoMqttClient::stopDispatch(std::chrono::milliseconds drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  connectChanged_.notify_all();
  {
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    if (dispatch_->stopping) return; // done before
    dispatch_->leaving = true;
  }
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
  const bool onWorker = currentReply != nullptr;
  if (drain.count() > 0 && !onWorker) {
    std::unique_lock<std::mutex> lock(dispatch_->mutex);
    dispatch_->idle.wait_for(lock, drain, [&] { return dispatch_->jobs.empty() && dispatch_->running == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    dispatch_->stopping = true;
    dispatch_->jobs.clear();
  }
  dispatch_->ready.notify_all();
  const auto self = std::this_thread::get_id();
  if (connector_.joinable()) connector_.join();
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
  try {
    // also ends paho's reconnection attempts when the broker is away
    client_.disconnect()->wait_for(limit);
  } catch (const mqtt::exception& e) {
    log().debug("MQTT disconnect: %s", std::string(e.what()));
  }
  client_.disable_callbacks();
}

} // namespace kavix_host
