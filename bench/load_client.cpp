/*
 * Issues SMS requests over kept-alive HTTP connections and through MQTT requesters, and turns each
 * reply or failure into a result for the caller's sink. The load constructor prepares the HTTP
 * targets and brings every requester to a confirmed subscription; start() then gives each client a
 * thread running run_http or run_mqtt. Both loops draw on the shared counter next_ when a limit is
 * set, and both judge reply texts with classify(). Replies over MQTT arrive on paho's threads and
 * reach the waiting client through a mutex and condition variable. stop() joins the client threads
 * before it destroys the requesters they use.
 */
#include "load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>
#include <mqtt/async_client.h>

namespace sms_load {

using namespace std::chrono_literals;

const char* name_of(route r) { return r == route::http ? "http" : "mqtt"; }

const char* name_of(ending e) {
  switch (e) {
  case ending::success:
    return "success";
  case ending::failure:
    return "failure";
  case ending::unanswered:
    return "unanswered";
  case ending::not_sent:
    return "not sent";
  case ending::malformed:
    return "malformed";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can still
  // warn when a new ending is left out of the switch.
  return "?";
}

// Writes `detail` only when the outcome is not a success. {"code":0} gives success,
// {"code":5,"msg":"busy"} gives failure with "busy", and a top-level array such as [] fails the
// extract and ends as malformed through the catch.
ending classify(const std::string& reply, std::string& detail) {
  try {
    Poco::JSON::Parser parser;
    const auto envelope = parser.parse(reply).extract<Poco::JSON::Object::Ptr>();
    if (!envelope || !envelope->has("code")) {
      // At most 80 characters of the reply are quoted, so a large body does not swell the result.
      detail = "no code: " + reply.substr(0, 80);
      return ending::malformed;
    }
    if (envelope->getValue<int>("code") == 0) return ending::success;
    detail = envelope->optValue<std::string>("msg", "");
    return ending::failure;
  } catch (const std::exception&) {
    detail = "not an envelope: " + reply.substr(0, 80);
    return ending::malformed;
  }
}

namespace {

// One HTTP/1.1 connection kept alive across requests; it opens a new one when
// the server announced or made a close, or after a failed request.
class http_connection {
public:
  explicit http_connection(std::uint16_t port) : port_(port) {}
  ~http_connection() { close(); }
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  struct reply {
    int status = 0;
    std::string body;
  };

  // Throws std::runtime_error on a transport failure or when `deadline` passes.
  reply get(const std::string& target, clock::time_point deadline) {
    try {
      if (fd_ < 0) open();
      send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", deadline);
      return read_reply(deadline);
    } catch (...) {
      // After a failure the position in the stream is unknown: a late reply left on this
      // connection would be read as the answer to the next request. Closing makes the next get()
      // open a new one. It also releases the descriptor when open() fails at connect.
      close();
      throw;
    }
  }

private:
  // Connects while the socket is still blocking, so connect() returns a final outcome and not
  // EINPROGRESS; only then is the socket made non-blocking, which send_all() and fill() need to
  // keep to the deadline.
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // a loopback connect is answered at once: accepted or refused
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Bytes left from an earlier connection must not be taken for the start of a reply on this
    // one.
    buffer_.clear();
  }

  // Setting fd_ to -1 makes a second call harmless and is the sign by which get() knows to open
  // again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Returns on any event, an error or hang-up included; the send or recv that the caller repeats
  // then reports it. The time left is computed anew each round, so signals do not extend the wait.
  // It is cut to whole milliseconds: 0.6 ms left counts as 0 and throws.
  void wait_for(short events, clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) throw std::runtime_error("no reply in time");
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
  }

  void send_all(const std::string& text, clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the whole process. A short send is normal, and the loop goes on from
      // `sent`.
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        wait_for(POLLOUT, deadline);
      } else {
        throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      }
    }
  }

  // More bytes into buffer_; throws at the end of the stream.
  void fill(clock::time_point deadline) {
    char chunk[8192];
    for (;;) {
      // Reads before polling, so bytes that have already arrived cost no poll; the deadline is
      // checked only when there is nothing to read.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) throw std::runtime_error("connection closed by the server");
      if (errno != EAGAIN && errno != EINTR) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
      wait_for(POLLIN, deadline);
    }
  }

  // Returns the line without its CRLF and leaves what follows in buffer_ for the next take. The
  // search starts from the front after each fill, so a CRLF split between two reads is still
  // found.
  std::string take_line(clock::time_point deadline) {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) fill(deadline);
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  std::string take(std::size_t n, clock::time_point deadline) {
    while (buffer_.size() < n) fill(deadline);
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }

  static std::string lower(std::string text) {
    // The cast to unsigned char matters: passing a negative char to tolower is undefined.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // Must consume the reply exactly to its end, as the next reply on the connection starts at the
  // following byte. With neither Content-Length nor chunked encoding the length stays 0 and the
  // body is empty.
  reply read_reply(clock::time_point deadline) {
    reply r;
    const std::string status = take_line(deadline);
    // "HTTP/1.1 " takes 9 characters and the status code 3 more, hence the minimum of 12; atoi
    // then starts at the first digit.
    if (status.compare(0, 9, "HTTP/1.1 ") != 0 || status.size() < 12) throw std::runtime_error("bad status line");
    r.status = std::atoi(status.c_str() + 9);
    std::size_t length = 0;
    bool chunked = false, close_after = false;
    for (std::string line = take_line(deadline); !line.empty(); line = take_line(deadline)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      // Drops the blanks after the colon: "Content-Length: 40" gives the value "40". A value of
      // blanks alone becomes empty, because erase accepts npos as its count.
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      if (name == "transfer-encoding") chunked = lower(value) == "chunked";
      if (name == "connection") close_after = lower(value) == "close";
    }
    if (chunked) {
      // Chunk sizes are hexadecimal: "1a" announces 26 bytes. stoul stops at the first other
      // character, so an extension after ';' is ignored. Size 0 ends the body.
      for (std::size_t size; (size = std::stoul(take_line(deadline), nullptr, 16)) != 0;) {
        r.body += take(size, deadline);
        // Takes the CRLF that closes the chunk's data; left in place, it would be read as the next
        // size line.
        take_line(deadline);
      }
      // Skips any trailer fields up to the empty line that ends the message.
      while (!take_line(deadline).empty()) {
      }
    } else {
      r.body = take(length, deadline);
    }
    if (close_after) close();
    return r;
  }

  const std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

// Builds the query from the secret and the members of a JSON object, which are written as plain
// texts. Both names and values are escaped, so a separator inside a value cannot split it: the
// secret "a&b" with {"n":1} gives secret=a%26b&n=1. Text that is not a JSON object throws, and so
// fails the load constructor.
std::string query_text(const std::string& secret, const std::string& members) {
  std::string text;
  const auto append = [&](const std::string& name, const std::string& value) {
    if (!text.empty()) text += '&';
    Poco::URI::encode(name, "&=+?#/ ", text);
    text += '=';
    Poco::URI::encode(value, "&=+?#/ ", text);
  };
  append("secret", secret);
  Poco::JSON::Parser parser;
  const auto object = parser.parse(members).extract<Poco::JSON::Object::Ptr>();
  for (const auto& [name, value] : *object) append(name, value.toString());
  return text;
}

} // namespace

