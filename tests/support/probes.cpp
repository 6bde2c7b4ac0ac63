/*
 * Gives tests a client's view of running servers: plain HTTP requests, a raw HTTP/1.1 connection
 * that stays open, a reader of a server-sent event stream and an MQTT 5 client. The event reader
 * and the MQTT client receive on a background thread, which appends to a list under a mutex and
 * signals a condition variable. Their waitFor calls search that list from its start, so something
 * that arrived before the call is found too. Failing to connect or subscribe throws, while a wait
 * that runs out is reported through the return value.
 */
#include "probes.h"

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace e2e {

bool acceptsConnections(std::uint16_t port) {
  try {
    Poco::Net::StreamSocket s;
    // The limit is 200000 microseconds, so one try takes at most about 0.2 s and suits a polling
    // loop.
    s.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  try {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    // Valid JSON of another kind, such as "[1]", makes extract throw and so ends as null, just
    // like malformed text.
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string compact(const Poco::JSON::Object& object) {
  std::ostringstream out;
  // Indent 0 makes Poco write the object on one line without padding.
  object.stringify(out, 0, -1);
  return out.str();
}

// Opens a new connection for each call, with the timeout applied to connecting, sending and
// receiving separately. An error status such as 404 comes back in the reply; only transport
// failures throw.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                      const std::string& contentType, std::chrono::seconds timeout) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(static_cast<long>(timeout.count()), 0));
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  // A POST states its length even when that is 0, while a GET without a body carries no length
  // header.
  if (!body.empty() || method == "POST") request.setContentLength(static_cast<std::streamsize>(body.size()));
  if (!contentType.empty()) request.setContentType(contentType);
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  HttpReply reply;
  reply.status = response.getStatus();
  reply.reason = response.getReason();
  reply.contentType = response.getContentType();
  // The stream belongs to the session, so the body has to be copied out before the function
  // returns.
  Poco::StreamCopier::copyToString(in, reply.body);
  return reply;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    // Separators inside names and values are escaped, '+' included since it may be read as a
    // space. The pairs a="1&2" and b="" give "a=1%262&b=".
    Poco::URI::encode(name, "&=+?#/ ", text);
    text += '=';
    Poco::URI::encode(value, "&=+?#/ ", text);
  }
  return text;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port, std::chrono::seconds timeout) {
  const Poco::Timespan limit(static_cast<long>(timeout.count()), 0);
  socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port), limit);
  // With this limit a silent server makes a read throw instead of blocking the test for good.
  socket_.setReceiveTimeout(limit);
  socket_.setSendTimeout(limit);
}

std::string RawHttpConnection::readLine() {
  for (;;) {
    // The whole buffer is searched after each receive, so a "\r\n" split over two reads is still
    // found. Bytes behind it stay in buffer_ for the next call.
    const auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    char chunk[4096];
    const int n = socket_.receiveBytes(chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection closed by the server");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string RawHttpConnection::readExactly(std::size_t n) {
  while (buffer_.size() < n) {
    char chunk[4096];
    const int got = socket_.receiveBytes(chunk, sizeof chunk);
    if (got <= 0) throw std::runtime_error("connection closed by the server");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  // A receive may bring more than n bytes; the surplus is kept as the start of what follows.
  std::string data = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return data;
}

HttpReply RawHttpConnection::request(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& contentType) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
  text += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    // sendBytes may take only part of the data, so the loop goes on from the first unsent byte.
    const int n = socket_.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent));
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  HttpReply reply;
  const std::string status = readLine(); // HTTP/1.1 200 OK
  const auto sp1 = status.find(' ');
  const auto sp2 = status.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) throw std::runtime_error("bad status line: " + status);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, which cuts out "200". Without a reason
  // phrase sp2 is npos, the length becomes huge and substr takes the rest of the line.
  reply.status = std::stoi(status.substr(sp1 + 1, sp2 - sp1 - 1));
  reply.reason = sp2 == std::string::npos ? "" : status.substr(sp2 + 1);
  long length = -1;
  bool chunked = false;
  for (std::string line = readLine(); !line.empty(); line = readLine()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are case-insensitive, so they are lowered before the comparisons.
    const std::string name = Poco::toLower(line.substr(0, colon));
    const std::string value = Poco::trim(line.substr(colon + 1));
    if (name == "content-length") length = std::stol(value);
    if (name == "transfer-encoding" && Poco::icompare(value, "chunked") == 0) chunked = true;
    if (name == "content-type") reply.contentType = value;
  }
  if (chunked) {
    for (;;) {
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. stoul stops at a ';', which skips a
      // chunk extension.
      const std::size_t size = std::stoul(readLine(), nullptr, 16);
      if (size == 0) {
        // Consumes any trailer fields and the empty line after the last chunk; left in the buffer,
        // they would be taken for the next reply's status line.
        while (!readLine().empty()) {
        }
        break;
      }
      reply.body += readExactly(size);
      // Drops the line break that ends the chunk's data and is not part of its size.
      readLine();
    }
  } else if (length > 0) {
    reply.body = readExactly(static_cast<std::size_t>(length));
  }
  return reply;
}

