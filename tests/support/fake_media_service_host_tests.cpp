// The fake media service behind a real kavix-host: what it floods and
// answers reaches the host's clients, as the hostile suites will use it.
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "fake_media_service.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using sms_test::fake_media_service;

TEST(FakeMediaServiceBehindTheHost, ItsEventsAndAnswersReachTheHostsClients) {
  // Declared before the stack, so it is destroyed after it.
  fake_media_service service;
  e2e::Stack stack;
  e2e::Stack::HostOptions options;
  options.mqtt = false;
  options.smsPortFlag = false;
  options.extra = {"--sms-port", std::to_string(service.port())};
  options.logLevel = "information";
  stack.startHost(options);
  // The flood skips events while nobody is subscribed, so starting before the host's subscription
  // could leave fewer than 200 to arrive.
  ASSERT_TRUE(service.wait_for([](const fake_media_service::seen& s) { return s.subscribers == 1; }, 10s))
      << stack.logs();

  e2e::EventReader events(stack.httpPort(), stack.secret());
  service.flood({1024, 0, 200});
  ASSERT_TRUE(service.wait_flood_done(10s));
  const auto flooded = [&] {
    // Size and prefix together pick out whole flood events, so other events the host may publish
    // do not upset the count.
    std::size_t n = 0;
    for (const auto& e : events.events())
      if (e.size() == 1024 && e.rfind(R"({"type":"flood")", 0) == 0) ++n;
    return n;
  };
  EXPECT_TRUE(sms_test::wait_until([&] { return flooded() == 200; }, 10s)) << flooded() << " of 200";

  // The service sends this object inside "data" and the client must get the inner object alone, so
  // the comparison also checks that the envelope is removed. Its "online" member sets it apart
  // from the default answer.
  const std::string answer = R"({"code":0,"msg":"success","online":true})";
  service.answer_normally(R"({"data":)" + answer + "}");
  const std::string target =
      "/index/api/sms/isOnline?" + e2e::query({{"secret", stack.secret()}, {"app", "live"}, {"stream", "demo"}});
  const auto reply = e2e::httpGet(stack.httpPort(), target);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, answer);
  if (HasFailure()) std::cerr << stack.logs();
}

} // namespace
