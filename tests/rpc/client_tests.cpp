// rpc_client against the scriptable peer over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "rpc_server/rpc_server.h"
#include "test_support.h"

using namespace sms_rpc;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Echoes the first string argument back; "hello" answers true.
answer echo(const incoming_call& c) {
  if (c.function_id == function_id("hello")) return answer::value(true);
  auto args = c.string_args();
  return answer::value(args.empty() ? std::string() : args[0]);
}

// A plain listening socket on 127.0.0.1 and a free port, for tests that
// need a peer which misbehaves below the frame level.
struct raw_listener {
  int fd = -1;
  sockaddr_in addr{};
  std::uint16_t port = 0;

  explicit raw_listener(int backlog, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // inherited by accepted sockets
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~raw_listener() { ::close(fd); }
  raw_listener(const raw_listener&) = delete;
  raw_listener& operator=(const raw_listener&) = delete;
};

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

bool recv_exact(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// A loopback connection as the kernel lists it in /proc/net/tcp.
constexpr int tcp_established = 1;
struct tcp_state {
  int state;
  unsigned long receive_queue; // bytes its owner has not read yet
};
std::optional<tcp_state> tcp_entry(std::uint16_t local_port, std::uint16_t remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line); // column names
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, st, queues;
    fields >> slot >> l >> r >> st >> queues;
    if (l != local || r != remote) continue;
    return tcp_state{std::stoi(st, nullptr, 16), std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
  }
  return std::nullopt;
}

// What a link observer was told, in order.
// The observer owns what it records: a client (often the fixture's) may
// call it after the test's own locals are gone.
struct link_events {
  struct record {
    std::mutex m;
    std::vector<std::pair<bool, std::string>> seen;
  };
  std::shared_ptr<record> data = std::make_shared<record>();

  rpc_client::link_observer observer() {
    return [d = data](bool up, const std::string& reason) {
      std::lock_guard<std::mutex> lock(d->m);
      d->seen.emplace_back(up, reason);
    };
  }
  std::vector<std::pair<bool, std::string>> get() {
    std::lock_guard<std::mutex> lock(data->m);
    return data->seen;
  }
  std::size_t count(bool up) {
    std::size_t n = 0;
    for (auto& e : get()) n += e.first == up;
    return n;
  }
};

// Durations short enough for the slow paths to run in milliseconds.
rpc_client_options quick_options() {
  rpc_client_options o;
  o.call_limit = 300ms;
  o.reconnect_pause = 50ms;
  o.close_wait = 200ms;
  return o;
}

struct ClientTest : ::testing::Test {
  std::unique_ptr<rpc_server> peer = std::make_unique<rpc_server>();
  std::shared_ptr<rpc_client> client = std::make_shared<rpc_client>();

  void connect_client(bool auto_reconnect = true) {
    if (auto_reconnect) client->set_auto_reconnect(true);
    ASSERT_TRUE(client->connect("127.0.0.1", peer->port(), 3));
    ASSERT_TRUE(peer->wait_for_open(1, 5s));
  }

  std::vector<received_frame> calls() {
    std::vector<received_frame> out;
    for (auto& f : peer->frames())
      if (f.is_call()) out.push_back(f);
    return out;
  }
};

// --- wire bytes -------------------------------------------------------------

TEST_F(ClientTest, FirstHelloCallFrameIsByteExact) {
  peer->set_handler(echo);
  connect_client();
  EXPECT_TRUE(client->call<bool>("hello"));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].bytes, bytes({0x27, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x40, 0x41, 0x5D, 0x90}));
}

TEST_F(ClientTest, StringCallCarriesOneStringArgumentAndIncreasingIds) {
  peer->set_handler(echo);
  connect_client();
  EXPECT_EQ(client->call<std::string>("isOnline", std::string("{\"a\":1}")), "{\"a\":1}");
  EXPECT_EQ(client->call<std::string>("isOnline", std::string("x")), "x");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].header.request_id, 1u);
  EXPECT_EQ(c[1].header.request_id, 2u);
  EXPECT_EQ(c[0].header.function_id, function_id("isOnline"));
  EXPECT_EQ(c[0].body(), bytes({0x91, 0xA7, '{', '"', 'a', '"', ':', '1', '}'}));
}

// Also the pace: start_heartbeat counts in seconds, one frame per period.
TEST_F(ClientTest, HeartbeatIsTwentyBytesWhileUp) {
  connect_client();
  client->start_heartbeat(1);
  std::vector<clock_type::time_point> seen;
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(peer->wait_for(
        [n](const server_state& s) { return s.count([](auto& f) { return f.is_heartbeat(); }) >= n; }, 5s));
    seen.push_back(clock_type::now());
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const double gap = std::chrono::duration<double>(seen[i] - seen[i - 1]).count();
    EXPECT_GT(gap, 0.7) << i;
    EXPECT_LT(gap, 1.6) << i;
  }
  for (auto& f : peer->frames())
    if (f.is_heartbeat()) {
      EXPECT_EQ(f.bytes, std::string(20, '\0').replace(0, 1, 1, char(0x27)));
    }
}

TEST_F(ClientTest, SubscriptionRequestIsThe34ByteFrame) {
  peer->set_handler(echo);
  connect_client();
  client->subscribe("media_event", [](std::string_view) {});
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  const std::string want =
      bytes({0x27, 0x01, 0,    0,    0x0E, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0x35,
             0x11, 0xD1, 0x6C, 0x92, 0xAB, 'm', 'e', 'd', 'i', 'a', '_', 'e', 'v', 'e', 'n', 't', 0xA0});
  std::vector<std::string> subs;
  for (auto& f : peer->frames())
    if (f.is_subscription()) subs.push_back(f.bytes);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], want);
  // a second subscription of the same key sends nothing and keeps the first callback
  client->subscribe("media_event", [](std::string_view) { ADD_FAILURE() << "second callback used"; });
  EXPECT_TRUE(client->call<bool>("hello")); // the subscription task has run by now
  peer->publish("media_event", "x");
  EXPECT_TRUE(client->call<bool>("hello"));
  std::size_t n = 0;
  for (auto& f : peer->frames()) n += f.is_subscription();
  EXPECT_EQ(n, 1u);
}

// --- calls and results -------------------------------------------------------

