#include "paho_mqtt_client.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/UTF8Encoding.h>

#include "host_config.h"
#include "host_log.h"

namespace kavix_host {

namespace {

// A topic the broker accepts in a PUBLISH: a wildcard, a NUL or broken UTF-8
// is a protocol error that makes the broker drop this client's connection.
bool publishableTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 65535) return false;
  if (topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) return false;
  Poco::UTF8Encoding utf8;
  const auto* p = reinterpret_cast<const unsigned char*>(topic.data());
  int left = static_cast<int>(topic.size());
  while (left > 0) {
    const int n = utf8.sequenceLength(p, left);
    if (n <= 0 || n > left || !Poco::UTF8Encoding::isLegal(p, n)) return false;
    p += n;
    left -= n;
  }
  return true;
}


constexpr auto connectTimeout = std::chrono::seconds(3);
constexpr auto firstConnectPause = std::chrono::seconds(1);

// The message a worker is handling, so that a reply published from inside
// the handler can carry the request's correlation data.
struct ReplyContext {
  const std::string& replyTopic;
  bool hasCorrelation;
  const std::string& correlation;
};
thread_local const ReplyContext* currentReply = nullptr;

Poco::Logger& log() { return Poco::Logger::get(hostLoggerName()); }

std::string uniqueClientId() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digits(0, 0xffff);
  char text[64];
  std::snprintf(text, sizeof text, "kavix-host-%ld-%04x%04x", static_cast<long>(::getpid()), digits(device),
                digits(device));
  return text;
}

int clampQos(int qos) { return std::clamp(qos, 0, 2); }

mqtt::async_client makeClient(const std::string& uri, const std::string& clientId) {
  try {
    return mqtt::async_client(uri, clientId, mqtt::create_options(MQTTVERSION_5));
  } catch (const mqtt::exception& e) {
    throw StartupError("invalid MQTT broker URI " + uri + ": " + e.what());
  }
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

void PahoMqttClient::SubscribeListener::on_failure(const mqtt::token& token) {
  std::string topics;
  if (auto list = token.get_topics()) {
    for (std::size_t i = 0; i < list->size(); ++i) topics += (i ? " " : "") + (*list)[i];
  }
  log().warning("MQTT subscription failed: %s", topics);
}

PahoMqttClient::PahoMqttClient(Settings settings)
    : settings_(std::move(settings)),
      clientId_(settings_.clientId.empty() ? uniqueClientId() : settings_.clientId),
      client_(makeClient(settings_.uri, clientId_)) {
  connectOptions_ = mqtt::connect_options_builder()
                        .mqtt_version(MQTTVERSION_5)
                        .clean_start(true)
                        .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(4))
                        .keep_alive_interval(std::chrono::seconds(10))
                        .connect_timeout(connectTimeout)
                        .finalize();
  client_.set_connected_handler([this](const std::string&) { onConnected(); });
  client_.set_connection_lost_handler(
      [](const std::string& cause) { log().warning("MQTT connection lost: %s", cause); });
  client_.set_message_callback([this](mqtt::const_message_ptr message) { onMessage(message); });
}

PahoMqttClient::~PahoMqttClient() {
  stopDispatch();
  disconnect(std::chrono::milliseconds(1000));
}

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
      log().debug("MQTT connect to %s failed: %s", settings_.uri, std::string(e.what()));
    }
    const bool up = client_.is_connected();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!everConnected_ && !stopping_ && !up && !reportedUnreachable) {
      log().warning("MQTT broker %s not reachable yet, retrying", settings_.uri);
      reportedUnreachable = true;
    }
    connectChanged_.wait_for(lock, firstConnectPause, [&] { return stopping_ || everConnected_; });
  }
}

void PahoMqttClient::onConnected() {
  // paho's callback thread: subscribe requests are asynchronous, so this does not wait
  log().information("MQTT connected to %s as %s", settings_.uri, clientId_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    everConnected_ = true;
  }
  connectChanged_.notify_all();
  // a clean start forgets the subscriptions: make them again
  std::vector<std::pair<std::string, int>> topics;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    for (const auto& entry : subscriptions_) topics.emplace_back(entry.first, entry.second.qos);
  }
  for (const auto& topic : topics) subscribeNow(topic.first, topic.second);
}

