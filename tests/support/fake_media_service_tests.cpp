// Each way the fake media service misbehaves, seen from the real RPC client.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_media_service.h"
#include "raw_client.h"
#include "rpc/codec.h"
#include "rpc/rpc_client.h"
#include "rpc_server/rpc_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using sms_rpc::rpc_client;
using sms_rpc::rpc_client_options;
using sms_test::fake_media_service;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Members are destroyed in reverse order, so the client goes before the service it talks to.
struct FakeMediaService : ::testing::Test {
  fake_media_service service;
  std::unique_ptr<rpc_client> client;

  void connect(std::chrono::milliseconds call_limit = 5000ms) {
    rpc_client_options o;
    o.call_limit = call_limit;
    o.close_wait = 1000ms;
    client = std::make_unique<rpc_client>(o);
    ASSERT_TRUE(client->connect("127.0.0.1", service.port(), 5));
    // The service counts a connection only after accepting it, which may be later than the
    // client's connect returns. Waiting for exactly one also means that a test which connects
    // again must see the previous connection ended first.
    ASSERT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.open == 1; }, 5s));
  }

  // A call that fails because the link went, long before its limit.
  void expect_link_lost() {
    const auto t0 = clock_type::now();
    EXPECT_THROW(client->call<std::string>("getConfig", std::string("{}")), std::exception);
    // The default call limit is 5000 ms, so a failure within 2500 ms cannot be a timeout.
    EXPECT_LT(ms_since(t0), 2500.0) << "the call waited for its limit instead of failing with the link";
    EXPECT_TRUE(sms_test::wait_until([&] { return !client->is_connected(); }, 5s));
    // Brings the count back to zero, so the next connect() cannot take the old connection for the
    // new one.
    EXPECT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.open == 0; }, 5s));
  }
};

TEST_F(FakeMediaService, AnswersLikeTheServiceUntilToldOtherwise) {
  connect();
  EXPECT_TRUE(client->call<bool>("hello"));
  EXPECT_EQ(client->call<std::string>("isOnline", std::string("{}")), fake_media_service::default_answer);
  service.answer_normally(R"({"code":0,"online":true})");
  EXPECT_EQ(client->call<std::string>("isOnline", std::string("{}")), R"({"code":0,"online":true})");
  // counted once written, which may be after the client has read them
  EXPECT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.answers == 3; }, 5s));
  const auto seen = service.counters();
  EXPECT_EQ(seen.calls, 3u);
  EXPECT_EQ(seen.accepted, 1u);
}

TEST_F(FakeMediaService, FloodsEventsOfTheGivenSizeAtTheGivenRate) {
  connect();
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::size_t wrong = 0;
  client->subscribe("media_event", [&](std::string_view payload) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(payload.size());
    if (payload.rfind(R"({"type":"flood","seq":)", 0) != 0 || payload.back() != '}') ++wrong;
  });
  const auto received = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  };
  // The subscription is read on the service's own thread; events sent before that would be skipped
  // and the totals below would fall short.
  ASSERT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.subscribers == 1; }, 5s));

  // as fast as the client reads
  service.flood({4096, 0, 500});
  ASSERT_TRUE(service.wait_flood_done(10s));
  ASSERT_TRUE(sms_test::wait_until([&] { return received() == 500; }, 10s)) << received();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t n : sizes) EXPECT_EQ(n, 4096u);
    EXPECT_EQ(wrong, 0u);
  }

  // paced: the 21st event of a flood at 100 per second leaves 200 ms after the first
  const auto t0 = clock_type::now();
  service.flood({64, 100, 21});
  // The counts run on from the first flood: 500 + 21 = 521, here and in the service's own counter.
  ASSERT_TRUE(sms_test::wait_until([&] { return received() == 521; }, 10s)) << received();
  EXPECT_GE(ms_since(t0), 195.0);
  EXPECT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.events == 521; }, 5s))
      << service.counters().events;
  EXPECT_TRUE(client->call<bool>("hello")) << "answers still pass beside the flood";
}

TEST(FakeMediaServiceFlood, AStoppedFloodDoesNotWaitForAPeerThatDoesNotRead) {
  fake_media_service service;
  sms_test::raw_client peer(service.port()); // subscribes, then reads nothing
  ASSERT_TRUE(peer.send(sms_rpc::encode_frame(1, 0, sms_rpc::function_id("media_event"),
                                              sms_rpc::pack_subscription("media_event", "").view())));
  ASSERT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.subscribers == 1; }, 5s));
  service.flood({1 << 20, 0, 1000}); // 1 GB: far more than the outbox and the socket hold
  // Three written events show that the flood is under way before it is stopped.
  ASSERT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.events >= 3; }, 10s));
  const auto t0 = clock_type::now();
  service.stop_flood();
  // A flood waiting for room looks at the stop flag at least every 50 ms, so the join should end
  // far below this limit.
  EXPECT_LT(ms_since(t0), 2000.0);
  // stop_flood() has joined the thread, so the flag must be down already and no waiting is
  // allowed.
  EXPECT_TRUE(service.wait_flood_done(0ms));
  // Only the socket's buffers take events here, as the outbox holds back the rest. Without that
  // wait, far more of the 1000 would have been queued.
  EXPECT_LT(service.counters().events, 100u) << "the flood did not wait for its reader";
}