// An MQTT 5 client that sends one request at a time with Correlation Data and
// takes its reply from a reply topic of its own, subscribed again on every
// connection (the broker forgets it with clean start).
class mqtt_requester : public mqtt::iaction_listener {
public:
  mqtt_requester(std::uint16_t port, const std::string& id, int qos)
      : reply_topic_("/load/" + id + "/reply"), qos_(qos),
        client_("tcp://127.0.0.1:" + std::to_string(port), id, mqtt::create_options(MQTTVERSION_5)) {
    // The handlers are set before connect(), so that none of the connection's events can come
    // before they are in place.
    client_.set_message_callback([this](mqtt::const_message_ptr m) { take(*m); });
    client_.set_connected_handler([this](const std::string&) {
      // a paho thread: subscribe without waiting, on_success says when it holds
      try {
        client_.subscribe(reply_topic_, qos_, nullptr, *this);
      } catch (const std::exception&) {
      }
    });
    // Clears ready_ until the connected handler has subscribed again and on_success() has
    // confirmed it.
    client_.set_connection_lost_handler([this](const std::string&) { set_ready(false); });
    auto options = mqtt::connect_options_builder()
                       .mqtt_version(MQTTVERSION_5)
                       .clean_start(true)
                       .automatic_reconnect(1s, 2s)
                       .keep_alive_interval(10s)
                       .finalize();
    // paho sends the CONNECT a second or two after the TCP connection: the
    // clients of a load connect side by side, see wait_ready.
    connecting_ = client_.connect(options);
  }