void PahoMqttClient::subscribeNow(const std::string& topic, int qos) {
  try {
    client_.subscribe(topic, qos, nullptr, subscribeListener_);
  } catch (const mqtt::exception& e) {
    log().warning("MQTT subscribe %s failed: %s", topic, std::string(e.what()));
  }
}

void PahoMqttClient::Subscribe(kvx::MqttMessageHandler handler, std::string topic, int qos) {
  qos = clampQos(qos);
  auto shared = std::make_shared<const kvx::MqttMessageHandler>(std::move(handler));
  std::shared_ptr<const kvx::MqttMessageHandler> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
  }
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    auto& entry = subscriptions_[topic];
    previous = std::move(entry.handler);
    entry.handler = std::move(shared);
    entry.qos = qos;
  }
  previous.reset(); // a replaced handler ends outside the lock (or with its last running call)
  if (client_.is_connected()) subscribeNow(topic, qos);
}

bool PahoMqttClient::PublishMessage(std::string payload, std::string topic, int qos, int isReply,
                                    int waitSeconds) {
  if (!publishableTopic(topic)) {
    log().debug("MQTT publish refused: the topic is not a valid topic name");
    return false;
  }
  try {
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), clampQos(qos), false);
    const ReplyContext* reply = currentReply;
    if (isReply == 1 && reply && reply->hasCorrelation && reply->replyTopic == topic) {
      mqtt::properties props;
      props.add(mqtt::property(mqtt::property::CORRELATION_DATA, reply->correlation));
      message->set_properties(std::move(props));
    }
    auto token = client_.publish(message);
    if (waitSeconds <= 0) return true;
    return token->wait_for(std::chrono::seconds(waitSeconds));
  } catch (const mqtt::exception& e) {
    log().debug("MQTT publish on %s failed: %s", topic, std::string(e.what()));
    return false;
  }
}

void PahoMqttClient::onMessage(const mqtt::const_message_ptr& message) {
  // paho's callback thread: copy what the worker needs and queue it
  if (!message) return;
  Job job;
  job.topic = message->get_topic();
  job.payload = message->to_string();
  const auto& props = message->get_properties();
  if (props.contains(mqtt::property::RESPONSE_TOPIC)) {
    job.replyTopic = mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC);
  }
  // A Response Topic that cannot be published to (a wildcard, say, which any
  // client may send) would cost us the connection: answer on the fallback.
  if (!publishableTopic(job.replyTopic)) job.replyTopic = job.topic + "/reply";
  if (props.contains(mqtt::property::CORRELATION_DATA)) {
    job.hasCorrelation = true;
    job.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
  }
  {
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    if (dispatch_->stopping) return;
    if (dispatch_->jobs.size() >= settings_.queueLimit) {
      log().warning("MQTT message on %s dropped: %z messages already wait for a worker", job.topic,
                    dispatch_->jobs.size());
      return;
    }
    dispatch_->jobs.push_back(std::move(job));
  }
  dispatch_->ready.notify_one();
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
    }
    client->handle(job);
  }
}

std::shared_ptr<const kvx::MqttMessageHandler> PahoMqttClient::handlerFor(const std::string& topic) {
  std::lock_guard<std::mutex> lock(subscriptionsMutex_);
  auto it = subscriptions_.find(topic);
  if (it != subscriptions_.end()) return it->second.handler;
  for (const auto& entry : subscriptions_) {
    if (topicMatches(entry.first, topic)) return entry.second.handler;
  }
  return nullptr;
}

void PahoMqttClient::handle(const Job& job) {
  auto handler = handlerFor(job.topic);
  if (!handler || !*handler) return;
  const ReplyContext context{job.replyTopic, job.hasCorrelation, job.correlation};
  struct Scope {
    explicit Scope(const ReplyContext* c) { currentReply = c; }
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
    PublishMessage(makeJsonDefault(-1, "message must be a JSON object"), job.replyTopic, 1, 1, 1);
    return;
  }
  // After the handler nothing here may use `this`: the handler may have
  // released the client's last reference.
  try {
    (*handler)(*object, job.replyTopic);
  } catch (const std::exception& e) {
    log().error("MQTT handler of %s failed: %s", job.topic, std::string(e.what()));
  } catch (...) {
    log().error("MQTT handler of %s failed with an unknown exception", job.topic);
  }
}

void PahoMqttClient::stopDispatch() {
  {
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    dispatch_->stopping = true;
    dispatch_->jobs.clear();
  }
  dispatch_->ready.notify_all();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  connectChanged_.notify_all();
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
