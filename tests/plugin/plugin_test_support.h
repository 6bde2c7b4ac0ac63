/*
 * Stands in for the host around the plugin, in memory and over a loopback HTTP server. Route calls
 * reach the registry's dispatch straight through callRoute, or through HostHttp, where a handler
 * made for the request first turns the query string into the parameter object. MemoryMqtt records
 * subscriptions and publications and runs a stored handler on the thread that calls deliver.
 * Callback texts, MQTT records and log entries are kept under a mutex and handed out as copies.
 * The registry is held by reference, so it must outlive the HTTP objects built on it.
 */
#pragma once
#include <functional>
// Test doubles of the host side: HTTP request/response stand-ins, an
// in-memory MQTT client, a log capture channel and a real HTTP front end
// that dispatches into a WebApiBasic registry.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

#include "KavixCommon.h"

namespace plugin_test {

// Collects what the plugin hands to the host's message callback.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;

  // The function keeps a bare pointer to this Inbox, so the Inbox must outlive the last call of
  // it. Calls may come from several threads at once.
  std::function<void(std::string)> callback() {
    return [this](std::string s) {
      std::lock_guard<std::mutex> lock(m);
      messages.push_back(std::move(s));
      // Notified under the lock, so a waiter cannot return from waitCount before notify_all is
      // done with cv.
      cv.notify_all();
    };
  }
  // Waits for at least n messages in total, not for n new ones: with one already stored,
  // waitCount(1) returns at once. False means the limit passed first.
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(m);
    return messages;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return messages.size();
  }
};


using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Throws when the text is not JSON or its top level is not an object. The false lets keys come out
// sorted instead of in input order.
inline Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

inline std::string compact(const Poco::JSON::Object& o) {
  std::ostringstream out;
  // Indent 0 writes everything on one line without padding, which lets tests compare whole
  // strings.
  o.stringify(out, 0, -1);
  return out.str();
}

// The error envelope as a caller sees it.
inline std::string errorEnvelope(const std::string& msg) {
  // A default Object sorts its keys, so code comes before msg: "x" gives {"code":-1,"msg":"x"}.
  // Quotes and control characters in msg are escaped by stringify.
  Poco::JSON::Object o;
  o.set("code", -1);
  o.set("msg", msg);
  return compact(o);
}

// ---- HTTP stand-ins for calling a route handler directly ----

class FakeResponse : public Poco::Net::HTTPServerResponse {
public:
  void sendContinue() override {}
  // Repeated calls return the same stream, so later text is appended to what is already in body.
  std::ostream& send() override {
    ++sendCalls;
    return body;
  }
  // An answer given through this or the next three methods leaves body empty and sent() false;
  // only send() is recorded.
  void sendFile(const std::string&, const std::string&) override {}
  void sendBuffer(const void*, std::size_t) override {}
  void redirect(const std::string&, HTTPStatus) override {}
  void requireAuthentication(const std::string&) override {}
  bool sent() const override { return sendCalls > 0; }

  std::ostringstream body;
  int sendCalls = 0;
};

class FakeRequest : public Poco::Net::HTTPServerRequest {
public:
  // The parameter object is born with one reference, which the AutoPtr takes over, so nothing else
  // has to release it.
  explicit FakeRequest(FakeResponse& r) : response_(r), params_(new Poco::Net::HTTPServerParams) {}
  std::istream& stream() override { return in_; }
  const Poco::Net::SocketAddress& clientAddress() const override { return address_; }
  const Poco::Net::SocketAddress& serverAddress() const override { return address_; }
  const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
  Poco::Net::HTTPServerResponse& response() const override { return response_; }
  bool secure() const override { return false; }

private:
  FakeResponse& response_;
  Poco::AutoPtr<Poco::Net::HTTPServerParams> params_;
  std::istringstream in_;
  Poco::Net::SocketAddress address_;
};

// Runs the handler registered for `path` as the host's registry would;
// returns the body it wrote (and whether a handler ran).
inline std::pair<bool, std::string> callRoute(kvx::WebApiBasic& api, const std::string& path,
                                              const Poco::JSON::Object& params) {
  // Made before the request, which keeps a reference to it and is destroyed first.
  FakeResponse response;
  FakeRequest request(response);
  std::unordered_map<std::string, std::string> headers;
  Poco::JSON::Object extra;
  bool ran = api.dispatch(path, request, response, headers, extra, params);
  return {ran, response.body.str()};
}

