#pragma once
// An HTTP(S) receiver of webhooks on 127.0.0.1 for tests: it records what it
// gets and answers as the test says (a status per request, a delay), and a
// check of a delivery's signature made with Poco, apart from the host's code.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/HMACEngine.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

namespace sms_test {

// Poco's SHA-256 in the shape HMACEngine wants
struct Sha256 : Poco::SHA2Engine {
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  Sha256() : Poco::SHA2Engine(SHA_256) {}
};

// Whether `signature` is "v1=" and the HMAC-SHA256 of "<timestamp>.<body>".
inline bool signatureHolds(const std::string& timestamp, const std::string& body, const std::string& signature,
                           const std::string& secret) {
  Poco::HMACEngine<Sha256> hmac(secret);
  hmac.update(timestamp + "." + body);
  return signature == "v1=" + Poco::DigestEngine::digestToHex(hmac.digest());
}

// answer(n) gives the status of the n-th request (from 0); a TLS context
// makes it an HTTPS receiver.
class Receiver {
public:
  struct Got {
    std::map<std::string, std::string> headers;
    std::string body;
    int status = 0;
  };

  explicit Receiver(std::uint16_t port = 0, Poco::Net::Context::Ptr tls = nullptr) {
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(false);
    const Poco::Net::SocketAddress address("127.0.0.1", port);
    if (tls) {
      socket_ = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, tls);
    } else {
      socket_ = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *socket_, params);
    server_->start();
  }
  ~Receiver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_->stopAll(true);
  }

  std::uint16_t port() const { return socket_->address().port(); }
  void answer(std::function<int(std::size_t)> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(f);
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = d;
  }
  std::vector<Got> got() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  // The bodies' "id" of the requests answered 2xx, in arrival order.
  std::vector<std::string> deliveredIds() const {
    std::vector<std::string> ids;
    for (const auto& g : got())
      if (g.status / 100 == 2) ids.push_back(g.headers.at("x-kavix-event-id"));
    return ids;
  }
  std::size_t count() const { return got().size(); }

private:
  class Handler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit Handler(Receiver& r) : r_(r) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      Got g;
      for (const auto& field : request) g.headers[Poco::toLower(field.first)] = field.second;
      Poco::StreamCopier::copyToString(request.stream(), g.body);
      int status = 200;
      std::chrono::milliseconds wait{0};
      {
        std::unique_lock<std::mutex> lock(r_.mutex_);
        status = r_.answer_ ? r_.answer_(r_.got_.size()) : 200;
        wait = r_.delay_;
        g.status = status;
        r_.got_.push_back(g);
        // the slow receiver: bounded, and cut short when the test ends
        r_.wake_.wait_for(lock, wait, [&] { return r_.stopping_; });
      }
      response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
      response.setContentLength(2);
      response.send() << "ok";
    }

  private:
    Receiver& r_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit Factory(Receiver& r) : r_(r) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(r_);
    }

  private:
    Receiver& r_;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::function<int(std::size_t)> answer_;
  std::chrono::milliseconds delay_{0};
  std::vector<Got> got_;
  std::unique_ptr<Poco::Net::ServerSocket> socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

} // namespace sms_test
