// Throughput, latency, CPU and memory of one shared rpc_client against a
// peer in its own process, beside a plain blocking ping-pong baseline (one
// connection per thread) with the same frames and payloads.
//
//   rpc_bench PEER_BINARY [seconds_per_run] [million_calls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"

using clock_type = std::chrono::steady_clock;

namespace {

struct peer_process {
  pid_t pid = -1;
  unsigned short port = 0;

  explicit peer_process(const std::string& binary) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      ::close(out[0]);
      execl(binary.c_str(), binary.c_str(), "0", "2", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("peer did not start: " + line);
    port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
  }
  ~peer_process() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct result {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_call = 0;
};

result summarise(std::vector<std::vector<double>>& per_thread, double seconds, double cpu) {
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  result r;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.calls_per_s = double(all.size()) / seconds;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.cpu_us_per_call = cpu * 1e6 / double(all.size());
  return r;
}

// Blocking ping-pong client: write one call frame, read its answer, repeat.
class pingpong {
public:
  explicit pingpong(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~pingpong() { ::close(fd_); }

  void call(const std::string& payload) {
    auto body = sms_rpc::pack_args(payload);
    sms_rpc::frame_header h;
    h.body_length = static_cast<std::uint32_t>(body.size);
    h.request_id = ++id_;
    h.function_id = sms_rpc::function_id("echo");
    std::uint8_t head[sms_rpc::frame_header_size];
    sms_rpc::encode_header(h, head);
    iovec iov[2] = {{head, sizeof head}, {body.data.get(), body.size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (sendmsg(fd_, &msg, 0) != ssize_t(sizeof head + body.size)) throw std::runtime_error("send");
    read_exact(head, sizeof head);
    auto in = sms_rpc::decode_header(head);
    buf_.resize(in.body_length);
    read_exact(buf_.data(), buf_.size());
  }

private:
  void read_exact(void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
      ssize_t r = ::read(fd_, c, n);
      if (r <= 0) throw std::runtime_error("read");
      c += r;
      n -= std::size_t(r);
    }
  }
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::vector<char> buf_;
};

template <class Fn> result run_threads(int threads, double seconds, Fn&& make_caller) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> pool;
  std::atomic<int> ready{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto call = make_caller();
      lat[t].reserve(1 << 20);
      ready++;
      while (!go) std::this_thread::yield();
      while (!stop) {
        auto t0 = clock_type::now();
        call();
        lat[t].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  double cpu0 = cpu_seconds();
  auto t0 = clock_type::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  return summarise(lat, elapsed, cpu_seconds() - cpu0);
}

std::string json_payload(std::size_t size) {
  std::string s = R"({"data":{"app":"live","stream":"camera-01","filler":")";
  const std::string tail = R"("},"msg_id":401,"seq":1})";
  while (s.size() + tail.size() < size) s += 'x';
  return s + tail;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PEER_BINARY [seconds_per_run] [calls_for_memory]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  const long memory_calls = argc > 3 ? std::stol(argv[3]) : 1000000;
  peer_process peer(argv[1]);

  auto client = std::make_shared<sms_rpc::rpc_client>();
  client->set_auto_reconnect(true);
  if (!client->connect("127.0.0.1", peer.port, 3)) {
    std::fprintf(stderr, "cannot connect to the peer\n");
    return 1;
  }

  std::printf("%-6s %3s | %12s %9s %9s %9s | %12s %9s %9s | %8s %8s\n", "bytes", "T", "ours call/s", "p50 us",
              "p99 us", "cpu us", "base call/s", "p50 us", "p99 us", "x calls", "x p50");
  for (std::size_t size : {std::size_t(100), std::size_t(4096)}) {
    const std::string payload = json_payload(size);
    for (int threads : {1, 4, 16, 64}) {
      result ours = run_threads(threads, seconds, [&] {
        return [&] {
          if (client->call<std::string>("echo", payload).size() != payload.size()) std::abort();
        };
      });
      result base = run_threads(threads, seconds, [&] {
        auto conn = std::make_shared<pingpong>(peer.port);
        return [conn, &payload] { conn->call(payload); };
      });
      std::printf("%-6zu %3d | %12.0f %9.1f %9.1f %9.1f | %12.0f %9.1f %9.1f | %8.2f %8.2f\n", payload.size(),
                  threads, ours.calls_per_s, ours.p50_us, ours.p99_us, ours.cpu_us_per_call, base.calls_per_s,
                  base.p50_us, base.p99_us, ours.calls_per_s / base.calls_per_s, ours.p50_us / base.p50_us);
      std::fflush(stdout);
    }
  }

  // Resident memory across a long run of calls on the same client.
  const std::string payload = json_payload(100);
  for (int i = 0; i < 10000; ++i) client->call<std::string>("echo", payload); // warm up
  const long before = rss_kib();
  const int threads = 16;
  std::atomic<long> left{memory_calls};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (left.fetch_sub(1) > 0) client->call<std::string>("echo", payload);
    });
  for (auto& th : pool) th.join();
  const long after = rss_kib();
  std::printf("resident memory: %ld KiB before, %ld KiB after %ld calls (%+.1f%%)\n", before, after, memory_calls,
              100.0 * double(after - before) / double(before));
  return 0;
}
