// The server-side peer against a raw blocking client on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "raw_client.h"
#include "rpc_server/rpc_server.h"
#include "test_support.h"

using namespace std::chrono_literals;
using sms_rpc::answer;
using sms_rpc::frame_header;
using sms_rpc::function_id;
using sms_rpc::incoming_call;
using sms_rpc::rpc_server;
using sms_test::raw_client;

namespace {

// Upper bound passed to the server's wait functions and to read_exact, so an event that never
// comes fails the test instead of hanging it.
constexpr auto limit = 5000ms;

// Builds a frame of kind 0 with one string argument. Only function_id(name) goes on the wire, not
// the name itself.
std::string call_frame(std::uint64_t id, const std::string& name, const std::string& arg) {
  auto body = sms_rpc::pack_args(arg);
  return sms_rpc::encode_frame(0, id, function_id(name), body.view());
}

// Kind 0 is also the kind of a call. Request id 0, function id 0 and an empty body together make
// it a heartbeat; an empty body with a nonzero request id is refused.
std::string heartbeat_frame() { return sms_rpc::encode_frame(0, 0, 0, {}); }

// Kind 1 with request id 0. The key travels twice, as an id in the header and as text in the body.
std::string subscribe_frame(const std::string& key) {
  auto body = sms_rpc::pack_subscription(key, "");
  return sms_rpc::encode_frame(1, 0, function_id(key), body.view());
}

// [code, text] of a response body.
std::pair<std::int32_t, std::string> response_of(const std::string& body) {
  // The array elements are reached through h, so the text is copied into its own std::string
  // before h goes out of scope.
  auto h = sms_rpc::unpack_body(body);
  return {sms_rpc::read_int32(*sms_rpc::array_element(h.get(), 0)),
          std::string(sms_rpc::read_string(*sms_rpc::array_element(h.get(), 1)))};
}

// Answers "echo" calls with [0, "echo:<arg>"] at once.
answer echo(const incoming_call& c) {
  // A call to another method gets no frame back, not even an error, so a client waiting for one
  // would see silence.
  if (c.method == "echo") return answer::value("echo:" + c.string_args().at(0));
  return answer::none();
}

TEST(RpcServer, CallIsHandedToHandlerAndAnsweredWithMatchingHeader) {
  rpc_server server;
  // The call frame holds just the function id, so the server needs the registered name to report
  // the method as "echo".
  server.register_name("echo");
  // Atomic because the server runs the handler while the test thread is blocked reading the reply.
  std::atomic<std::uint64_t> seen_conn{0};
  server.set_handler([&](const incoming_call& c) {
    seen_conn = c.conn;
    return echo(c);
  });
  raw_client client(server.port());

  const std::string sent = call_frame(7, "echo", "abc");
  ASSERT_TRUE(client.send(sent));
  auto f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.magic, sms_rpc::frame_magic);
  EXPECT_EQ(f->header.kind, 0);
  EXPECT_EQ(f->header.request_id, 7u);
  EXPECT_EQ(f->header.function_id, function_id("echo"));
  EXPECT_EQ(f->header.body_length, f->body.size());
  EXPECT_EQ(f->body, sms_rpc::pack_response(0, "echo:abc"));

  // Waits for the record rather than assuming it exists as soon as the reply has arrived.
  ASSERT_TRUE(server.wait_for_frames(1, limit));
  auto rec = server.frames();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].bytes, sent); // byte for byte, header included
  EXPECT_EQ(rec[0].method, "echo");
  EXPECT_EQ(rec[0].conn, seen_conn.load());
  EXPECT_TRUE(rec[0].is_call());
  EXPECT_EQ(rec[0].header.request_id, 7u);
}

TEST(RpcServer, SeveralFramesInOneWriteAreEachHandled) {
  rpc_server server;
  server.register_name("echo");
  server.set_handler(echo);
  raw_client client(server.port());

  // Five frames arrive as one run of bytes, so the server has to find each boundary from the
  // header's body length. Heartbeats get no reply: one is sent first, yet the first frame read
  // back has id 1.
  ASSERT_TRUE(client.send(heartbeat_frame() + call_frame(1, "echo", "a") + call_frame(2, "echo", "b") +
                          heartbeat_frame() + call_frame(3, "echo", "c")));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.request_id, id);
    // The expected letter follows the id: for id 2, 'a' + 2 - 1 gives 'b', so "echo:b".
    EXPECT_EQ(response_of(f->body).second, std::string("echo:") + char('a' + id - 1));
  }
  ASSERT_TRUE(server.wait_for_frames(5, limit));
  auto s = server.snapshot();
  EXPECT_EQ(s.count([](const sms_rpc::received_frame& f) { return f.is_heartbeat(); }), 2u);
  EXPECT_EQ(s.count([](const sms_rpc::received_frame& f) { return f.is_call(); }), 3u);
}