  ~mqtt_requester() override {
    try {
      // Waits at most 2 s for the disconnect; an error here is dropped, as a destructor must not
      // throw.
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    client_.disable_callbacks();
  }

  // Connected with the reply topic subscribed; false after `within`.
  bool wait_ready(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return ready_; });
  }

  // Handles one request at a time, since there is a single waiting_for_ and a single reply_; call
  // it only from the client's own thread.
  ending request(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit,
                 std::string& detail) {
    const std::string correlation = "c" + std::to_string(++serial_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before publishing: the reply may come on a paho thread before publish() has even
      // returned, and take() would drop it as unknown.
      waiting_for_ = correlation;
      reply_.reset();
    }
    auto message = mqtt::message::create(topic, payload.data(), payload.size(), qos_, false);
    mqtt::properties props;
    props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, reply_topic_));
    props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation));
    message->set_properties(std::move(props));
    try {
      client_.publish(message);
    } catch (const std::exception& e) {
      detail = e.what();
      return ending::not_sent;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return reply_.has_value(); })) {
      // From here on a late reply no longer matches in take() and cannot be mistaken for the
      // answer to a later request.
      waiting_for_.clear();
      detail = "no reply in time";
      return ending::unanswered;
    }
    const std::string reply = std::move(*reply_);
    waiting_for_.clear();
    // Parsing needs no shared state, so paho's thread is not held up by it.
    lock.unlock();
    return classify(reply, detail);
  }

private:
  // paho's threads
  void on_success(const mqtt::token&) override { set_ready(true); }
  // ready_ stays false, so wait_ready() keeps timing out until a later subscription succeeds.
  void on_failure(const mqtt::token&) override {}

  void set_ready(bool ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = ready;
    changed_.notify_all();
  }

  void take(const mqtt::message& m) {
    if (m.get_topic() != reply_topic_) return;
    const auto& props = m.get_properties();
    if (!props.contains(mqtt::property::CORRELATION_DATA)) return;
    const std::string correlation = mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA);
    std::lock_guard<std::mutex> lock(mutex_);
    // The check of reply_ keeps the first reply when the same one is delivered twice.
    if (correlation != waiting_for_ || reply_) return; // a late reply to a request given up
    reply_ = m.to_string();
    changed_.notify_all();
  }

  const std::string reply_topic_;
  const int qos_;
  std::uint64_t serial_ = 0; // the client's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;      // connected with the reply topic subscribed
  std::string waiting_for_; // correlation of the request in flight
  std::optional<std::string> reply_;
  mqtt::token_ptr connecting_;
  // Last: destroyed first, so that no callback runs on the members above once they go.
  mqtt::async_client client_;
};

load::load(settings s, sink on_result) : settings_(std::move(s)), sink_(std::move(on_result)) {
  if (settings_.mix.empty()) throw std::invalid_argument("empty request mix");
  for (const auto& kind : settings_.mix) {
    http_targets_.push_back("/index/api/sms/" + kind.operation + "?" + query_text(settings_.secret, kind.members));
  }
  for (int i = 0; i < settings_.mqtt_clients; ++i) {
    // The process id keeps two load processes apart: a broker drops an existing connection when
    // another client connects with the same id.
    const std::string id = "load-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    requesters_.push_back(std::make_unique<mqtt_requester>(settings_.mqtt_port, id, settings_.mqtt_qos));
  }
  // Waits only after all the requesters have begun connecting, so their connection times overlap
  // instead of adding up.
  for (auto& requester : requesters_) {
    if (!requester->wait_ready(10s)) throw std::runtime_error("load MQTT client could not connect and subscribe");
  }
}

