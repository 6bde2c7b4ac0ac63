// The RPC link benchmark: calls per second and latency of one shared
// rpc_client against a peer in its own process, beside two baselines on the
// same peer, frames and payloads:
//  - own connection: every thread has a blocking connection of its own and
//    does write, read, write, read (the limit of the machine and the peer);
//  - today's design: the client design before this transport (today_client.h).
// Each configuration runs `reps` times, interleaved with the others, and the
// table shows the median and the range. Allocations are counted by wrapping
// malloc; context switches and CPU come from getrusage.
//
//   rpc_bench PEER_BINARY [--seconds S] [--reps N] [--peer-cpus LIST] [--client-cpus LIST]
//             [--peer-threads N] [--memory-calls N] [--peer-port PORT]
//             [--sizes 100,4096] [--threads 1,4,16,64] [--designs 0,1,2]   (narrower runs, for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_reader.h"
#include "rpc/rpc_client.h"
#include "today_client.h"

// --- counting allocator ---------------------------------------------------
// Every malloc of the process is counted: on benchmark threads in their own
// counter, on any other thread (the clients' I/O threads) in a shared one.
// glibc's own entry points under the wrappers (reserved names, on purpose).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);
// NOLINTEND(bugprone-reserved-identifier)

namespace {
thread_local bool bench_thread = false;
thread_local std::uint64_t bench_thread_allocs = 0;
std::atomic<std::uint64_t> other_allocs{0};

inline void count_alloc() {
  if (bench_thread)
    ++bench_thread_allocs;
  else
    other_allocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(std::size_t n) {
  count_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  count_alloc();
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  count_alloc();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t a, std::size_t n) {
  count_alloc();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  count_alloc();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  count_alloc();
  *out = __libc_memalign(a, n);
  return *out ? 0 : ENOMEM;
}
}

namespace {

using clock_type = std::chrono::steady_clock;

// --- processes and cores -----------------------------------------------------

cpu_set_t parse_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(pos, end - pos);
    const auto dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pos = end + 1;
  }
  return set;
}

struct peer_process {
  pid_t pid = -1;
  std::uint16_t port = 0;

  peer_process(const std::string& binary, int threads, const std::string& cpus) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM); // the peer never outlives the benchmark
      if (!cpus.empty()) {
        const cpu_set_t set = parse_cpus(cpus);
        sched_setaffinity(0, sizeof set, &set);
      }
      dup2(out[1], 1);
      ::close(out[0]);
      const std::string t = std::to_string(threads);
      execl(binary.c_str(), binary.c_str(), "0", t.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("peer did not start: " + line);
    port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~peer_process() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// --- the three clients ---------------------------------------------------------

// A blocking connection of one thread: one gather write per call, then reads
// until the answer is whole.
class own_connection {
public:
  explicit own_connection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~own_connection() { ::close(fd_); }
  own_connection(const own_connection&) = delete;
  own_connection& operator=(const own_connection&) = delete;

  std::size_t call(const std::string& payload) {
    body_.clear();
    sms_rpc::vector_sink sink{&body_};
    sms_rpc::pack_args_to(sink, payload);
    sms_rpc::frame_header h;
    h.body_length = static_cast<std::uint32_t>(body_.size());
    h.request_id = ++id_;
    h.function_id = fid_;
    std::uint8_t head[sms_rpc::frame_header_size];
    sms_rpc::encode_header(h, head);
    iovec iov[2] = {{head, sizeof head}, {body_.data(), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (sendmsg(fd_, &msg, MSG_NOSIGNAL) != ssize_t(sizeof head + body_.size())) throw std::runtime_error("send");
    sms_rpc::frame_view f;
    while (reader_.next(f) != sms_rpc::frame_reader::result::frame) {
      auto [p, room] = reader_.prepare();
      const ssize_t n = ::recv(fd_, p, room, 0);
      if (n <= 0) throw std::runtime_error("read");
      reader_.commit(static_cast<std::size_t>(n));
    }
    return f.body.size();
  }

private:
  int fd_ = -1;
  std::uint64_t id_ = 0;
  const std::uint32_t fid_ = sms_rpc::function_id("echo");
  std::vector<char> body_;
  sms_rpc::frame_reader reader_;
};

enum class design { own, today, ours };
const char* const design_names[] = {"own connection", "today's design", "rpc_client"};

// --- one run -------------------------------------------------------------------

struct run_result {
  double calls_per_s = 0;
  double p50_us = 0;
  double caller_allocs = 0; // per call
  double other_allocs = 0;  // per call
  double switches = 0;      // context switches per call
  double cpu_us = 0;        // client CPU per call
};

struct usage {
  double cpu;
  long switches;
  static usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

// Each thread gets a caller from make_caller (set up before the clock starts)
// and calls it until the time is up.
run_result run_threads(int threads, double seconds, const std::function<std::function<void()>()>& make_caller) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<std::uint64_t> caller_allocs{0};
  std::vector<std::vector<float>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      bench_thread = true;
      auto call = make_caller();
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(std::size_t(4) << 20);
      ++ready;
      while (!go) std::this_thread::yield();
      const std::uint64_t allocs0 = bench_thread_allocs;
      while (!stop) {
        const auto t0 = clock_type::now();
        call();
        mine.push_back(std::chrono::duration<float, std::micro>(clock_type::now() - t0).count());
      }
      caller_allocs += bench_thread_allocs - allocs0;
    });
  }
  while (ready < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const usage u0 = usage::now();
  const std::uint64_t other0 = other_allocs.load();
  const auto t0 = clock_type::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  const usage u1 = usage::now();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  run_result r;
  if (all.empty()) return r;
  const double n = double(all.size());
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  r.calls_per_s = n / elapsed;
  r.p50_us = all[all.size() / 2];
  r.caller_allocs = double(caller_allocs.load()) / n;
  r.other_allocs = double(other_allocs.load() - other0) / n;
  r.switches = double(u1.switches - u0.switches) / n;
  r.cpu_us = (u1.cpu - u0.cpu) * 1e6 / n;
  return r;
}

std::string json_payload(std::size_t size) {
  std::string s = R"({"data":{"app":"live","stream":"camera-01","filler":")";
  const std::string tail = R"("},"msg_id":401,"seq":1})";
  while (s.size() + tail.size() < size) s += 'x';
  return s + tail;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string rate(double v) {
  char buf[32];
  if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  return buf;
}