// Each way of answering, and what the client finds on the wire for call 1.
// A second call (id 2, answered at once) shows where nothing came for call 1.
struct answer_case {
  const char* name;
  // Runs inside the handler for call 1. It takes the server too, so that a case can return none
  // and send the reply itself later.
  std::function<answer(rpc_server&, const incoming_call&)> make;
  std::function<void(raw_client&)> check;
};

// Reads the next frame, so successive calls also check arrival order. A failed ASSERT leaves only
// this helper; the calling check goes on.
void expect_response(raw_client& c, std::uint64_t id, std::int32_t code, const std::string& text) {
  auto f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.request_id, id);
  EXPECT_EQ(response_of(f->body), std::make_pair(code, text));
}

TEST(RpcServer, AnswerKinds) {
  const std::vector<answer_case> cases{
      {"value now", [](rpc_server&, const incoming_call&) { return answer::value("v"); },
       [](raw_client& c) {
         expect_response(c, 1, 0, "v");
         expect_response(c, 2, 0, "second");
       }},
      {"boolean", [](rpc_server&, const incoming_call&) { return answer::value(true); },
       [](raw_client& c) {
         // Compared as raw bytes because response_of reads the second element as a string, and
         // here it is a boolean.
         auto f = c.read_frame();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->body, sms_rpc::pack_response_bool(0, true));
       }},
      {"error code and text", [](rpc_server&, const incoming_call&) { return answer::error(1, "bad key"); },
       [](raw_client& c) {
         expect_response(c, 1, 1, "bad key");
         expect_response(c, 2, 0, "second");
       }},
      {"handler throws",
       [](rpc_server&, const incoming_call&) -> answer { throw std::invalid_argument("missing member: key"); },
       [](raw_client& c) {
         // The exception's text becomes an error response with code 1, and the connection goes on
         // to serve call 2.
         expect_response(c, 1, 1, "missing member: key");
         expect_response(c, 2, 0, "second");
       }},
      {"never", [](rpc_server&, const incoming_call&) { return answer::none(); },
       [](raw_client& c) { expect_response(c, 2, 0, "second"); }},
      {"later from another thread",
       [](rpc_server& s, const incoming_call& call) {
         // The thread outlives this handler call, so it takes its own copy of the connection id
         // instead of a reference to the call.
         std::thread([&s, conn = call.conn] { s.reply(conn, 1, sms_rpc::pack_response(0, "late")); }).detach();
         return answer::none();
       },
       [](raw_client& c) {
         // Either order is right: the late reply races the second call.
         auto a = c.read_frame();
         auto b = c.read_frame();
         ASSERT_TRUE(a && b);
         // Puts the reply to call 1 into a, whichever came first.
         if (a->header.request_id == 2) std::swap(a, b);
         EXPECT_EQ(a->header.request_id, 1u);
         // reply() was given just the connection, the request id and the body, so the server must
         // have kept the function id from the call.
         EXPECT_EQ(a->header.function_id, function_id("echo"));
         EXPECT_EQ(response_of(a->body).second, "late");
       }},
      {"delayed", [](rpc_server&, const incoming_call&) { return answer::value("slow").after(300ms); },
       [](raw_client& c) {
         // The 300 ms delay holds back only its own answer: call 2 overtakes call 1.
         expect_response(c, 2, 0, "second");
         expect_response(c, 1, 0, "slow");
       }},
      {"raw header of kind 2 with a lying length",
       [](rpc_server&, const incoming_call&) {
         // encode_frame with a ready header writes its fields as they are, so the length can
         // disagree with the two bytes that follow.
         frame_header h;
         h.kind = 2;
         h.body_length = 0xFFFFFFFF;
         h.request_id = 1;
         return answer::raw(sms_rpc::encode_frame(h, "xy"));
       },
       [](raw_client& c) {
         // The length field cannot tell where this frame ends, so the client asks for exactly the
         // header plus the two bytes of "xy".
         auto head = c.read_exact(sms_rpc::frame_header_size + 2, limit);
         ASSERT_TRUE(head);
         auto h = sms_rpc::decode_header(reinterpret_cast<const std::uint8_t*>(head->data()));
         EXPECT_EQ(h.kind, 2);
         EXPECT_EQ(h.body_length, 0xFFFFFFFFu);
         EXPECT_EQ(head->substr(sms_rpc::frame_header_size), "xy");
       }},
      {"malformed body", [](rpc_server&, const incoming_call&) { return answer::body("\xc1"); },
       [](raw_client& c) {
         // The body is compared as bytes and not unpacked. The header is still the server's own,
         // with the request id of the call.
         auto f = c.read_frame();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->header.request_id, 1u);
         EXPECT_EQ(f->body, "\xc1");
       }},
      {"close", [](rpc_server&, const incoming_call&) { return answer::close(); },
       [](raw_client& c) { EXPECT_TRUE(c.closed_by_peer()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case, so a closed connection or a late reply cannot reach the next
    // one.
    rpc_server server;
    server.register_name("echo");
    server.set_handler(
        [&](const incoming_call& c) { return c.request_id == 1 ? tc.make(server, c) : answer::value("second"); });
    raw_client client(server.port());
    // Both calls go out in one write, so call 2 is already sent whatever the answer to call 1
    // does.
    ASSERT_TRUE(client.send(call_frame(1, "echo", "x") + call_frame(2, "echo", "y")));
    // Unpacking an unexpected body may throw; this turns it into a failure of the one case, and
    // the loop carries on.
    EXPECT_NO_THROW(tc.check(client));
  }
}

TEST(RpcServer, PublishReachesOnlySubscribedConnections) {
  rpc_server server;
  server.register_names({"other", "media_event"});
  raw_client a(server.port());
  raw_client b(server.port());
  ASSERT_TRUE(a.send(subscribe_frame("media_event")));
  ASSERT_TRUE(b.send(subscribe_frame("other")));
  // send() returns before the server has handled the subscription. Publishing without this wait
  // could find no subscriber and return 0.
  ASSERT_TRUE(server.wait_for_subscribers("media_event", 1, limit));
  ASSERT_TRUE(server.wait_for_subscribers("other", 1, limit));

  // publish() returns how many connections it was sent to; a key without subscribers gives 0 and
  // is no error.
  EXPECT_EQ(server.publish("media_event", R"({"event":"stream_online"})"), 1u);
  EXPECT_EQ(server.publish("other", "o"), 1u);
  EXPECT_EQ(server.publish("nobody", "n"), 0u);

  auto fa = a.read_frame();
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->header.kind, 1);
  EXPECT_EQ(fa->header.request_id, 0u);
  EXPECT_EQ(fa->header.function_id, function_id("media_event"));
  EXPECT_EQ(fa->body, sms_rpc::pack_published(0, "media_event", R"({"event":"stream_online"})"));
  // b's first frame is its own key's: it never got media_event.
  auto fb = b.read_frame();
  ASSERT_TRUE(fb);
  auto m = sms_rpc::decode_published(fb->body);
  EXPECT_EQ(m.key, "other");
  EXPECT_EQ(m.payload, "o");

  auto rec = server.frames();
  // The record holds received frames only: the two subscriptions, not the two published messages.
  ASSERT_EQ(rec.size(), 2u);
  for (const auto& f : rec) {
    EXPECT_TRUE(f.is_subscription());
    // The two connections may be recorded in either order, so each frame is compared with one
    // rebuilt from its own key.
    EXPECT_EQ(f.bytes, subscribe_frame(f.method));
  }
}