TEST_F(ClientTest, ConcurrentCallsAreMatchedByIdWhateverTheAnswerOrder) {
  connect_client();
  constexpr int n = 16;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < n; ++i)
    results.push_back(std::async(std::launch::async,
                                 [this, i] { return client->call<std::string>("getConfig", std::to_string(i)); }));
  ASSERT_TRUE(peer->wait_for_calls(n, 5s));
  // answer in reverse order of arrival, each with its own argument
  auto c = calls();
  for (auto it = c.rbegin(); it != c.rend(); ++it)
    peer->reply(it->conn, it->header.request_id, pack_response(0, decode_string_args(it->body())[0]));
  for (int i = 0; i < n; ++i) EXPECT_EQ(results[i].get(), std::to_string(i));
}

// Many callers with answers larger than the socket holds: frames cross
// several reads and writes wait for room, while the reading passes between
// callers and the I/O thread; each caller gets its own answer, whole.
TEST_F(ClientTest, ManyCallersWithLargeAnswersEachGetTheirOwn) {
  peer->set_recording(false);
  peer->set_handler(echo);
  connect_client();
  constexpr int threads = 8;
  constexpr int calls_each = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls_each; ++i) {
        std::string payload(std::size_t(100 + (t * calls_each + i) * 9973 % (400 * 1024)), char('a' + t));
        payload[0] = char('0' + i % 10);
        if (client->call<std::string>("getConfig", payload) != payload) ++wrong;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(client->status().reconnections, 0u);
}

TEST_F(ClientTest, ErrorAnswersBecomeTheirExceptions) {
  peer->set_handler([](const incoming_call& c) {
    const std::string arg = c.string_args().at(0);
    if (arg == "error") return answer::error(1, "stream not found: live/x");
    if (arg == "error-only") return answer::body(bytes({0x91, 0x01}));
    if (arg == "bad") return answer::body(bytes({0x92, 0xA1, 'x', 0xA1, 'y'}));
    if (arg == "not-array") return answer::body(bytes({0xA2, 'o', 'k'}));
    // announces 5 body bytes, sends 2, then closes: the body read fails
    if (arg == "short") return answer::raw(encode_frame(frame_header{39, 0, 5, c.request_id, 0}, "ab"));
    return answer::value(arg);
  });
  connect_client();
  auto message_of = [&](const std::string& arg) -> std::string {
    try {
      client->call<std::string>("getConfig", arg);
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument:") + e.what();
    } catch (const std::logic_error& e) {
      return std::string("logic_error:") + e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message_of("error"), "logic_error:stream not found: live/x");
  EXPECT_EQ(message_of("error-only"), "logic_error:");
  EXPECT_EQ(message_of("bad"), "invalid_argument:unpack failed: Args not match!");
  EXPECT_EQ(message_of("not-array"), "invalid_argument:unpack failed: Args not match!");
  EXPECT_EQ(client->pending_call_count(), 0u);
}

TEST_F(ClientTest, CallTimesOutAfterFiveSecondsAndForgetsItsEntry) {
  connect_client(); // no handler: nothing is ever answered
  auto t0 = clock_type::now();
  EXPECT_THROW_WHAT(client->call<std::string>("getConfig", std::string("{}")), std::out_of_range,
                    "timeout or deferred");
  EXPECT_GE(seconds_since(t0), 4.9);
  EXPECT_LT(seconds_since(t0), 6.5);
  EXPECT_EQ(client->pending_call_count(), 0u);

  // A late answer finds no entry and changes nothing; the next call gets its own answer.
  auto late = calls().at(0);
  peer->reply(late.conn, late.header.request_id, pack_response(0, "late"));
  peer->set_handler(echo);
  EXPECT_EQ(client->call<std::string>("getConfig", std::string("now")), "now");
  EXPECT_TRUE(client->is_connected());
}

TEST_F(ClientTest, PeerClosingFailsWaitingCallsWithBrokenPromiseAtOnce) {
  peer->set_handler([](const incoming_call&) { return answer::close(); });
  link_events events;
  client->set_link_observer(events.observer());
  connect_client();
  ::testing::internal::CaptureStdout();
  auto t0 = clock_type::now();
  try {
    client->call<std::string>("getConfig", std::string("{}"));
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_STREQ(e.what(), "broken promise");
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    const auto kind = failure_of_current();
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->code, errc::link_closed);
  }
  EXPECT_LT(seconds_since(t0), 2.0);
  // the link was dropped once, for end of file, and no call is left behind
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(false) >= 1; }, 5s));
  EXPECT_EQ(events.count(false), 1u);
  EXPECT_EQ(events.get().at(1), std::make_pair(false, std::string("End of file")));
  EXPECT_EQ(client->pending_call_count(), 0u);
  // one diagnostic line, the system's text for end of file
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "End of file\n");
}

TEST(ClientBody, BodyReadFailureGivesAnEmptyResultToItsCall) {
  // The peer reads the call, announces 5 body bytes, sends 2, then closes:
  // one thread does both in order, so the bytes come before the end.
  raw_listener listener(1);
  std::thread closer([&] {
    const int c = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::uint8_t head[frame_header_size];
    ASSERT_TRUE(recv_exact(c, reinterpret_cast<char*>(head), sizeof head));
    const frame_header h = decode_header(head);
    std::string body(h.body_length, '\0');
    ASSERT_TRUE(recv_exact(c, body.data(), body.size()));
    send_all(c, encode_frame(frame_header{39, 0, 5, h.request_id, 0}, "ab"));
    ::close(c);
  });
  auto client = std::make_shared<rpc_client>();
  ASSERT_TRUE(client->connect("127.0.0.1", listener.port, 3));
  try {
    client->call<std::string>("getConfig", std::string("{}"));
    ADD_FAILURE() << "no exception";
  } catch (const std::future_error& e) {
    ADD_FAILURE() << "broken promise instead of an empty result";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "");
  }
  closer.join();
}

TEST_F(ClientTest, LargestAcceptedBodyIsRead) {
  // The largest accepted body, 10485759 bytes: array, code and str32 header take 7.
  const std::string big(10485759 - 7, 'b');
  peer->set_handler([&](const incoming_call&) { return answer::value(big); });
  connect_client();
  std::string got = client->call<std::string>("getMediaList", std::string("{}"));
  EXPECT_EQ(got.size(), big.size());
}

// --- link errors and reconnection -------------------------------------------