// Bytes still in the buffer, or silence for the whole wait, count as not closed. An orderly close
// shows as a readable socket that delivers 0 bytes.
bool RawHttpConnection::closedByPeer(std::chrono::milliseconds wait) {
  if (!buffer_.empty()) return false;
  if (!socket_.poll(Poco::Timespan(static_cast<long>(wait.count()) * 1000), Poco::Net::Socket::SELECT_READ)) {
    return false;
  }
  char c;
  try {
    return socket_.receiveBytes(&c, 1) == 0;
  } catch (const std::exception&) {
    return true; // reset
  }
}

EventReader::EventReader(std::uint16_t port, std::string secret)
    : port_(port), secret_(std::move(secret)), session_("127.0.0.1", port) {
  session_.setTimeout(Poco::Timespan(60, 0));
  thread_ = std::thread([this] { run(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns only after the server's first comment line has set registered_, so events sent from
  // then on are not missed. A refused or broken stream sets ended_ and cuts the wait short.
  if (!changed_.wait_for(lock, 10s, [&] { return registered_ || ended_; }) || !registered_) {
    // run() needs the mutex to finish, so joining while holding it would deadlock. The join itself
    // is required because the destructor does not run after a throwing constructor, and destroying
    // a joinable std::thread terminates the program.
    lock.unlock();
    try {
      session_.socket().shutdown();
    } catch (const std::exception&) {
    }
    thread_.join();
    throw std::runtime_error("event stream not opened: " + failure_);
  }
}

EventReader::~EventReader() {
  try {
    // Shutting the socket down wakes the thread from a blocking read; without it the join could
    // wait for the session's timeout.
    session_.socket().shutdown();
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
}

void EventReader::run() {
  std::string failure;
  try {
    Poco::Net::HTTPRequest request("GET", "/host/messages", Poco::Net::HTTPMessage::HTTP_1_1);
    if (!secret_.empty()) request.set("X-Api-Secret", secret_);
    session_.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session_.receiveResponse(response);
    if (response.getStatus() != 200) {
      failure = "status " + std::to_string(response.getStatus());
    } else {
      std::string line, data;
      bool hasData = false;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Locked per line and not around getline, so waiting callers can look at the events while
        // the stream is quiet.
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.empty()) {
          // A blank line ends an event. "data: a", "data: b" and a blank line store "a\nb";
          // hasData keeps an event with empty data apart from a blank line that follows no data.
          if (hasData) events_.push_back(data);
          data.clear();
          hasData = false;
        } else if (line[0] == ':') {
          registered_ = true;
        } else if (line.rfind("data:", 0) == 0) {
          std::string value = line.substr(5);
          if (!value.empty() && value[0] == ' ') value.erase(0, 1);
          if (hasData) data += '\n';
          data += value;
          hasData = true;
        }
        changed_.notify_all();
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = failure;
  // Set on every way out, after a bad status or an exception too, so that waiting callers do not
  // sit out their full limit.
  ended_ = true;
  changed_.notify_all();
}

bool EventReader::waitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
                          std::string* found) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Kept across wake-ups, so each event is tested once per call. match runs with the mutex held
  // and must not call back into this reader.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) {
        if (found) *found = events_[checked];
        return true;
      }
    }
    // Checked after the scan, so the last events of a finished stream can still match.
    if (ended_) return false;
    // If an event came in just as the time ran out, checked lags behind the size and one more scan
    // follows.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == events_.size()) return false;
  }
}