load::~load() { stop(); }

// Call it once: stop() leaves stopping_ set and destroys the requesters that the MQTT threads
// need.
void load::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds the full count before the first thread starts, so wait_done() cannot see 0 while clients
  // are still being launched.
  running_ = settings_.http_clients + settings_.mqtt_clients;
  for (int i = 0; i < settings_.http_clients; ++i) threads_.emplace_back([this, i] { run_http(i); });
  for (int i = 0; i < settings_.mqtt_clients; ++i) {
    // MQTT clients are numbered after the HTTP ones: with 56 HTTP clients, MQTT client 3 reports
    // as 59.
    threads_.emplace_back(
        [this, i, r = requesters_[static_cast<std::size_t>(i)].get()] { run_mqtt(settings_.http_clients + i, *r); });
  }
}

void load::stop() {
  stopping_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Only after the joins, because the MQTT threads hold plain pointers to these objects.
  requesters_.clear();
}

// Returns false when the time runs out first. Before start() the count is 0, so it returns true at
// once.
bool load::wait_done(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, within, [&] { return running_ == 0; });
}

// With a limit, every client that finds it used up has still added one to next_. A limit of 100
// and 64 clients can leave the counter at 164, which is reported as 100.
std::uint64_t load::issued() const {
  const std::uint64_t n = next_.load();
  return settings_.limit && n > settings_.limit ? settings_.limit : n;
}

void load::client_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  ended_.notify_all();
}

void load::run_http(int client) {
  http_connection connection(settings_.http_port);
  // Spreads the clients over the mix: with 5 kinds, client 7 starts at kind 2 and goes on with 3,
  // 4, 0.
  std::size_t kind = static_cast<std::size_t>(client) % settings_.mix.size();
  // fetch_add hands each request number to one client only: with a limit of 100, the numbers 0 to
  // 99 are sent and whoever draws 100 or more ends.
  while (!stopping_ && (settings_.limit == 0 || next_.fetch_add(1) < settings_.limit)) {
    result r;
    r.via = route::http;
    r.client = client;
    r.request = kind;
    r.sent = clock::now();
    try {
      const auto reply = connection.get(http_targets_[kind], r.sent + settings_.http_timeout);
      if (reply.status != 200) {
        r.end = ending::malformed;
        r.detail = "status " + std::to_string(reply.status);
      } else {
        r.end = classify(reply.body, r.detail);
      }
    } catch (const std::exception& e) {
      r.end = ending::unanswered;
      r.detail = e.what();
    }
    r.done = clock::now();
    // Outside the try block: an exception from the sink would leave the thread function and
    // terminate the process.
    sink_(r);
    kind = (kind + 1) % settings_.mix.size();
    // A host that refuses connections would otherwise be asked again at once, without end.
    if (r.end == ending::unanswered) std::this_thread::sleep_for(50ms);
  }
  client_ended();
}

void load::run_mqtt(int client, mqtt_requester& requester) {
  std::size_t kind = static_cast<std::size_t>(client) % settings_.mix.size();
  while (!stopping_) {
    // Nothing is issued while the broker is away; the wait is bounded so that stop() is seen.
    if (!requester.wait_ready(200ms)) continue;
    // The number is drawn only once the requester is ready, so a client waiting for the broker
    // uses up none of the limit. A request that then ends as not_sent still counts.
    if (settings_.limit != 0 && next_.fetch_add(1) >= settings_.limit) break;
    result r;
    r.via = route::mqtt;
    r.client = client;
    r.request = kind;
    r.sent = clock::now();
    const auto& mix = settings_.mix[kind];
    r.end = requester.request("/kxsms/" + mix.operation, mix.members, settings_.mqtt_timeout, r.detail);
    r.done = clock::now();
    sink_(r);
    kind = (kind + 1) % settings_.mix.size();
  }
  client_ended();
}

} // namespace sms_load
