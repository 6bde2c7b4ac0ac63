// sms-emulator as a real process, reached over loopback with raw frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <utility>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "raw_client.h"
#include "rpc/codec.h"
#include "rpc_server/rpc_server.h"

using namespace std::chrono_literals;
using sms_test::raw_client;

namespace {

// Longest wait for a single frame. session::call applies it afresh to each frame, so events
// arriving before the answer can stretch one call beyond 5 s.
constexpr auto limit = 5000ms;

// Starts the emulator on an ephemeral port and always stops it again.
class emulator_process {
public:
  // Blocks until the child's first output line names its port, so port() is valid once
  // construction succeeds. Port 0 leaves the choice of a free port to the system.
  explicit emulator_process(const std::vector<std::string>& extra) {
    std::vector<std::string> args{SMS_EMULATOR_PATH, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until execv.
    // Building it before the fork leaves the child only dup2, execv and _exit to call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec on both ends leaves the child only its stdout copy after execv. Since the
    // parent closes its write end too, read_line sees end of file when the child exits, for
    // instance with 127 after a failed execv.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO); // dup2 clears close-on-exec on the copy
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) throw std::runtime_error("fork");
    const std::string prefix = "sms-emulator listening on 127.0.0.1:";
    const std::string line = read_line(10s);
    // A timeout or an early exit yields an empty or partial line, which fails here. Otherwise stoi
    // reads what follows the prefix: "...127.0.0.1:40123" gives 40123.
    if (line.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("unexpected first line: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }

  ~emulator_process() {
    // Stopping comes first: while the read end is open, a last write by the exiting child does not
    // fail for want of a reader.
    stop();
    if (out_ >= 0) ::close(out_);
  }

  std::uint16_t port() const { return port_; }

  // SIGTERM, then SIGKILL if it has not exited within 5 s; returns the wait status.
  int stop() {
    // A test may stop the emulator itself; the destructor's second call then just gets the stored
    // status. This also keeps kill from receiving -1, which would signal every process the user
    // may signal.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The child has been reaped and the system may reuse its pid, so it must not be signalled
    // again.
    pid_ = -1;
    return status_;
  }

private:
  std::string read_line(std::chrono::milliseconds within) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + within;
    char ch = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(out_, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::uint16_t port_ = 0;
};

struct rpc_answer {
  std::int32_t code = 0;
  std::string text;
  std::string data; // compact "data" of a successful answer
};

// A raw-frame session: calls in order, published payloads collected on the way.
class session {
public:
  explicit session(std::uint16_t port) : client_(port) {}

  void subscribe(const std::string& key) {
    // No answer is awaited. On failure ASSERT_TRUE leaves only this function, so the calling test
    // runs on.
    auto body = sms_rpc::pack_subscription(key, "");
    ASSERT_TRUE(client_.send(sms_rpc::encode_frame(1, 0, sms_rpc::function_id(key), body.view())));
  }

  rpc_answer call(const std::string& method, const std::string& data_json) {
    // One number serves as the frame's request id and the envelope's seq, so the answer is matched
    // at both layers.
    const std::uint64_t id = ++last_id_;
    const std::string request = R"({"data":)" + data_json + R"(,"msg_id":401,"seq":)" + std::to_string(id) + "}";
    auto body = sms_rpc::pack_args(request);
    if (!client_.send(sms_rpc::encode_frame(0, id, sms_rpc::function_id(method), body.view())))
      throw std::runtime_error("send failed");
    for (;;) {
      auto f = client_.read_frame(limit);
      if (!f) throw std::runtime_error("no answer to " + method);
      // Appended before decoding, so it covers events as well as answers. Frames read through
      // client() bypass it.
      wire_ += f->body;
      if (f->header.kind == 1) {
        // Only events that precede the answer are collected; later ones stay unread until the next
        // call. Checking take_events() right after a call therefore relies on the emulator
        // publishing before it answers.
        events_.emplace_back(sms_rpc::decode_published(f->body).payload);
        continue;
      }
      if (f->header.request_id != id) throw std::runtime_error("answer for another call");
      auto h = sms_rpc::unpack_body(f->body);
      rpc_answer a;
      a.code = sms_rpc::read_int32(*sms_rpc::array_element(h.get(), 0));
      a.text = std::string(sms_rpc::read_string(*sms_rpc::array_element(h.get(), 1)));
      // Code 0 means only that the RPC worked: the service may still refuse with "code":-1 inside
      // data. With any other code the text is a plain message, not JSON, and data stays empty.
      if (a.code == 0) {
        Poco::JSON::Parser p;
        auto env = p.parse(a.text).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(env->getValue<std::uint64_t>("seq"), id);
        std::ostringstream out;
        // Parsed objects keep their members sorted by name, so expected strings list them
        // alphabetically, whatever order was sent.
        env->getObject("data")->stringify(out, 0, -1);
        a.data = out.str();
      }
      return a;
    }
  }

  std::vector<std::string> take_events() { return std::exchange(events_, {}); }
  const std::string& wire() const { return wire_; }
  raw_client& client() { return client_; }

private:
  raw_client client_;
  std::uint64_t last_id_ = 0;
  std::vector<std::string> events_;
  std::string wire_; // every body received, to look for what must never appear
};

const char* device = R"({"uac_ip":"10.0.0.2","uac_port":5060,"uac_code":"34020000001320000001",
  "channel_id":"34020000001310000001","uac_rtp_src_port":30100,"uas_ip":"10.0.0.1","uas_port":5060,
  "uas_code":"34020000002000000001","uas_pwd":"s3cret-pw","regist_expires":3600,"unique_id":"cam-7",
  "app":"rtp","stream":"cam7"})";

TEST(SmsEmulator, GbDeviceLifecycleWithEvents) {
  emulator_process emu({"--preload", "live/demo"});
  session s(emu.port());
  s.subscribe("media_event");

  auto hello = sms_rpc::pack_args();
  // hello answers with a bare bool instead of an envelope, so it cannot go through call(). Id 100
  // stays clear of the ids call() counts up from 1.
  ASSERT_TRUE(s.client().send(sms_rpc::encode_frame(0, 100, sms_rpc::function_id("hello"), hello.view())));
  auto hf = s.client().read_frame(limit);
  ASSERT_TRUE(hf);
  EXPECT_EQ(hf->header.request_id, 100u);
  EXPECT_EQ(hf->body, sms_rpc::pack_response_bool(0, true));

  auto created = s.call("createGBDevice", device);
  ASSERT_EQ(created.code, 0) << created.text;
  EXPECT_NE(created.data.find(R"("code":0)"), std::string::npos) << created.data;
  EXPECT_EQ(s.take_events(),
            (std::vector<std::string>{R"({"event":"device_created","app":"rtp","stream":"cam7","unique_id":"cam-7"})",
                                      R"({"event":"stream_online","app":"rtp","stream":"cam7"})"}));
  EXPECT_EQ(s.call("isOnline", R"({"app":"rtp","stream":"cam7"})").data, R"({"code":0,"msg":"success","online":true})");

  auto dup = s.call("createGBDevice", device);
  EXPECT_EQ(dup.code, 0);
  EXPECT_EQ(dup.data, R"({"code":-1,"msg":"device already exists: cam-7"})");
  EXPECT_TRUE(s.take_events().empty());

  auto destroyed = s.call("destroyGBDevice", R"({"unique_id":"cam-7"})");
  EXPECT_EQ(destroyed.data, R"({"code":0,"msg":"success","unique_id":"cam-7"})");
  EXPECT_EQ(s.take_events().size(), 2u);
  EXPECT_EQ(s.call("isOnline", R"({"app":"rtp","stream":"cam7"})").data,
            R"({"code":0,"msg":"success","online":false})");
  // The preloaded stream was there all along.
  EXPECT_EQ(s.call("isOnline", R"({"app":"live","stream":"demo"})").data,
            R"({"code":0,"msg":"success","online":true})");

  auto missing = s.call("createGBDevice", R"({"uac_ip":"10.0.0.2"})");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.text, "missing member: uac_port");

  EXPECT_EQ(s.wire().find("s3cret-pw"), std::string::npos);

  const int status = emu.stop();
  // The emulator has to handle SIGTERM and exit with 0; death by a signal, including the SIGKILL
  // fallback in stop(), fails WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(SmsEmulator, FailureModes) {
  {
    emulator_process emu({"--fail", "error"});
    session s(emu.port());
    auto a = s.call("isOnline", R"({"app":"live","stream":"demo"})");
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.text, "injected failure");
  }
  {
    emulator_process emu({"--fail", "drop"});
    raw_client c(emu.port());
    auto body = sms_rpc::pack_args();
    ASSERT_TRUE(c.send(sms_rpc::encode_frame(0, 1, sms_rpc::function_id("hello"), body.view())));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Nothing comes back; a short look suffices since the answer would be immediate.
    emulator_process emu({"--fail", "no-answer"});
    raw_client c(emu.port());
    auto body = sms_rpc::pack_args();
    ASSERT_TRUE(c.send(sms_rpc::encode_frame(0, 1, sms_rpc::function_id("hello"), body.view())));
    EXPECT_FALSE(c.read_frame(300ms));
  }
  {
    emulator_process emu({"--delay-ms", "200"});
    session s(emu.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.call("getConfig", R"({"key":"max_streams"})").data,
              R"({"code":0,"key":"max_streams","msg":"success","value":64})");
    // The bound sits below the 200 ms delay to leave some timing tolerance. The session is built
    // before the clock starts, so only the call is measured.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
}

} // namespace