// Each refused frame closes the link: the waiting call fails and the client
// comes back on a new connection by itself.
TEST_F(ClientTest, RefusedFramesCloseTheLinkAndReconnect) {
  struct row {
    const char* name;
    std::string frame;
  };
  const row rows[] = {
      {"zero body length", encode_frame(frame_header{39, 0, 0, 1, 0}, "")},
      {"body length at the limit", encode_frame(frame_header{39, 0, 10485760, 1, 0}, "")},
      {"third kind", encode_frame(2, 1, 0, bytes({0x90}))},
  };
  std::atomic<int> which{0};
  peer->set_handler([&](const incoming_call&) { return answer::raw(rows[which].frame); });
  connect_client();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    which = i;
    ASSERT_TRUE(peer->wait_for_open(1, 5s));
    ASSERT_TRUE(sms_test::wait_until([&] { return client->is_connected(); }, 5s));
    auto t0 = clock_type::now();
    EXPECT_THROW(client->call<std::string>("getConfig", std::string("{}")), std::future_error);
    EXPECT_LT(seconds_since(t0), 3.0);
    ASSERT_TRUE(peer->wait_for_accepted(std::size_t(i) + 2, 5s));
  }
}

TEST_F(ClientTest, SubscriptionsAreRepeatedOnEveryNewConnection) {
  std::atomic<int> events{0};
  client->set_auto_reconnect(true);
  client->subscribe("media_event", [&](std::string_view) { ++events; });
  ASSERT_TRUE(client->connect("127.0.0.1", peer->port(), 3));
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  for (int round = 2; round <= 3; ++round) {
    peer->drop_all();
    ASSERT_TRUE(peer->wait_for_accepted(std::size_t(round), 5s));
    ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  }
  // exactly one subscription frame per connection: nothing was written twice
  auto frames = peer->frames();
  std::map<conn_id, int> per_conn;
  for (auto& f : frames)
    if (f.is_subscription()) per_conn[f.conn]++;
  EXPECT_EQ(per_conn.size(), 3u);
  for (auto& [conn, n] : per_conn) EXPECT_EQ(n, 1) << "connection " << conn;
  EXPECT_EQ(peer->publish("media_event", "{}"), 1u);
  EXPECT_TRUE(sms_test::wait_until([&] { return events == 1; }, 5s));
}

// A waiting caller reads the link itself; what is not an answer still runs
// on the I/O thread, in order, and the caller gets its answer after it.
TEST_F(ClientTest, MessagesReadByAWaitingCallerRunOnTheIoThread) {
  struct record {
    std::mutex m;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<record>();
  client->subscribe("media_event", [seen](std::string_view) {
    std::lock_guard<std::mutex> lock(seen->m);
    seen->threads.push_back(std::this_thread::get_id());
  });
  connect_client(); // no handler: the test answers
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  std::thread::id caller;
  auto result = std::async(std::launch::async, [&] {
    caller = std::this_thread::get_id();
    return client->call<std::string>("getConfig", std::string("x"));
  });
  ASSERT_TRUE(peer->wait_for_calls(1, 5s));
  std::this_thread::sleep_for(20ms); // not for order: only so the caller is likely asleep in its read
  EXPECT_EQ(peer->publish("media_event", "a"), 1u);
  EXPECT_EQ(peer->publish("media_event", "b"), 1u);
  auto c = calls().at(0);
  peer->reply(c.conn, c.header.request_id, pack_response(0, "answer"));
  EXPECT_EQ(result.get(), "answer");
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(seen->m);
        return seen->threads.size() == 2;
      },
      5s));
  std::lock_guard<std::mutex> lock(seen->m);
  for (auto& id : seen->threads) EXPECT_NE(id, caller);
  EXPECT_EQ(seen->threads[0], seen->threads[1]);
}

// Large frames read into a body string of their own: a published one that
// a waiting caller may read is still delivered whole on the I/O thread, and
// answers of different sizes one after another each reach their call whole.
TEST_F(ClientTest, LargeFramesReachTheirOwnersWhoeverReadsThem) {
  struct record {
    std::mutex m;
    std::vector<std::string> payloads;
  };
  auto seen = std::make_shared<record>();
  client->subscribe("media_event", [seen](std::string_view p) {
    std::lock_guard<std::mutex> lock(seen->m);
    seen->payloads.emplace_back(p);
  });
  connect_client(); // no handler: the test answers
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  auto patterned = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 31 + std::size_t(seed)) % 251);
    return s;
  };
  const std::string published = patterned(300 << 10, 1);
  const std::vector<std::string> answers = {patterned(700 << 10, 2), patterned(200 << 10, 3), patterned(900 << 10, 4)};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    auto result =
        std::async(std::launch::async, [&] { return client->call<std::string>("getConfig", std::string("x")); });
    ASSERT_TRUE(peer->wait_for_calls(i + 1, 5s));
    if (i == 0) {
      EXPECT_EQ(peer->publish("media_event", published), 1u);
    }
    auto c = calls().at(i);
    peer->reply(c.conn, c.header.request_id, pack_response(0, answers[i]));
    EXPECT_TRUE(result.get() == answers[i]);
  }
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(seen->m);
        return seen->payloads.size() == 1;
      },
      5s));
  std::lock_guard<std::mutex> lock(seen->m);
  EXPECT_TRUE(seen->payloads[0] == published);
  EXPECT_EQ(client->status().reconnections, 0u);
}

TEST_F(ClientTest, PublishedPayloadsReachTheCallbackInOrderByteForByte) {
  std::mutex m;
  std::vector<std::string> got;
  client->subscribe("media_event", [&](std::string_view p) {
    std::lock_guard<std::mutex> lock(m);
    got.emplace_back(p);
  });
  client->subscribe("other", [&](std::string_view) { ADD_FAILURE() << "wrong key"; });
  connect_client();
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  const std::vector<std::string> sent = {"{\"event\":1}", "", std::string("\0\xff\x01", 3), "{\"event\":4}"};
  for (auto& p : sent) peer->publish("media_event", p);
  peer->publish("unsubscribed", "ignored");
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == sent.size();
      },
      5s));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, sent);
}