TEST(RpcServer, RawSendReachesOneConnection) {
  rpc_server server;
  raw_client a(server.port());
  // A client can be connected before the server has accepted it, and open_connections().at(0)
  // needs an entry.
  ASSERT_TRUE(server.wait_for_open(1, limit));
  const std::string bogus = sms_rpc::encode_frame(1, 0, function_id("media_event"),
                                                  "\xa3"
                                                  "abc"); // a string, not an array
  // The client never subscribed: send_raw ignores subscriptions and passes the bytes on unchanged,
  // even with a body that is not valid for its kind.
  server.send_raw(server.open_connections().at(0), bogus);
  auto got = a.read_exact(bogus.size(), limit);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bogus);
}

TEST(RpcServer, DropStopListeningAndListenAgain) {
  rpc_server server;
  const auto port = server.port();
  auto c1 = std::make_unique<raw_client>(port);
  ASSERT_TRUE(server.wait_for_open(1, limit));
  server.drop(server.open_connections().at(0));
  EXPECT_TRUE(c1->closed_by_peer());
  EXPECT_EQ(server.open_count(), 0u);

  raw_client c2(port);
  // The accepted count is a running total, so the dropped first connection still counts and the
  // second makes it 2.
  ASSERT_TRUE(server.wait_for_accepted(2, limit));
  // With false only the listener closes; with true, as further down, the open connections are
  // closed as well.
  server.stop_listening(false);
  EXPECT_FALSE(raw_client::can_connect(port));
  // The existing connection is still served.
  server.register_name("echo");
  server.set_handler(echo);
  ASSERT_TRUE(c2.send(call_frame(5, "echo", "still")));
  auto f = c2.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(response_of(f->body).second, "echo:still");

  server.start_listening();
  EXPECT_EQ(server.port(), port);
  raw_client c3(port);
  ASSERT_TRUE(server.wait_for_accepted(3, limit));
  // Three accepted so far but two open, c2 and c3, since c1 was dropped.
  ASSERT_TRUE(server.wait_for_open(2, limit));

  server.stop_listening(true);
  EXPECT_TRUE(c2.closed_by_peer());
  EXPECT_TRUE(c3.closed_by_peer());
  // The clients may see the close before the server has updated its state, so this waits.
  // keys_by_connection has an entry for an open connection even without a subscription.
  EXPECT_TRUE(server.wait_for(
      [](const sms_rpc::server_state& s) { return s.keys_by_connection.empty() && !s.listening; }, limit));
  EXPECT_EQ(server.accepted_count(), 3u);
}

