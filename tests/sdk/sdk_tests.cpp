// The host SDK: worker pool, HTTP API registry, configuration, refusal
// text and plugin registry.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "KavixCommon.h"
#include "KavixPlugins.h"
#include "PluginStatus.h"
#include "fake_http.h"
#include "log_capture.h"
#include "test_support.h"

using sms_test::callRoute;
using sms_test::LogCapture;
using sms_test::wait_until;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A latch that tasks block on until the test opens it (bounded).
class Gate {
public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(milliseconds limit = milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadPool, RunsEachTaskOnceOffTheCallersThread) {
  kvx::ThreadPool pool(1, 32, 60, 0);
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  pool.start([&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(ThreadPool, RunsThirtyTwoAtOnceAndQueuesTheThirtyThird) {
  kvx::ThreadPool pool(1, 32, 60, 0);
  Gate gate;
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < 33; ++i) {
    pool.start([&] {
      ++running;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return running.load() == 32; }));
  // the 33rd waits for a thread instead of being refused or run beyond the maximum
  EXPECT_FALSE(wait_until([&] { return running.load() > 32; }, milliseconds(300)));
  gate.open();
  ASSERT_TRUE(wait_until([&] { return finished.load() == 33; }));
  EXPECT_EQ(running.load(), 33);
}

TEST(ThreadPool, DestructorWaitsForRunningAndDropsQueuedTasks) {
  std::atomic<int> started{0}, finished{0};
  Gate gate, dropped;
  auto pool = std::make_unique<kvx::ThreadPool>(1, 2, 60, 0);
  for (int i = 0; i < 2; ++i) {
    pool->start([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
  {
    // The queued tasks share one token; it ends when the destructor drops
    // them, before it waits for the running ones.
    std::shared_ptr<int> token(new int(0), [&](int* p) {
      delete p;
      dropped.open();
    });
    for (int i = 0; i < 8; ++i) pool->start([&, token] { ++started; });
  }
  std::thread opener([&] {
    EXPECT_TRUE(dropped.wait());
    gate.open();
  });
  pool.reset();
  EXPECT_EQ(finished.load(), 2); // the running ones completed before the destructor returned
  opener.join();
  EXPECT_EQ(started.load(), 2); // the eight queued ones never ran
}

TEST(ThreadPool, TaskExceptionsAreLoggedAndTheThreadGoesOn) {
  LogCapture log;
  kvx::ThreadPool pool(1, 1, 60, 0); // one thread: it must survive both failures
  pool.start([] { throw std::runtime_error("boom"); });
  pool.start([] { throw 42; });
  std::promise<void> after;
  pool.start([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].text.find("boom"), std::string::npos);
  EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
  EXPECT_EQ(entries[1].priority, Poco::Message::PRIO_ERROR);
}

TEST(ThreadPool, NoTaskStartsAfterShutdown) {
  kvx::ThreadPool pool(1, 4, 60, 0);
  pool.shutdown();
  std::atomic<bool> ran{false};
  pool.start([&] { ran = true; });
  pool.shutdown(); // a second end is harmless
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, StartWithAQueueLimitWaitsForRoomInsteadOfRefusing) {
  Gate gate;
  kvx::ThreadPool pool(1, 1, 60, 1); // one runs, one waits in the queue
  std::atomic<int> ran{0};
  pool.start([&] {
    gate.wait();
    ++ran;
  });
  pool.start([&] { ++ran; });
  auto third = std::async(std::launch::async, [&] { pool.start([&] { ++ran; }); });
  EXPECT_EQ(third.wait_for(milliseconds(300)), std::future_status::timeout) << "start() did not wait for room";
  gate.open();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  third.get(); // no refusal
  EXPECT_TRUE(wait_until([&] { return ran.load() == 3; }));
}

// tryStart's bound counts tasks from acceptance to their end, running ones
// included; start()'s tasks are not counted.
TEST(ThreadPool, TryStartRefusesWhatDoesNotFitTheBoundAndNeverWaits) {
  struct Case {
    std::string label;
    std::size_t maxTasks, maxBytes;
    std::vector<std::size_t> sizes; // tryStart in this order, every task held until the gate opens
    std::vector<bool> accepted;
  };
  const std::vector<Case> cases = {
      {"by count", 3, 0, {0, 0, 0, 0, 1000000}, {true, true, true, false, false}},
      {"by bytes", 0, 100, {60, 50, 40, 1, 0}, {true, false, true, false, true}},
      {"larger than the whole bound", 0, 100, {101, 100}, {false, true}},
      {"both", 2, 100, {10, 10, 10}, {true, true, false}},
      {"no bound", 0, 0, {1u << 30, 1u << 30, 1u << 30}, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Gate gate, again; // before the pool: its threads may still use them while it ends
    std::atomic<int> finished{0};
    kvx::ThreadPool pool(1, 2, 60, 0); // two run, the others wait in the queue
    pool.setQueueBound(c.maxTasks, c.maxBytes);
    // start() is outside the bound: this one neither counts nor is refused
    pool.start([&] { gate.wait(); });
    int accepted = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto t0 = Clock::now();
      const bool ok = pool.tryStart(
          [&] {
            gate.wait();
            ++finished;
          },
          c.sizes[i]);
      EXPECT_LT(Clock::now() - t0, milliseconds(1000)); // an answer at once, full or not
      EXPECT_EQ(ok, c.accepted[i]) << "task " << i;
      accepted += ok ? 1 : 0;
    }
    gate.open();
    ASSERT_TRUE(wait_until([&] { return finished.load() == accepted; }));
    // once they have ended the whole bound is free again
    ASSERT_TRUE(wait_until([&] { return pool.tryStart([&] { again.wait(); }, c.maxBytes); }));
    for (std::size_t i = 1; i < c.maxTasks; ++i) EXPECT_TRUE(pool.tryStart([&] { again.wait(); }, 0));
    again.open();
  }
}

TEST(ThreadPool, TryStartReleasesWhatATaskHoldsBeforeItsRoomIsFree) {
  Gate gate;
  kvx::ThreadPool pool(1, 1, 60, 0);
  pool.setQueueBound(1, 0);
  auto held = std::make_shared<std::string>(4096, 'x');
  std::weak_ptr<std::string> watch = held;
  ASSERT_TRUE(pool.tryStart([&gate, held] { gate.wait(); }, held->size()));
  held.reset();
  // refused: the task and what it captured are gone when tryStart returns
  auto refused = std::make_shared<int>(1);
  std::weak_ptr<int> refusedWatch = refused;
  EXPECT_FALSE(pool.tryStart([refused] {}, 1));
  refused.reset();
  EXPECT_TRUE(refusedWatch.expired());
  EXPECT_FALSE(watch.expired());
  gate.open();
  // room comes back only after the first task's captures have ended
  ASSERT_TRUE(wait_until([&] { return pool.tryStart([] {}, 0); }));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPool, TryStartAfterShutdownQueuesNothing) {
  kvx::ThreadPool pool(1, 2, 60, 0);
  pool.shutdown();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.tryStart([&] { ran = true; }, 0));
  EXPECT_FALSE(ran.load());
}

int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ThreadPool, GrowsOnDemandAndIdleThreadsAboveTheMinimumEnd) {
  // A sanitizer runtime adds a thread of its own at the first thread start:
  // let it appear before counting.
  std::thread([] {}).join();
  const int before = processThreads();
  kvx::ThreadPool pool(1, 4, 1, 0);
  EXPECT_EQ(processThreads(), before + 1);
  Gate gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i)
    pool.start([&] {
      ++running;
      gate.wait();
    });
  ASSERT_TRUE(wait_until([&] { return running.load() == 4; }));
  EXPECT_EQ(processThreads(), before + 4);
  gate.open();
  // after one idle second the three extra threads retire; the pool still serves
  EXPECT_TRUE(wait_until([&] { return processThreads() == before + 1; }, milliseconds(8000)));
  std::promise<void> again;
  pool.start([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WebApiBasic, RegisterReplaceDispatchAndMiss) {
  kvx::WebApiBasic api;
  auto writer = [](const std::string& text) {
    return [text](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& r,
                  const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                  const Poco::JSON::Object&) { r.send() << text; };
  };
  api.apiRegist("/a", writer("one"));
  api.apiRegist("/b", writer("two"));
  api.apiRegist("/a", writer("three"));
  EXPECT_EQ(api.paths(), (std::vector<std::string>{"/a", "/b"}));
  Poco::JSON::Object params;
  EXPECT_EQ(callRoute(api, "/a", params), std::make_pair(true, std::string("three")));
  EXPECT_EQ(callRoute(api, "/b", params), std::make_pair(true, std::string("two")));
  EXPECT_EQ(callRoute(api, "/c", params), std::make_pair(false, std::string()));
  EXPECT_TRUE(api.has("/b"));
  EXPECT_FALSE(api.has("/c"));
}

TEST(WebApiBasic, ClearWithdrawsAndWaitsForRunningHandlers) {
  kvx::WebApiBasic api;
  Gate entered, release;
  std::atomic<bool> handlerDone{false};
  api.apiRegist("/slow", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                             const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                             const Poco::JSON::Object&) {
    entered.open();
    release.wait();
    handlerDone = true;
  });
  std::thread caller([&] { callRoute(api, "/slow", Poco::JSON::Object()); });
  ASSERT_TRUE(entered.wait());
  std::thread opener([&] {
    // The route is gone only once clear() waits (it withdraws and starts its
    // wait under one hold of the registry's lock).
    EXPECT_TRUE(wait_until([&] { return !api.has("/slow"); }));
    release.open();
  });
  EXPECT_TRUE(api.clear());
  EXPECT_TRUE(handlerDone.load()); // clear returned only after the running handler ended
  EXPECT_FALSE(api.has("/slow"));
  EXPECT_TRUE(api.paths().empty());
  EXPECT_FALSE(callRoute(api, "/slow", Poco::JSON::Object()).first);
  caller.join();
  opener.join();
}

TEST(WebApiBasic, ARouteFoundOnceCallsItsHandlerUntilReplacedOrWithdrawn) {
  kvx::WebApiBasic api;
  int ran = 0;
  auto counting = [&ran](int by) {
    return [&ran, by](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                      const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                      const Poco::JSON::Object&) { ran += by; };
  };
  api.apiRegist("/a", counting(1));
  sms_test::FakeResponse response;
  sms_test::FakeRequest request(response);
  const std::unordered_map<std::string, std::string> headers;
  Poco::JSON::Object extra, params;
  auto call = [&](const kvx::WebApiBasic::Route& route) {
    return api.call(route, request, response, headers, extra, params);
  };
  EXPECT_FALSE(api.find("/none"));
  EXPECT_FALSE(call(api.find("/none")));

  const auto first = api.find("/a");
  ASSERT_TRUE(first);
  EXPECT_TRUE(call(first));
  EXPECT_TRUE(call(first)); // a route can be called again
  EXPECT_EQ(ran, 2);

  api.apiRegist("/a", counting(10)); // replaced: the old route calls nothing
  EXPECT_FALSE(call(first));
  EXPECT_TRUE(call(api.find("/a")));
  EXPECT_EQ(ran, 12);

  const auto beforeClear = api.find("/a");
  EXPECT_TRUE(api.clear());
  api.apiRegist("/a", counting(100)); // registered again after the clear
  EXPECT_FALSE(call(beforeClear));
  EXPECT_EQ(ran, 12);
  EXPECT_TRUE(call(api.find("/a")));
  EXPECT_EQ(ran, 112);
}

TEST(WebApiBasic, ARouteFoundBeforeAClearDoesNotRunWhileTheClearWaits) {
  kvx::WebApiBasic api;
  Gate entered, release;
  std::atomic<int> ran{0};
  api.apiRegist("/slow", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                             const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                             const Poco::JSON::Object&) {
    ++ran;
    entered.open();
    release.wait();
  });
  const auto late = api.find("/slow");
  std::thread caller([&] { callRoute(api, "/slow", Poco::JSON::Object()); });
  ASSERT_TRUE(entered.wait());
  std::thread lateCaller([&] {
    // clear() holds the withdrawn handlers while it waits for the running one
    EXPECT_TRUE(wait_until([&] { return !api.has("/slow"); }));
    sms_test::FakeResponse response;
    sms_test::FakeRequest request(response);
    Poco::JSON::Object extra;
    EXPECT_FALSE(api.call(late, request, response, {}, extra, Poco::JSON::Object()));
    release.open();
  });
  EXPECT_TRUE(api.clear());
  caller.join();
  lateCaller.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WebApiBasic, ClearFromInsideAHandlerDoesNotWaitForItself) {
  kvx::WebApiBasic api;
  bool cleared = false;
  api.apiRegist("/self", [&](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                             const std::unordered_map<std::string, std::string>&, Poco::JSON::Object&,
                             const Poco::JSON::Object&) { cleared = api.clear(); });
  auto t0 = Clock::now();
  EXPECT_TRUE(callRoute(api, "/self", Poco::JSON::Object()).first);
  EXPECT_TRUE(cleared);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(Config, OneInstanceWithNestedKeys) {
  auto& config = kvx::configInstance();
  EXPECT_EQ(&config, &kvx::configInstance());
  config.setInt("sdk_test.port", 9527);
  EXPECT_EQ(config.getString("sdk_test.port"), "9527");
  EXPECT_EQ(config.getInt("sdk_test.port"), 9527);
  EXPECT_THROW(config.getString("sdk_test.missing"), Poco::NotFoundException);
  EXPECT_FALSE(kvx::logName().empty());
}

TEST(MakeJsonDefault, CompactSortedAndEscaped) {
  EXPECT_EQ(makeJsonDefault(-1, "secret parameter must provide"),
            R"({"code":-1,"msg":"secret parameter must provide"})");
  EXPECT_EQ(makeJsonDefault(-1, "a \"q\" \\ b\n"), R"({"code":-1,"msg":"a \"q\" \\ b\n"})");
}

TEST(PluginRegistry, RegisterFindReplaceUnregister) {
  const char* guid = "{00000000-0000-0000-0000-00000000AAAA}";
  int made = 0;
  kvx::registerPlugin(
      [&] {
        ++made;
        return std::shared_ptr<kvx::PluginBase>();
      },
      guid);
  ASSERT_TRUE(kvx::findPlugin(guid));
  kvx::findPlugin(guid)();
  EXPECT_EQ(made, 1);
  kvx::registerPlugin(
      [&] {
        made += 10;
        return std::shared_ptr<kvx::PluginBase>();
      },
      guid);
  kvx::findPlugin(guid)();
  EXPECT_EQ(made, 11);
  auto names = kvx::registeredPlugins();
  EXPECT_EQ(std::count(names.begin(), names.end(), guid), 1);
  kvx::unregisterPlugin(guid);
  EXPECT_FALSE(kvx::findPlugin(guid));
  kvx::unregisterPlugin(guid); // a second removal is harmless
  kvx::registerPlugin([] { return std::shared_ptr<kvx::PluginBase>(); }, nullptr);
  EXPECT_EQ(kvx::registeredPlugins().size(), names.size() - 1);
}

// A plugin with the status interface but no bound of its own: tryPushMessage
// is pushMessage of the PluginBase it also is.
TEST(PluginStatusProvider, TryPushMessageDefaultsToPushMessage) {
  struct Plugin : kvx::PluginBase, kvx::PluginStatusProvider {
    std::vector<std::string> pushed;
    void stop() override {}
    void pushMessage(std::string message) override { pushed.push_back(std::move(message)); }
    kvx::MediaLinkStatus mediaLinkStatus() const override { return {}; }
    void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)>) override {}
  };
  struct StatusOnly : kvx::PluginStatusProvider {
    kvx::MediaLinkStatus mediaLinkStatus() const override { return {}; }
    void setLinkStatusCallback(std::function<void(const kvx::MediaLinkStatus&)>) override {}
  };
  Plugin plugin;
  kvx::PluginStatusProvider& status = plugin;
  EXPECT_TRUE(status.tryPushMessage("one"));
  EXPECT_EQ(plugin.pushed, std::vector<std::string>{"one"});
  StatusOnly alone;
  EXPECT_FALSE(alone.tryPushMessage("two")); // nothing to hand it to
}

TEST(PluginRegistry, ConcurrentRegistrationsAllLand) {
  std::vector<std::thread> threads;
  std::vector<std::string> guids;
  for (int i = 0; i < 8; ++i) guids.push_back("{CONCURRENT-" + std::to_string(i) + "}");
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        kvx::registerPlugin([] { return std::shared_ptr<kvx::PluginBase>(); }, guids[i].c_str());
        (void)kvx::findPlugin(guids[(i + 1) % 8]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : guids) {
    EXPECT_TRUE(kvx::findPlugin(g));
    kvx::unregisterPlugin(g.c_str());
  }
}

} // namespace