// A published message that fails closes the link first, so the new
// connection repeats the subscriptions and reads from a clean start.
TEST_F(ClientTest, FailedPublishedMessageReconnectsWithSubscriptions) {
  std::atomic<int> delivered{0};
  client->subscribe("media_event", [&](std::string_view p) {
    if (p == "throw") throw std::runtime_error("callback failed");
    ++delivered;
  });
  connect_client();
  ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
  struct row {
    const char* name;
    std::function<void()> send;
  };
  const row rows[] = {
      {"body is a string, not an array",
       [&] {
         peer->send_raw(peer->open_connections().at(0),
                        encode_frame(1, 0, function_id("media_event"), bytes({0xA1, 'x'})));
       }},
      {"callback throws", [&] { peer->publish("media_event", "throw"); }},
  };
  std::size_t accepted = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.send();
    ++accepted;
    ASSERT_TRUE(peer->wait_for_accepted(accepted, 5s));
    ASSERT_TRUE(peer->wait_for_subscribers("media_event", 1, 5s));
    ASSERT_TRUE(peer->wait_for_open(1, 5s));
  }
  peer->publish("media_event", "fine");
  EXPECT_TRUE(sms_test::wait_until([&] { return delivered == 1; }, 5s));
}

// Several errors of one broken connection (a failed read and failed writes)
// start one reconnection, not several.
TEST_F(ClientTest, OneReconnectionPerBrokenLink) {
  // The default call limit: callers that gave up early would pile up
  // answers until the peer dropped them for not reading.
  rpc_client_options options;
  options.reconnect_pause = quick_options().reconnect_pause;
  client = std::make_shared<rpc_client>(options);
  link_events events;
  client->set_link_observer(events.observer());
  // The peer stalls once, so that large frames back up and a write is still
  // outstanding beside the read when the connection drops.
  // Shared with the handler: the peer's threads may still run it after this
  // test's body has returned (the peer is the fixture's).
  struct handler_state {
    std::atomic<int> answered{0};
    std::atomic<bool> stall{false}, stalled{false};
  };
  auto state = std::make_shared<handler_state>();
  std::atomic<int>& answered = state->answered;
  std::atomic<bool>& stall = state->stall;
  std::atomic<bool>& stalled = state->stalled;
  peer->set_recording(false);
  peer->set_handler([state](const incoming_call& c) {
    if (state->stall.exchange(false)) {
      state->stalled = true;
      std::this_thread::sleep_for(500ms);
    }
    ++state->answered;
    return echo(c);
  });
  connect_client();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      const std::string big(8 << 20, 'x');
      while (!stop) {
        try {
          client->call<std::string>("getConfig", big);
        } catch (const std::exception&) {
        }
      }
    });
  ASSERT_TRUE(sms_test::wait_until([&] { return answered > 4; }, 10s));
  stall = true;
  ASSERT_TRUE(sms_test::wait_until([&] { return stalled.load(); }, 10s));
  peer->drop_all(); // runs once the stall is over
  ASSERT_TRUE(peer->wait_for_accepted(2, 5s));
  // give any extra attempts (each at least one pause apart) time to show up
  std::this_thread::sleep_for(10 * quick_options().reconnect_pause);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(peer->accepted_count(), 2u);
  EXPECT_EQ(peer->open_count(), 1u);
  EXPECT_EQ(events.count(false), 1u);
}

TEST(ClientConnect, NothingListeningReturnsFalseAfterTheWaitThenConnectsWhenAPeerStarts) {
  const auto port = sms_test::free_port();
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  auto t0 = clock_type::now();
  EXPECT_FALSE(client->connect("127.0.0.1", port, 3));
  EXPECT_GE(seconds_since(t0), 2.9);
  EXPECT_LT(seconds_since(t0), 5.0);
  rpc_server peer("127.0.0.1", port);
  peer.set_handler(echo);
  ASSERT_TRUE(peer.wait_for_open(1, 5s));
  EXPECT_TRUE(sms_test::wait_until([&] { return client->is_connected(); }, 5s));
  EXPECT_TRUE(client->call<bool>("hello"));
}

TEST(ClientConnect, ConnectReturnsAsSoonAsTheLinkIsUp) {
  rpc_server peer;
  auto client = std::make_shared<rpc_client>();
  auto t0 = clock_type::now();
  EXPECT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(ClientConnect, FirstTargetIsKeptAndNamesAreRefused) {
  rpc_server peer;
  rpc_server other;
  auto client = std::make_shared<rpc_client>();
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  EXPECT_TRUE(client->connect("127.0.0.1", other.port(), 3));
  EXPECT_TRUE(peer.wait_for_open(1, 5s));
  EXPECT_EQ(other.accepted_count(), 0u);

  auto named = std::make_shared<rpc_client>();
  auto t0 = clock_type::now();
  try {
    named->connect("localhost", peer.port(), 3);
    FAIL() << "no exception";
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::invalid_argument);
    const auto kind = failure_of_current();
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->code, errc::bad_address);
  }
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(ClientConnect, WithoutAutoReconnectARefusedAttemptIsFinal) {
  const auto port = sms_test::free_port();
  auto client = std::make_shared<rpc_client>(quick_options());
  link_events events;
  client->set_link_observer(events.observer());
  EXPECT_FALSE(client->connect("127.0.0.1", port, 1));
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(false) == 1; }, 5s)); // the attempt failed
  rpc_server peer("127.0.0.1", port);
  std::this_thread::sleep_for(10 * quick_options().reconnect_pause); // several reconnection pauses
  EXPECT_EQ(peer.accepted_count(), 0u);
  EXPECT_FALSE(client->is_connected());
}

// --- mends of the frame queue ------------------------------------------------

// A call made while the link is down goes out once the link is up, while
// its caller still waits; a subscription made meanwhile is sent once.
TEST(ClientQueue, CallMadeWhileDownGoesOutOnceTheLinkIsUp) {
  // The peer is ready to answer before it listens: a call that arrives at
  // once is answered, not left to a handler not yet set.
  rpc_server peer;
  peer.set_handler(echo);
  peer.stop_listening();
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  EXPECT_FALSE(client->connect("127.0.0.1", peer.port(), 1));
  client->subscribe("media_event", [](std::string_view) {});
  auto result =
      std::async(std::launch::async, [&] { return client->call<std::string>("getConfig", std::string("q")); });
  ASSERT_TRUE(sms_test::wait_until([&] { return client->pending_call_count() == 1; }, 5s)); // made while down
  peer.start_listening();
  EXPECT_EQ(result.get(), "q");
  // later frames are not held up behind it
  EXPECT_EQ(client->call<std::string>("getConfig", std::string("r")), "r");
  std::size_t subs = 0, call_frames = 0;
  for (auto& f : peer.frames()) {
    subs += f.is_subscription();
    call_frames += f.is_call();
  }
  EXPECT_EQ(subs, 1u);
  EXPECT_EQ(call_frames, 2u);
}