// ---- in-memory MQTT client ----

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
    // The topic is copied here because the next line still needs it as the key. A second
    // subscription to a topic adds a record but replaces the handler.
    subscriptions_.push_back({topic, qos});
    handlers_[topic] = std::move(handler);
  }
  // Only records: a publication is not passed on to handlers subscribed to its topic.
  bool PublishMessage(std::string payload, std::string topic, int qos, int isReply, int waitSeconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back({std::move(payload), std::move(topic), qos, isReply, waitSeconds});
    changed_.notify_all();
    return true;
  }

  // Delivers `json` on `topic` on the calling thread, as the host's delivery thread does.
  bool deliver(const std::string& topic, const std::string& json, const std::string& replyTopic) {
    // The handler is copied under the lock and run after its release. A handler that publishes its
    // reply takes the same non-recursive mutex and would otherwise deadlock.
    kvx::MqttMessageHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = handlers_.find(topic);
      // Topics are matched as exact strings, without MQTT wildcards.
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
  std::condition_variable changed_;
  std::map<std::string, kvx::MqttMessageHandler> handlers_;
  std::vector<Subscription> subscriptions_;
  std::vector<Publication> published_;
};

// ---- log capture ----

struct LogEntry {
  std::string text, file;
  int line;
  Poco::Message::Priority priority;
};

class CaptureChannel : public Poco::Channel {
public:
  void log(const Poco::Message& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The source file may be a null pointer, from which a std::string must not be built, so it
    // becomes an empty string.
    entries_.push_back({msg.getText(), msg.getSourceFile() ? msg.getSourceFile() : "", msg.getSourceLine(),
                        msg.getPriority()});
  }
  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::size_t countText(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.text == text;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Attaches a capture channel to the host logger for the life of the object.
class LogCapture {
public:
  // Poco numbers priorities from the most severe upward, so the default level lets fatal to
  // information through and drops debug and trace.
  explicit LogCapture(int level = Poco::Message::PRIO_INFORMATION) : channel_(new CaptureChannel) {
    Poco::Logger& logger = Poco::Logger::get(kvx::logName());
    logger.setChannel(channel_);
    logger.setLevel(level);
  }
  ~LogCapture() {
    Poco::Logger& logger = Poco::Logger::get(kvx::logName());
    logger.setChannel(nullptr);
  }
  CaptureChannel& operator*() { return *channel_; }
  CaptureChannel* operator->() { return channel_.get(); }

private:
  Poco::AutoPtr<CaptureChannel> channel_;
};

// ---- real HTTP front end: query parameters become the parameter object ----

class RegistryHandler : public Poco::Net::HTTPRequestHandler {
public:
  explicit RegistryHandler(kvx::WebApiBasic& api) : api_(api) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Poco::Net::HTMLForm form(request); // query string only
    Poco::JSON::Object params;
    // Values are set as strings, whatever they look like. When a key is repeated, the last one
    // wins.
    for (const auto& kv : form) params.set(kv.first, kv.second);
    // Without a '?' find gives npos and substr keeps the whole URI; "/a/b?x=1" gives "/a/b".
    std::string path = request.getURI().substr(0, request.getURI().find('?'));
    std::unordered_map<std::string, std::string> headers;
    for (const auto& kv : request) headers[kv.first] = kv.second;
    Poco::JSON::Object extra;
    if (!api_.dispatch(path, request, response, headers, extra, params)) {
      // The status must be set before send(), which writes the response header.
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response.send() << "no route";
    }
  }

private:
  kvx::WebApiBasic& api_;
};

class RegistryFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  explicit RegistryFactory(kvx::WebApiBasic& api) : api_(api) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // The server takes ownership of the handler and deletes it after the request.
    return new RegistryHandler(api_);
  }

private:
  kvx::WebApiBasic& api_;
};

class HostHttp {
public:
  // Port 0 lets the system pick a free port, so parallel test runs do not collide; port() tells
  // which one it was.
  explicit HostHttp(kvx::WebApiBasic& api) : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(false); // an idle connection must not hold a server thread
    server_ = std::make_unique<Poco::Net::HTTPServer>(new RegistryFactory(api), socket_, params);
    server_->start();
  }
  // True aborts connections still being served instead of letting them finish.
  ~HostHttp() { server_->stopAll(true); }

  std::uint16_t port() const { return socket_.address().port(); }

  // GET `target`; returns (status, body). Bounded by a 15 s socket timeout.
  std::pair<int, std::string> get(const std::string& target) const {
    Poco::Net::HTTPClientSession session("127.0.0.1", port());
    session.setTimeout(Poco::Timespan(15, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string body;
    Poco::StreamCopier::copyToString(in, body);
    return {static_cast<int>(response.getStatus()), body};
  }

private:
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

} // namespace plugin_test