bool EventReader::waitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::vector<std::string> EventReader::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

namespace {
std::string probeId() {
  static std::atomic<int> serial{0};
  // The process id and a serial number keep the ids of probes apart, both within one test program
  // and between programs running side by side.
  return "e2e-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}
} // namespace

MqttProbe::MqttProbe(std::uint16_t port)
    : client_("tcp://127.0.0.1:" + std::to_string(port), probeId(), mqtt::create_options(MQTTVERSION_5)) {
  // Installed before connecting, so no early message is lost. It runs on the MQTT library's thread
  // and takes the lock only to store the finished message.
  client_.set_message_callback([this](mqtt::const_message_ptr m) {
    MqttMessage message;
    message.topic = m->get_topic();
    message.payload = m->to_string();
    const auto& props = m->get_properties();
    if (props.contains(mqtt::property::CORRELATION_DATA)) {
      message.hasCorrelation = true;
      message.correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
  });
  auto options = mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize();
  if (!client_.connect(options)->wait_for(5s) || !client_.is_connected()) {
    throw std::runtime_error("test MQTT client could not connect");
  }
}

MqttProbe::~MqttProbe() {
  try {
    client_.disconnect()->wait_for(2s);
  } catch (const std::exception&) {
  }
  // Callbacks use members of this object, so they are switched off before those are destroyed,
  // even if the disconnect failed.
  client_.disable_callbacks();
}

void MqttProbe::subscribe(const std::string& topic, int qos) {
  // Waits for the broker's acknowledgement, so that a publish made afterwards finds the
  // subscription in place.
  if (!client_.subscribe(topic, qos)->wait_for(5s)) throw std::runtime_error("subscribe timed out: " + topic);
}

void MqttProbe::publish(const std::string& topic, const std::string& payload, const std::string& responseTopic,
                        const std::string& correlation) {
  // Passing the size keeps zero bytes in the payload. QoS 1 makes the wait below last until the
  // broker has acknowledged the message.
  auto message = mqtt::message::create(topic, payload.data(), payload.size(), 1, false);
  mqtt::properties props;
  if (!responseTopic.empty()) props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, responseTopic));
  if (!correlation.empty()) props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation));
  message->set_properties(std::move(props));
  if (!client_.publish(message)->wait_for(5s)) throw std::runtime_error("publish timed out: " + topic);
}

std::optional<MqttMessage> MqttProbe::waitFor(const std::function<bool(const MqttMessage&)>& match,
                                              std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<MqttMessage> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& m : messages_) {
      if (match(m)) {
        // Copied while the lock is held; the original stays in the list, so a later call can match
        // it again.
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<MqttMessage> MqttProbe::request(const std::string& topic, const std::string& payload,
                                              std::chrono::milliseconds limit) {
  int n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered under the lock for concurrent callers. The lock ends here, because waitFor and the
    // message callback take the same mutex.
    n = ++serial_;
  }
  const std::string replyTopic = "/e2e/reply/" + client_.get_client_id() + "/" + std::to_string(n);
  // Ends in two non-text bytes, so an answer matches only if the correlation data comes back
  // unchanged as binary.
  const std::string correlation = "corr-" + std::to_string(n) + "-\x01\x02";
  // Subscribing first matters: a quick reply to the publish below would otherwise be lost.
  subscribe(replyTopic);
  publish(topic, payload, replyTopic, correlation);
  return waitFor([&](const MqttMessage& m) { return m.topic == replyTopic && m.correlation == correlation; }, limit);
}

std::vector<MqttMessage> MqttProbe::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

} // namespace e2e