// What waits to be written is bounded by bytes and by frames: while the
// link is down, a call beyond either bound fails alone and at once; the
// calls queued before it are answered once the link is up, and it stays up.
TEST(ClientQueue, ACallBeyondTheQueueBoundsFailsAloneWhileDown) {
  struct row {
    const char* name;
    std::size_t bytes;
    std::size_t frames;
  };
  const std::size_t payload = 20000;
  const row rows[] = {
      {"bytes", 2 * (payload + 100), 1000},
      {"frames", std::size_t(32) << 20, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rpc_server peer;
    peer.set_handler(echo);
    peer.stop_listening();
    rpc_client_options options = quick_options();
    options.call_limit = 5000ms;
    options.max_queued_bytes = r.bytes;
    options.max_queued_frames = r.frames;
    auto client = std::make_shared<rpc_client>(options);
    client->set_auto_reconnect(true);
    EXPECT_FALSE(client->connect("127.0.0.1", peer.port(), 0));
    auto first = client->call_async("getConfig", std::string(payload, 'a'));
    auto second = client->call_async("getConfig", std::string(payload, 'b'));
    const auto t0 = clock_type::now();
    try {
      client->call<std::string>("getConfig", std::string(payload, 'c'));
      ADD_FAILURE() << "the third call was queued";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "request queue full");
      const auto f = failure_of_current();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->code, errc::queue_full);
    }
    EXPECT_LT(seconds_since(t0), 1.0); // at once, not at the call limit
    EXPECT_THROW(client->call_async("getConfig", std::string(payload, 'd')), queue_full_error);
    EXPECT_EQ(client->pending_call_count(), 2u); // the refused calls left nothing behind
    peer.start_listening();
    ASSERT_EQ(first.future.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.future.get().as<std::string>(), std::string(payload, 'a'));
    EXPECT_EQ(second.future.get().as<std::string>(), std::string(payload, 'b'));
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->call<std::string>("getConfig", std::string("after")), "after");
  }
}

// While the link is up, a call larger than the whole byte bound fails alone:
// the link stays up and the calls around it are answered.
TEST(ClientQueue, ACallLargerThanTheByteBoundFailsAloneWhileUp) {
  rpc_server peer;
  peer.set_handler(echo);
  rpc_client_options options = quick_options();
  options.call_limit = 5000ms;
  options.max_queued_bytes = 64 << 10;
  auto client = std::make_shared<rpc_client>(options);
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  auto before = client->call_async("getConfig", std::string(1000, 'a'));
  EXPECT_THROW(client->call<std::string>("getConfig", std::string(100 << 10, 'x')), queue_full_error);
  EXPECT_EQ(client->call<std::string>("getConfig", std::string(60 << 10, 'b')), std::string(60 << 10, 'b'));
  ASSERT_EQ(before.future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(before.future.get().as<std::string>(), std::string(1000, 'a'));
  EXPECT_TRUE(client->is_connected());
  for (auto& f : peer.frames()) {
    if (f.is_call()) {
      EXPECT_LT(f.body().size(), std::size_t(100) << 10); // the refused call never went out
    }
  }
}

// The byte bound counts what the socket has not taken yet, not the whole
// write under way: once the peer has read most of a large frame, a second
// call that would not fit beside all of it fits beside its unsent rest.
// (The client's send buffer holds at most 4 MiB here, so some of the first
// frame is still unsent when the second call is made.)
TEST(ClientQueue, BytesTheSocketTookNoLongerCountAgainstTheBound) {
  raw_listener listener(1, 64 << 10);
  rpc_client_options options = quick_options();
  options.call_limit = 10000ms;
  options.max_queued_bytes = std::size_t(19) << 19; // 9.5 MiB
  auto client = std::make_shared<rpc_client>(options);
  std::thread accept_side([&] { client->connect("127.0.0.1", listener.port, 3); });
  const int fd = ::accept(listener.fd, nullptr, nullptr);
  accept_side.join();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(client->is_connected());
  const std::string first(std::size_t(9) << 20, 'a');
  auto a = client->call_async("setConfig", first);
  const std::size_t read_first = std::size_t(4) << 20; // of more than 9 MiB
  std::string head(read_first, '\0');
  ASSERT_TRUE(recv_exact(fd, head.data(), head.size()));
  // 9 MiB are still counted without the change: 2 MiB more would not fit.
  const std::string second(std::size_t(2) << 20, 'b');
  std::optional<call_future> b;
  EXPECT_NO_THROW(b = client->call_async("setConfig", second));
  // Both frames arrive whole and in order.
  frame_reader reader(header_rules::server());
  reader.feed(head);
  std::vector<std::size_t> bodies;
  frame_view f;
  while (bodies.size() < (b ? 2u : 1u)) {
    if (reader.next(f) == frame_reader::result::frame) {
      bodies.push_back(f.body.size());
      continue;
    }
    auto [p, room] = reader.prepare();
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 5000), 1);
    const ssize_t n = ::recv(fd, p, room, 0);
    ASSERT_GT(n, 0);
    reader.commit(std::size_t(n));
  }
  EXPECT_GT(bodies.at(0), first.size());
  if (b) {
    EXPECT_GT(bodies.at(1), second.size());
  }
  ::close(fd);
  EXPECT_THROW(a.future.get().as<std::string>(), std::future_error);
}