struct HugeCase {
  std::size_t value_bytes;
  bool accepted; // by the client's frame reader
};

TEST_F(FakeMediaService, AnswersWithHugeBodies) {
  // The first refused value size is max_body_size - 6, so the first case lies 58 bytes below that
  // edge and the second 6 bytes above it.
  for (const HugeCase c : {HugeCase{sms_rpc::max_body_size - 64, true}, HugeCase{sms_rpc::max_body_size, false}}) {
    SCOPED_TRACE(c.value_bytes);
    connect();
    service.answer_huge(c.value_bytes);
    if (c.accepted) {
      EXPECT_EQ(client->call<std::string>("getConfig", std::string("{}")).size(), c.value_bytes);
      EXPECT_TRUE(client->is_connected());
    } else {
      expect_link_lost();
    }
    client.reset();
    // Drops the open count to zero before the next pass; otherwise connect() might still see the
    // old connection as the one it waits for.
    service.drop_all();
  }
}

TEST_F(FakeMediaService, ASilentServiceLeavesEachCallToItsLimit) {
  connect(300ms);
  service.answer_never();
  const auto t0 = clock_type::now();
  EXPECT_THROW_WHAT(client->call<std::string>("getConfig", std::string("{}")), std::out_of_range,
                    "timeout or deferred");
  EXPECT_GE(ms_since(t0), 290.0);
  EXPECT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.calls == 1; }, 5s));
  EXPECT_EQ(service.counters().answers, 0u);
  // A call that times out must leave the link up, unlike the cases where the connection itself is
  // lost.
  EXPECT_TRUE(client->is_connected());
}

TEST_F(FakeMediaService, LateAnswersArriveAfterTheirDelay) {
  // The limit lies between the two delays: 200 ms arrives in time, 800 ms comes about 400 ms after
  // the caller has given up.
  connect(400ms);
  service.answer_late(200ms);
  auto t0 = clock_type::now();
  EXPECT_TRUE(client->call<bool>("hello"));
  EXPECT_GE(ms_since(t0), 195.0);

  // later than the caller waits: the caller gives up, the answer still comes
  service.answer_late(800ms);
  t0 = clock_type::now();
  EXPECT_THROW_WHAT(client->call<bool>("hello"), std::out_of_range, "timeout or deferred");
  // The first call's answer is already counted, so the second count is the late one, written
  // though nobody waits for it.
  EXPECT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.answers == 2; }, 5s));
  EXPECT_GE(ms_since(t0), 795.0);
  service.answer_normally();
  EXPECT_TRUE(client->call<bool>("hello")) << "the link outlives an answer nobody waits for";
}

TEST_F(FakeMediaService, ClosesInTheMiddleOfAFrame) {
  // 0: inside the body; 10: inside the header
  for (const std::size_t sent : {std::size_t(0), std::size_t(10)}) {
    SCOPED_TRACE(sent);
    connect();
    // One service serves both passes and its counters are not reset, so the check below needs a
    // starting value.
    const std::size_t answers = service.counters().answers;
    service.close_mid_frame(sent);
    expect_link_lost();
    // Can be read without waiting: the writer counts the cut answer before it closes, and
    // expect_link_lost() has already seen the connection closed.
    EXPECT_EQ(service.counters().answers, answers + 1);
    client.reset();
  }
}

// `body_length` is what the header claims and `body` what is really sent. They can differ: the
// second case announces max_body_size bytes and sends none, so the client has to refuse it from
// the header alone.
struct HeaderCase {
  const char* what;
  std::uint8_t kind;
  std::uint32_t body_length;
  std::string body;
};

TEST_F(FakeMediaService, SendsHeadersTheClientRefuses) {
  const std::vector<HeaderCase> cases{
      {"empty body", 0, 0, ""},
      {"body of the largest refused size", 0, sms_rpc::max_body_size, ""},
      {"unknown kind", 7, 1, "\x90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connect();
    // The request id is not set here, so the service fills in the id of the call it answers.
    sms_rpc::frame_header h;
    h.kind = c.kind;
    h.body_length = c.body_length;
    service.answer_with_header(h, c.body);
    expect_link_lost();
    client.reset();
  }
}

} // namespace
