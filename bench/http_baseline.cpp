// The HTTP benchmark's baseline: a bare Poco HTTPServer with the settings
// kavix-host used to run Poco with, answering every request with a fixed
// 40-byte JSON reply that carries a Content-Length (the size of isOnline's).
//   http_baseline [PORT [THREADS]]    (PORT 0 or none: a free port; the ready
//   line tells which. THREADS: 512 by default, as kavix-host ran it; Poco
//   serves one connection a thread, so a load of more connections than
//   threads leaves the rest queued until their clients time out)
// Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

namespace {

const std::string reply = R"({"code":0,"msg":"success","online":true})";

class Fixed : public Poco::Net::HTTPRequestHandler {
public:
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(reply.size()));
    response.sendBuffer(reply.data(), reply.size());
  }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Fixed;
  }
};

} // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto port = static_cast<Poco::UInt16>(argc > 1 ? std::stoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 512;

  // kavix-host's former Poco settings: 512 threads, keep-alive 5 s, 1000
  // requests a connection, a 4096 queue
  // every thread made at the start: a pool that grows under the load would
  // keep the first connections of a large one waiting for their threads
  Poco::ThreadPool pool(threads + 8, threads + 8, 60);
  Poco::Net::ServerSocket socket;
  socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
  // the backlog kavix-host listens with (the system's largest): a burst of
  // connections is not refused or retried on one side only
  socket.listen(SOMAXCONN);
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setServerName("http-baseline");
  params->setMaxThreads(threads);
  params->setMaxQueued(4096);
  params->setThreadIdleTime(Poco::Timespan(10, 0));
  params->setTimeout(Poco::Timespan(30, 0));
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(5, 0));
  params->setMaxKeepAliveRequests(1000);
  Poco::Net::HTTPServer server(new Factory, pool, socket, params);
  server.start();
  std::cout << "http_baseline listening on 127.0.0.1:" << socket.address().port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  server.stopAll(true);
  pool.joinAll();
  return 0;
}