// The subscription table is bounded by keys and bytes: a key that does not
// fit fails its caller; a repeated key costs nothing; the others are sent.
TEST(ClientQueue, ASubscriptionBeyondTheTableBoundsFailsItsCaller) {
  rpc_server peer;
  peer.set_handler(echo);
  rpc_client_options options = quick_options();
  options.max_subscriptions = 3;
  options.max_subscription_bytes = 30;
  auto client = std::make_shared<rpc_client>(options);
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  client->subscribe("media_event", [](std::string_view) {});
  try {
    client->subscribe(std::string(20, 'k'), [](std::string_view) {}); // 11 + 20 bytes
    ADD_FAILURE() << "subscribed past the byte bound";
  } catch (const queue_full_error& e) {
    EXPECT_STREQ(e.what(), "subscription table full");
  }
  client->subscribe("media_event", [](std::string_view) {}); // ignored, its room given back
  // wait until the I/O thread has seen the repeat, so its room is free again
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        std::size_t subs = 0;
        for (auto& f : peer.frames()) subs += f.is_subscription();
        return subs == 1;
      },
      5s));
  EXPECT_EQ(client->call<bool>("hello"), true); // after the repeat on the I/O thread's queue
  client->subscribe("a", [](std::string_view) {});
  client->subscribe("b", [](std::string_view) {});
  EXPECT_THROW(client->subscribe("c", [](std::string_view) {}), queue_full_error);
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        std::size_t subs = 0;
        for (auto& f : peer.frames()) subs += f.is_subscription();
        return subs == 3;
      },
      5s));
  EXPECT_TRUE(client->is_connected());
}

// A caller that has given up is not sent late.
TEST(ClientQueue, FramesOfCallersThatGaveUpAreNotSent) {
  const auto port = sms_test::free_port();
  auto client = std::make_shared<rpc_client>(quick_options());
  client->set_auto_reconnect(true);
  EXPECT_FALSE(client->connect("127.0.0.1", port, 1));
  EXPECT_THROW(client->call<std::string>("getConfig", std::string("stale")), std::out_of_range);
  rpc_server peer("127.0.0.1", port);
  peer.set_handler(echo);
  ASSERT_TRUE(sms_test::wait_until([&] { return client->is_connected(); }, 5s));
  EXPECT_EQ(client->call<std::string>("getConfig", std::string("fresh")), "fresh");
  for (auto& f : peer.frames())
    if (f.is_call()) {
      EXPECT_EQ(decode_string_args(f.body()).at(0), "fresh");
    }
}

// The pause between the starts of two connection attempts, with the
// client's defaults: a peer that accepts and hangs up at once sees the
// attempts one pause (1000 ms) apart.
TEST(ClientReconnect, AttemptsStartOnePauseApart) {
  raw_listener listener(4);
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  std::vector<clock_type::time_point> accepted;
  std::thread acceptor([&] {
    while (accepted.size() < 3) {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      const int fd = ::accept(listener.fd, nullptr, nullptr);
      if (fd < 0) return;
      accepted.push_back(clock_type::now());
      ::close(fd);
    }
  });
  ::testing::internal::CaptureStdout(); // each lost link prints its error
  client->connect("127.0.0.1", listener.port, 3);
  acceptor.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(accepted.size(), 3u);
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    const double gap = std::chrono::duration<double>(accepted[i] - accepted[i - 1]).count();
    EXPECT_GT(gap, 0.9) << i;
    EXPECT_LT(gap, 1.6) << i;
  }
}

// --- mends of the connection -------------------------------------------------

TEST(ClientReconnect, Ipv6TargetStaysReachableAfterAFailure) {
  std::unique_ptr<rpc_server> peer;
  try {
    peer = std::make_unique<rpc_server>("::1", 0);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  peer->set_handler(echo);
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  ASSERT_TRUE(client->connect("::1", peer->port(), 3));
  ASSERT_TRUE(peer->wait_for_open(1, 5s)); // connect can return before the peer's accept ran
  peer->drop_all();
  ASSERT_TRUE(peer->wait_for_accepted(2, 5s));
  ASSERT_TRUE(sms_test::wait_until([&] { return client->is_connected(); }, 5s));
  EXPECT_TRUE(client->call<bool>("hello"));
}

// The fresh socket of a reconnection cannot be opened (no descriptors
// left): the I/O thread goes on, retries, and the destructor still returns.
TEST(ClientReconnect, FailedSocketOpenIsRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's checks open a pipe of their own and report falsely without descriptors.
  GTEST_SKIP() << "descriptor exhaustion disturbs the sanitizer runtime";
#endif
  rpc_server peer;
  peer.set_handler(echo);
  auto client = std::make_shared<rpc_client>(quick_options());
  client->set_auto_reconnect(true);
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  ASSERT_TRUE(peer.wait_for_open(1, 5s)); // the peer's accept needs a descriptor too
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 0; // no new descriptor at all, also where the drop frees some

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  peer.drop_all();
  ASSERT_TRUE(sms_test::wait_until([&] { return !client->is_connected(); }, 5s));
  ASSERT_TRUE(sms_test::wait_until([&] { return client->status().last_error == "Too many open files"; }, 5s));
  std::this_thread::sleep_for(4 * quick_options().reconnect_pause); // two or more attempts fail to open
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sms_test::wait_until([&] { return client->is_connected(); }, 5s));
  EXPECT_TRUE(client->call<bool>("hello"));
  auto t0 = clock_type::now();
  client.reset();
  EXPECT_LT(seconds_since(t0), 2.0);
}

// A listener whose accept queue is full never answers a SYN: the attempt
// to it hangs until the system gives up, which the destructor must not wait for.
TEST(ClientDestroy, ReturnsPromptlyWhileAnAttemptHangs) {
  raw_listener listener(0);
  sockaddr_in a = listener.addr;
  const auto port = listener.port;
  // fill the accept queue
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  EXPECT_FALSE(client->connect("127.0.0.1", port, 1));
  auto t0 = clock_type::now();
  client.reset();
  EXPECT_LT(seconds_since(t0), 2.0);
  for (int c : fillers) ::close(c);
}

TEST(ClientDestroy, DestroyingAConnectedClientFailsWaitingCalls) {
  rpc_server peer; // never answers
  auto client = std::make_shared<rpc_client>();
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  auto fut = client->call_async("getConfig", std::string("{}"));
  ASSERT_TRUE(peer.wait_for_calls(1, 5s));
  client.reset();
  EXPECT_THROW(fut.future.get().as<std::string>(), std::future_error);
  EXPECT_TRUE(peer.wait_for_open(0, 5s));
}