struct series {
  std::vector<run_result> runs;
  std::vector<double> pick(double run_result::*field) const {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return v;
  }
  double med(double run_result::*field) const { return median(pick(field)); }
  std::string cell() const {
    auto v = pick(&run_result::calls_per_s);
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return rate(median(v)) + " [" + rate(*lo) + "-" + rate(*hi) + "]";
  }
};

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s PEER_BINARY [--seconds S] [--reps N] [--peer-cpus LIST] [--client-cpus LIST] "
                 "[--peer-threads N] [--memory-calls N]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  double seconds = 1.5;
  int reps = 3;
  int peer_threads = 5;
  long memory_calls = 1000000;
  sms_rpc::rpc_client_options options;
  std::uint16_t external_peer = 0;
  std::string peer_cpus, client_cpus;
  std::vector<std::size_t> sizes{100, 4096};
  std::vector<int> thread_counts{1, 4, 16, 64};
  std::vector<design> designs{design::own, design::today, design::ours};
  auto numbers = [](const std::string& list) {
    std::vector<long> out;
    std::size_t pos = 0;
    while (pos < list.size()) {
      std::size_t end = list.find(',', pos);
      if (end == std::string::npos) end = list.size();
      out.push_back(std::stol(list.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  };
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds")
      seconds = std::stod(value);
    else if (flag == "--reps")
      reps = std::max(1, std::stoi(value));
    else if (flag == "--peer-cpus")
      peer_cpus = value;
    else if (flag == "--client-cpus")
      client_cpus = value;
    else if (flag == "--peer-threads")
      peer_threads = std::max(1, std::stoi(value));
    else if (flag == "--memory-calls")
      memory_calls = std::stol(value);
    else if (flag == "--peer-port")
      external_peer = static_cast<std::uint16_t>(std::stoi(value));
    // narrower runs, for profiling one case
    else if (flag == "--sizes") {
      sizes.clear();
      for (long v : numbers(value)) sizes.push_back(static_cast<std::size_t>(v));
    } else if (flag == "--threads") {
      thread_counts.clear();
      for (long v : numbers(value)) thread_counts.push_back(static_cast<int>(v));
    } else if (flag == "--designs") {
      designs.clear();
      for (long v : numbers(value)) designs.push_back(static_cast<design>(v));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (!client_cpus.empty()) {
    const cpu_set_t set = parse_cpus(client_cpus);
    sched_setaffinity(0, sizeof set, &set);
  }
  // With --peer-port the peer is one already running (for tracing the client alone).
  std::unique_ptr<peer_process> spawned;
  std::uint16_t peer_port = external_peer;
  if (!peer_port) {
    spawned = std::make_unique<peer_process>(argv[1], peer_threads, peer_cpus);
    peer_port = spawned->port;
  }

  auto ours = std::make_shared<sms_rpc::rpc_client>(options);
  if (!ours->connect("127.0.0.1", peer_port, 3)) {
    std::fprintf(stderr, "cannot connect to the peer\n");
    return 1;
  }
  auto today = std::make_unique<bench::today_client>(peer_port);

  // results[size][threads][design]
  std::map<std::size_t, std::map<int, std::map<design, series>>> results;
  std::map<std::size_t, std::string> payloads;
  for (auto size : sizes) payloads[size] = json_payload(size);

  std::printf("RPC link: %d interleaved runs of %.1f s per cell; peer: %d threads%s%s; clients%s%s\n", reps, seconds,
              peer_threads, peer_cpus.empty() ? "" : " on cpus ", peer_cpus.c_str(),
              client_cpus.empty() ? "" : " on cpus ", client_cpus.c_str());
  std::fflush(stdout);
  for (int rep = 0; rep < reps; ++rep) {
    for (auto size : sizes) {
      const std::string& payload = payloads[size];
      for (int threads : thread_counts) {
        for (design d : designs) {
          std::function<std::function<void()>()> make;
          switch (d) {
          case design::own:
            make = [&] {
              auto c = std::make_shared<own_connection>(peer_port);
              // the answer's body is the request's with [0, ...] in place of [...]
              const std::size_t want = sms_rpc::pack_args(payload).size + 1;
              return std::function<void()>([c, &payload, want] {
                if (c->call(payload) != want) std::abort();
              });
            };
            break;
          case design::today:
            make = [&] {
              return std::function<void()>([&] {
                if (today->call("echo", payload).size() != payload.size()) std::abort();
              });
            };
            break;
          case design::ours:
            make = [&] {
              return std::function<void()>([&] {
                if (ours->call<std::string>("echo", payload).size() != payload.size()) std::abort();
              });
            };
            break;
          }
          results[size][threads][d].runs.push_back(run_threads(threads, seconds, make));
        }
      }
    }
    std::fprintf(stderr, "  repetition %d of %d done\n", rep + 1, reps);
  }

  std::printf("\ncalls/s: median [min-max]\n");
  std::printf("%-7s %3s | %-26s | %-26s | %-26s | %8s %9s\n", "payload", "T", design_names[0], design_names[1],
              design_names[2], "ours/own", "ours/today");
  for (auto size : sizes)
    for (int threads : thread_counts) {
      auto& row = results[size][threads];
      const double own = row[design::own].med(&run_result::calls_per_s);
      const double old = row[design::today].med(&run_result::calls_per_s);
      const double mine = row[design::ours].med(&run_result::calls_per_s);
      std::printf("%5zu B %3d | %-26s | %-26s | %-26s | %8.2f %9.2f\n", size, threads, row[design::own].cell().c_str(),
                  row[design::today].cell().c_str(), row[design::ours].cell().c_str(), mine / own, mine / old);
    }

  std::printf("\nper call (medians): p50 latency, allocations (on the caller's thread + on other threads), "
              "context switches, client CPU\n");
  std::printf("%-7s %-15s | %-34s | %-34s\n", "", "", "T=1", "T=16");
  std::printf("%-7s %-15s | %8s %6s %6s %5s %6s | %8s %6s %6s %5s %6s\n", "payload", "design", "p50 us", "alloc",
              "+other", "cs", "cpu us", "p50 us", "alloc", "+other", "cs", "cpu us");
  for (auto size : sizes)
    for (design d : designs) {
      std::printf("%5zu B %-15s", size, design_names[int(d)]);
      for (int threads : {1, 16}) {
        const series& s = results[size][threads][d];
        std::printf(" | %8.1f %6.2f %6.2f %5.2f %6.1f", s.med(&run_result::p50_us), s.med(&run_result::caller_allocs),
                    s.med(&run_result::other_allocs), s.med(&run_result::switches), s.med(&run_result::cpu_us));
      }
      std::printf("\n");
    }

  std::printf("\ntargets (ratios of medians in this run):\n");
  for (auto size : sizes) {
    auto& r = results[size];
    const double p50 = r[1][design::ours].med(&run_result::p50_us) / r[1][design::own].med(&run_result::p50_us);
    std::printf("  %4zu B  T=1 p50 ours/own %.2f (target <= 1.5)", size, p50);
    for (int threads : {16, 64}) {
      const double x = r[threads][design::ours].med(&run_result::calls_per_s) /
                       r[threads][design::own].med(&run_result::calls_per_s);
      std::printf("; T=%d calls/s ours/own %.2f (target >= 0.4)", threads, x);
    }
    std::printf("\n");
  }
  std::printf("  There is no gRPC on this machine: only the ratios to the two baselines above are measured here.\n");
  std::fflush(stdout);

  if (memory_calls > 0) {
    // Resident memory across a long run of calls on the same client.
    const std::string& payload = payloads[100];
    auto rss_kib = [] {
      std::ifstream statm("/proc/self/statm");
      long size = 0, resident = 0;
      statm >> size >> resident;
      return resident * (sysconf(_SC_PAGESIZE) / 1024);
    };
    for (int i = 0; i < 10000; ++i) ours->call<std::string>("echo", payload);
    const long before = rss_kib();
    std::atomic<long> left{memory_calls};
    std::vector<std::thread> pool;
    pool.reserve(16);
    for (int t = 0; t < 16; ++t)
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) ours->call<std::string>("echo", payload);
      });
    for (auto& th : pool) th.join();
    const long after = rss_kib();
    std::printf(
        "\nresident memory of rpc_client's process: %ld KiB before, %ld KiB after %ld calls at T=16 (%+.1f%%)\n",
        before, after, memory_calls, 100.0 * double(after - before) / double(before));
  }
  return 0;
}