TEST(RpcServer, TwoConnectionsAreServedConcurrently) {
  rpc_server server;
  server.register_name("echo");
  // Connection A's call is held back; B must still be answered meanwhile.
  std::atomic<sms_rpc::conn_id> held{0};
  server.set_handler([&](const incoming_call& c) {
    if (c.string_args().at(0) == "hold") {
      held = c.conn;
      return answer::none();
    }
    return echo(c);
  });
  raw_client a(server.port());
  raw_client b(server.port());
  ASSERT_TRUE(a.send(call_frame(1, "echo", "hold")));
  // A's call must have arrived before B sends, or B's answer would not prove that a held call
  // leaves others free.
  ASSERT_TRUE(server.wait_for_calls(1, limit));
  // The same request id as on A: ids belong to a connection, which is why reply() takes both the
  // connection and the id.
  ASSERT_TRUE(b.send(call_frame(1, "echo", "b")));
  auto fb = b.read_frame();
  ASSERT_TRUE(fb);
  EXPECT_EQ(response_of(fb->body).second, "echo:b");

  server.reply(held, 1, sms_rpc::pack_response(0, "released"));
  auto fa = a.read_frame();
  ASSERT_TRUE(fa);
  EXPECT_EQ(response_of(fa->body).second, "released");
}

// A refused frame closes its own connection only, and is recorded with the reason.
struct malformed_case {
  const char* name;
  std::string bytes;
};

TEST(RpcServer, MalformedFrameClosesOnlyThatConnection) {
  // Request id 9 makes this a call; with id 0 the empty body would pass as a heartbeat.
  frame_header empty_call;
  empty_call.request_id = 9;
  frame_header huge;
  huge.request_id = 9;
  // The limit itself is already too large. No body bytes follow, so the server has to refuse on
  // the header alone instead of waiting for the rest.
  huge.body_length = sms_rpc::max_body_size;
  frame_header kind2;
  kind2.kind = 2;
  // Matches the single body byte sent, so the kind is the only thing wrong. The bad magic case
  // does the same.
  kind2.body_length = 1;
  frame_header bad_magic;
  bad_magic.magic = 0;
  bad_magic.body_length = 1;
  bad_magic.request_id = 1;
  const std::vector<malformed_case> cases{
      {"body length 0 on a call", sms_rpc::encode_frame(empty_call, {})},
      {"body length 10 MiB", sms_rpc::encode_frame(huge, {})},
      {"kind 2", sms_rpc::encode_frame(kind2, "\x90")},
      {"bad magic", sms_rpc::encode_frame(bad_magic, "\x90")},
      {"subscription body not an array", sms_rpc::encode_frame(1, 0, function_id("media_event"), "\xa1x")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rpc_server server;
    server.register_name("echo");
    server.set_handler(echo);
    raw_client bad(server.port());
    raw_client good(server.port());
    // Both must be open first; otherwise the later wait for one remaining connection could succeed
    // before the good one was accepted.
    ASSERT_TRUE(server.wait_for_open(2, limit));
    ASSERT_TRUE(bad.send(tc.bytes));
    EXPECT_TRUE(bad.closed_by_peer());
    ASSERT_TRUE(
        server.wait_for([](const sms_rpc::server_state& s) { return s.keys_by_connection.size() == 1; }, limit));
    ASSERT_TRUE(good.send(call_frame(3, "echo", "ok")));
    auto f = good.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(response_of(f->body).second, "echo:ok");
    auto rec = server.frames();
    ASSERT_FALSE(rec.empty());
    // The good client sends only after the bad one is gone, so the first record is the refused
    // frame.
    EXPECT_FALSE(rec[0].error.empty());
  }
}

TEST(RpcServer, BadAddressThrowsFromConstructor) {
  EXPECT_ANY_THROW(rpc_server("not an address", 0));
  rpc_server first;
  // The first server still holds its port, so binding a second one to it fails with a system
  // error.
  EXPECT_THROW(rpc_server("127.0.0.1", first.port()), std::system_error);
}

} // namespace