// The reading passes between the I/O thread, callers and nobody, and whoever
// lets it go must leave it watched. A peer floods published frames with
// blocking writes and answers each call between two of them: a client that
// ever stops reading holds the flood up until the peer's send time-out.
// Calls come and go (some giving up while they read) in the middle third only.
TEST(ClientReading, AFloodIsReadToTheEndWhetherCallersComeAndGoOrNot) {
  constexpr std::size_t messages = 120;
  const std::size_t sizes[] = {100, 70 * 1024, 600 * 1024};
  raw_listener listener(1);
  rpc_client_options o = quick_options();
  o.call_limit = 100ms;
  auto client = std::make_shared<rpc_client>(o);
  std::atomic<std::size_t> delivered{0};
  client->subscribe("media_event", [&](std::string_view p) {
    if (p.size() == sizes[delivered % 3]) ++delivered;
  });
  ASSERT_TRUE(client->connect("127.0.0.1", listener.port, 3));
  const int conn = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  timeval limit{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::mutex send_mutex;
  std::atomic<bool> send_failed{false};
  auto send_whole = [&](const std::string& frame) {
    std::lock_guard<std::mutex> lock(send_mutex);
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(conn, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  };
  std::atomic<std::size_t> answered{0};
  std::thread answering([&] {
    frame_reader reader(header_rules::server());
    frame_view f;
    for (;;) {
      auto [p, room] = reader.prepare();
      const ssize_t n = ::recv(conn, p, room, 0);
      if (n <= 0) return;
      reader.commit(std::size_t(n));
      while (reader.next(f) == frame_reader::result::frame) {
        if (f.header.kind != 0 || f.header.request_id == 0) continue;
        if (!send_whole(encode_frame(0, f.header.request_id, f.header.function_id, pack_response(0, "ok")))) return;
      }
    }
  });
  std::atomic<std::size_t> sent{0};
  std::thread flooding([&] {
    for (std::size_t i = 0; i < messages; ++i) {
      const std::string frame = encode_frame(1, 0, function_id("media_event"),
                                             pack_published(0, "media_event", std::string(sizes[i % 3], 'e')));
      if (!send_whole(frame)) {
        send_failed = true;
        return;
      }
      ++sent;
    }
  });
  std::vector<std::thread> callers;
  std::atomic<std::size_t> answers{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      while (sent < messages / 3 && !send_failed) std::this_thread::sleep_for(1ms);
      for (int i = 0; sent < 2 * messages / 3 && !send_failed; ++i) {
        try {
          if (client->call<std::string>("getConfig", std::string("x")) == "ok") ++answers;
        } catch (const std::out_of_range&) {
          // gave up behind the flood: that is part of the test
        }
        std::this_thread::sleep_for(std::chrono::microseconds(((i + t) % 4) * 500));
      }
    });
  for (auto& c : callers) c.join();
  flooding.join();
  EXPECT_FALSE(send_failed) << "the client stopped reading after " << sent << " of " << messages << " messages";
  EXPECT_TRUE(sms_test::wait_until([&] { return delivered == sent.load(); }, 10s))
      << delivered << " of " << sent << " delivered";
  EXPECT_GT(answers, 0u);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->status().reconnections, 0u);
  client.reset();
  ::shutdown(conn, SHUT_RDWR);
  answering.join();
  ::close(conn);
}

// Callers, reconnections and the destructor together: run under TSan this
// shows that writes started for callers never overlap the socket's replacement.
TEST(ClientStress, CallsDuringRepeatedReconnections) {
  rpc_server peer;
  peer.set_handler(echo);
  auto client = std::make_shared<rpc_client>();
  client->set_auto_reconnect(true);
  client->start_heartbeat(1);
  client->subscribe("media_event", [](std::string_view) {});
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      while (!stop) {
        try {
          if (client->call<std::string>("getConfig", std::to_string(i)) == std::to_string(i)) ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  for (std::size_t round = 2; round <= 4; ++round) {
    ASSERT_TRUE(sms_test::wait_until([&] { return ok > int(round) * 50; }, 10s));
    peer.drop_all();
    ASSERT_TRUE(peer.wait_for_accepted(round, 5s));
  }
  stop = true;
  for (auto& t : callers) t.join();
  client.reset();
}

// A frame being written when the link is closed stays alive until its write
// completes (ASan shows a body released too early).
TEST(ClientStress, CloseWhileALargeWriteIsUnderWay) {
  rpc_server peer;
  auto client = std::make_shared<rpc_client>();
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  const std::string big(8 * 1024 * 1024, 'z');
  for (int i = 0; i < 3; ++i) {
    auto fut = client->call_async("setConfig", big);
    client->close();
    EXPECT_THROW(fut.future.get().as<std::string>(), std::future_error);
    client->connect("127.0.0.1", peer.port(), 3);
  }
}

} // namespace

// A reset that lands while a large write is outstanding and a body is half
// read: what is left of those operations must never run on the next
// connection (no bytes of the old frame written there, none of its bytes
// read into the old position). The client runs in a child process, so the
// peer can freeze it and have the data and the reset arrive together.
TEST(ClientReconnect, OperationsOfTheOldConnectionNeverTouchTheNextOne) {
  raw_listener listener(4, 4096); // a small buffer keeps the client's big write outstanding
  const int lfd = listener.fd;
  const std::uint16_t port = listener.port;

  int go[2]; // the parent says when the link has been reset
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    {
      // The reconnection follows the reset at once: the old operations and
      // the new connection overlap.
      rpc_client_options options;
      options.reconnect_pause = 10ms;
      auto c = std::make_shared<rpc_client>(options);
      c->set_auto_reconnect(true);
      if (c->connect("127.0.0.1", port, 3)) {
        // below the frame limit, and far more than the socket buffers hold
        auto bulk = c->call_async("setConfig", std::string(8 << 20, 'x'));
        pollfd p{go[0], POLLIN, 0};
        ::poll(&p, 1, 20000); // the peer resets the link meanwhile
        auto deadline = clock_type::now() + 15s;
        while (clock_type::now() < deadline) {
          try {
            if (c->call<std::string>("getConfig", std::string("after")) == "ok") {
              status = 0;
              break;
            }
          } catch (const std::exception&) {
          }
        }
      }
    }
    ::_exit(status);
  }

  int c1 = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(c1, 0);
  sockaddr_in child_end{};
  socklen_t child_len = sizeof child_end;
  ::getpeername(c1, reinterpret_cast<sockaddr*>(&child_end), &child_len);
  const std::uint16_t child_port = ntohs(child_end.sin_port);
  char buf[4096];
  ::recv(c1, buf, sizeof buf, 0); // the big frame is flowing
  send_all(c1, encode_frame(frame_header{39, 0, 1000000, 77, 0}, std::string(1000, 'b')));
  // the client has read all of it and now waits in its body
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        auto e = tcp_entry(child_port, port);
        return e && e->receive_queue == 0;
      },
      10s));
  ::kill(child, SIGSTOP);
  send_all(c1, std::string(30000, 'm'));
  linger lg{1, 0};
  ::setsockopt(c1, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c1); // reset
  // the reset has reached the client's socket
  ASSERT_TRUE(sms_test::wait_until(
      [&] {
        auto e = tcp_entry(child_port, port);
        return !e || e->state != tcp_established;
      },
      10s));
  ::kill(child, SIGCONT); // data and reset are seen in one pass
  ASSERT_EQ(::write(go[1], "g", 1), 1);

  // The next connection: every frame must be whole; calls are answered.
  int c2 = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(c2, 0);
  timeval tv{20, 0};
  ::setsockopt(c2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int bad_frames = 0;
  std::uint8_t head[frame_header_size];
  while (recv_exact(c2, reinterpret_cast<char*>(head), sizeof head)) {
    auto h = decode_header(head);
    if (h.magic != frame_magic || h.kind > 1 || h.body_length >= max_body_size) {
      ++bad_frames; // bytes of the old frame
      break;
    }
    std::string body(h.body_length, '\0');
    if (!recv_exact(c2, body.data(), body.size())) break;
    if (h.kind == 0 && h.request_id != 0)
      send_all(c2, encode_frame(0, h.request_id, h.function_id, pack_response(0, "ok")));
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ::close(c2);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(bad_frames, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the client process died";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no answer on the new connection";
}

// --- the link as the host sees it ----------------------------------------------

// A peer that goes away and comes back: one down, one up, however many
// attempts fail in between; the status tells the same.
TEST(ClientLink, LostAndBackIsOneDownAndOneUp) {
  rpc_server peer;
  const auto port = peer.port();
  auto client = std::make_shared<rpc_client>(quick_options());
  link_events events;
  client->set_link_observer(events.observer());
  client->set_auto_reconnect(true);
  const auto created = std::chrono::system_clock::now();
  ASSERT_TRUE(client->connect("127.0.0.1", port, 3));
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(true) == 1; }, 5s));
  link_status s = client->status();
  EXPECT_TRUE(s.up);
  EXPECT_GE(s.since + 1s, created);
  EXPECT_EQ(s.reconnections, 0u);

  peer.stop_listening(true);
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(false) == 1; }, 5s));
  // retries are refused now: they record their error, and say nothing more
  ASSERT_TRUE(sms_test::wait_until([&] { return client->status().last_error == "Connection refused"; }, 5s));
  std::this_thread::sleep_for(10 * quick_options().reconnect_pause);
  s = client->status();
  EXPECT_FALSE(s.up);
  EXPECT_EQ(events.get().size(), 2u);

  peer.start_listening();
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(true) == 2; }, 5s));
  const auto seen = events.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::string()));
  EXPECT_FALSE(seen[1].first);
  EXPECT_FALSE(seen[1].second.empty()) << "the reason of the loss"; // end of file or a reset
  EXPECT_EQ(seen[2], std::make_pair(true, std::string()));
  s = client->status();
  EXPECT_TRUE(s.up);
  EXPECT_EQ(s.reconnections, 1u);
  EXPECT_EQ(s.last_error, "Connection refused"); // kept while up
  client.reset();
  EXPECT_EQ(events.get().size(), 3u); // nothing from the destructor
}

