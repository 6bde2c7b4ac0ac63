// mqtt_echo: the broker-only baseline of the MQTT benchmarks. It subscribes
// "<prefix>/kxsms/<op>" like the host does (QoS 2) and answers each request
// on its Response Topic with its Correlation Data and a fixed reply shaped
// like the host's, straight from paho's receive thread: nothing but the
// broker and one client stand between request and reply. With --workers N
// it hands each request to N threads of its own (one bounded queue, a
// condition variable) that publish the reply, as the host's workers do:
// what that hop and publishing off paho's thread cost, with no handler.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "mqtt_bench.h"

namespace {

const char* const usageText =
    "usage: mqtt_echo [options]\n"
    "  --uri URI          broker (tcp://127.0.0.1:1883)\n"
    "  --prefix P         topic prefix, repeatable (default: none, \"/kxsms/<op>\")\n"
    "  --op NAME          operation topic, repeatable (isOnline)\n"
    "  --reply-qos Q      QoS of the replies: 0, 1, 2, or -1 for the request's (-1)\n"
    "  --reply JSON       reply payload ({\"code\":0,\"msg\":\"success\",\"online\":true})\n"
    "  --max-replies N    answer the first N requests only, then fall silent (a responder that hangs)\n"
    "  --workers N        reply from N threads of its own, not from paho's receive thread (0)\n"
    "Prints \"mqtt_echo ready\" once subscribed; SIGINT or SIGTERM ends it.\n";

[[noreturn]] void usageError(const std::string& text) {
  std::cerr << "mqtt_echo: " << text << "\n" << usageText;
  std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // paho's threads inherit the mask
  ::signal(SIGPIPE, SIG_IGN);

  std::string uri = "tcp://127.0.0.1:1883";
  std::vector<std::string> prefixes, ops;
  std::string reply = R"({"code":0,"msg":"success","online":true})";
  int replyQos = -1;
  unsigned long long maxReplies = 0;
  int workers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << usageText;
      return 0;
    }
    if (i + 1 >= argc) usageError("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--uri")
      uri = value;
    else if (flag == "--prefix")
      prefixes.push_back(value);
    else if (flag == "--op")
      ops.push_back(value);
    else if (flag == "--reply")
      reply = value;
    else if (flag == "--max-replies") {
      try {
        maxReplies = std::stoull(value);
      } catch (const std::exception&) {
        usageError("bad --max-replies " + value);
      }
    } else if (flag == "--workers") {
      try {
        workers = std::stoi(value);
      } catch (const std::exception&) {
        usageError("bad --workers " + value);
      }
      if (workers < 0 || workers > 256) usageError("bad --workers " + value);
    } else if (flag == "--reply-qos") {
      if (value != "-1" && value != "0" && value != "1" && value != "2") usageError("bad --reply-qos " + value);
      replyQos = std::stoi(value);
    } else
      usageError("unknown option " + flag);
  }
  if (prefixes.empty()) prefixes.push_back("");
  if (ops.empty()) ops.push_back("isOnline");

  const std::string clientId = "mqtt_echo-" + std::to_string(::getpid());
  std::atomic<unsigned long long> answered{0}, unanswerable{0};
  const mqtt::binary_ref replyBytes(reply);
  // --workers: requests waiting for a thread, bounded like the host's queue
  constexpr std::size_t queueLimit = 1000;
  std::mutex queueMutex;
  std::condition_variable queued;
  std::deque<mqtt::const_message_ptr> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  try {
    mqtt::async_client client(uri, clientId, mqtt::create_options(MQTTVERSION_5));
    // the threads end before the client they publish through, on every way out
    struct Joiner {
      std::function<void()> stop;
      ~Joiner() { stop(); }
    } joiner{[&] {
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
      }
      queued.notify_all();
      for (auto& thread : threads) thread.join();
    }};
    const auto answer = [&](const mqtt::const_message_ptr& m) {
      const auto& props = m->get_properties();
      if (!props.contains(mqtt::property::RESPONSE_TOPIC) || (maxReplies > 0 && answered.load() >= maxReplies)) {
        ++unanswerable;
        return;
      }
      mqtt::properties out;
      if (props.contains(mqtt::property::CORRELATION_DATA)) {
        out.add(mqtt::property(mqtt::property::CORRELATION_DATA,
                               mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA)));
      }
      try {
        client.publish(mqtt::message::create(mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC), replyBytes,
                                             replyQos < 0 ? m->get_qos() : replyQos, false, out));
        ++answered;
      } catch (const mqtt::exception& e) {
        ++unanswerable;
      }
    };
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(queueMutex);
        for (;;) {
          queued.wait(lock, [&] { return stopping || !queue.empty(); });
          if (queue.empty()) return;
          auto m = std::move(queue.front());
          queue.pop_front();
          lock.unlock();
          answer(m);
          m.reset();
          lock.lock();
        }
      });
    }
    // paho's receive thread: answer at once (or queue), never wait on a token here
    client.set_message_callback([&](mqtt::const_message_ptr m) {
      if (!m) return;
      if (workers == 0) {
        answer(m);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.size() >= queueLimit) {
          ++unanswerable;
          return;
        }
        queue.push_back(std::move(m));
      }
      queued.notify_one();
    });
    client.set_connection_lost_handler(
        [](const std::string& cause) { std::cerr << "mqtt_echo: connection lost: " << cause << std::endl; });
    auto options = bench::connectOptions();
    if (!client.connect(options)->wait_for(std::chrono::seconds(6))) {
      std::cerr << "mqtt_echo: no connection to " << uri << std::endl;
      return 1;
    }
    bench::setNoDelayEverywhere();
    for (const auto& prefix : prefixes) {
      for (const auto& op : ops) {
        const std::string topic = prefix + "/kxsms/" + op;
        if (!client.subscribe(topic, 2)->wait_for(std::chrono::seconds(5))) {
          std::cerr << "mqtt_echo: no subscription of " << topic << std::endl;
          return 1;
        }
      }
    }
    std::cout << "mqtt_echo ready" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    try {
      client.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
    client.disable_callbacks();
  } catch (const mqtt::exception& e) {
    std::cerr << "mqtt_echo: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "mqtt_echo: answered " << answered.load() << ", unanswerable " << unanswerable.load() << std::endl;
  return 0;
}