// A first attempt that fails says so once; the repeated attempts that follow
// say nothing; the first link is an up, not a reconnection.
TEST(ClientLink, FailedFirstAttemptsAreOneDown) {
  const auto port = sms_test::free_port();
  auto client = std::make_shared<rpc_client>(quick_options());
  link_events events;
  client->set_link_observer(events.observer());
  client->set_auto_reconnect(true);
  EXPECT_FALSE(client->status().up);
  EXPECT_FALSE(client->connect("127.0.0.1", port, 0));
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(false) == 1; }, 5s));
  std::this_thread::sleep_for(10 * quick_options().reconnect_pause); // several more attempts fail
  EXPECT_EQ(events.get(), (std::vector<std::pair<bool, std::string>>{{false, "Connection refused"}}));
  EXPECT_EQ(client->status().last_error, "Connection refused");

  rpc_server peer("127.0.0.1", port);
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(true) == 1; }, 5s));
  EXPECT_EQ(events.get().size(), 2u);
  EXPECT_EQ(client->status().reconnections, 0u);
  // closing on purpose is a change too
  client->close();
  ASSERT_TRUE(sms_test::wait_until([&] { return events.count(false) == 2; }, 5s));
  EXPECT_EQ(events.get().back(), std::make_pair(false, std::string("closed")));
}

// status() and close() stay bounded while the I/O thread is held up by a
// callback that does not return (here: until the test lets it).
TEST(ClientLink, StatusAndCloseDoNotWaitForABusyIoThread) {
  rpc_server peer;
  auto client = std::make_shared<rpc_client>(quick_options());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  client->subscribe("media_event", [&, released](std::string_view) {
    entered.set_value();
    released.wait_for(10s);
  });
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  ASSERT_TRUE(peer.wait_for_subscribers("media_event", 1, 5s));
  peer.publish("media_event", "hold");
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto t0 = clock_type::now();
  EXPECT_TRUE(client->status().up);
  EXPECT_LT(seconds_since(t0), 0.1);
  t0 = clock_type::now();
  client->close(); // gives up after close_wait
  EXPECT_GE(seconds_since(t0), 0.15);
  EXPECT_LT(seconds_since(t0), 2.0);
  release.set_value();
  EXPECT_TRUE(sms_test::wait_until([&] { return !client->is_connected(); }, 5s)); // the close is done later
}

// The call limit is the options' too.
TEST(ClientLink, CallLimitComesFromTheOptions) {
  rpc_server peer; // never answers
  auto client = std::make_shared<rpc_client>(quick_options());
  ASSERT_TRUE(client->connect("127.0.0.1", peer.port(), 3));
  const auto t0 = clock_type::now();
  try {
    client->call<std::string>("getConfig", std::string("{}"));
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range&) {
    const auto kind = failure_of_current();
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->code, errc::timeout);
  }
  EXPECT_GE(seconds_since(t0), 0.29);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(client->pending_call_count(), 0u);
}
