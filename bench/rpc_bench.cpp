// The RPC link benchmark: calls per second and latency of one shared
// rpc_client against a peer in its own process, beside baselines on the
// same peer, frames and payloads:
//  - own connection: every thread has a blocking connection of its own and
//    does write, read, write, read (the limit of the machine and the peer);
//  - queue-writer client: a plain shared-connection design (queue_writer_client.h);
//  - one-connection ceiling: a single thread keeping 16 calls in flight on
//    one connection, with no hand-offs at all (what one connection and the
//    peer's one thread for it can do), for the small and the large payloads.
// Each configuration runs `reps` times, interleaved with the others, and the
// table shows the median and the range. Allocations are counted by wrapping
// malloc, system calls by wrapping libc's entry points for sockets, polling,
// eventfd reads and writes and syscall() (the client's futex calls); futex
// calls made inside libc itself (a contended std::mutex, a condition
// variable, a future) are not seen. Context switches and CPU come from getrusage.
//
//   rpc_bench PEER_BINARY [--seconds S] [--reps N] [--peer-cpus LIST] [--client-cpus LIST]
//             [--peer-threads N] [--memory-calls N] [--peer-port PORT]
//             [--sizes 100,4096] [--threads 1,4,16,64] [--designs 0,1,2] [--ceiling 16]
//             [--large-sizes 65536,1048576] [--large-threads 1,16]   (narrower runs, for profiling; 0 drops a part)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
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

#include "queue_writer_client.h"
#include "rpc/frame_reader.h"
#include "rpc/rpc_client.h"

// --- counting allocator ---------------------------------------------------
// Every malloc of the process is counted: on benchmark threads in their own
// counter, on any other thread (the clients' I/O threads) in a shared one.
// glibc's own entry points under the wrappers (reserved names, on purpose).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" void* __libc_malloc(std::size_t);
// The wrappers below call these names directly. Looking the real functions up with dlsym instead
// could recurse, since dlsym may itself allocate and land back in the wrapper.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);
// NOLINTEND(bugprone-reserved-identifier)

namespace {
// Set by run_threads at the start of each of its threads; a thread that leaves it false counts
// into other_allocs.
thread_local bool bench_thread = false;
// Per thread, so counting costs a caller no shared cache line. run_threads reads it before and
// after the timed loop and adds the difference to a total.
thread_local std::uint64_t bench_thread_allocs = 0;
// Constant initialization matters here: malloc runs during program start-up, before dynamic
// initializers, and the counter has to be usable by then.
std::atomic<std::uint64_t> other_allocs{0};

// Runs inside malloc, so it must never allocate, directly or through something it calls, or the
// wrapper would recurse without end. Relaxed order is enough because the counter is only a number
// and publishes no other data.
inline void count_alloc() {
  if (bench_thread)
    ++bench_thread_allocs;
  else
    other_allocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// --- counting system calls ----------------------------------------------------
namespace {
// One total for the whole process, callers and I/O threads together. The runs take the difference
// between two readings, so it is never reset.
std::atomic<std::uint64_t> syscalls{0};
// RTLD_NEXT searches the objects loaded after this one and so finds libc's definition. A plain use
// of the name inside a wrapper would find the wrapper itself.
template <class F> F next_symbol(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
inline void count_syscall() { syscalls.fetch_add(1, std::memory_order_relaxed); }
} // namespace

// params and args are passed with their parentheses, so params completes both the function's
// signature and the pointer type ret(*) params. The local static is looked up once, at the first
// call, and its initialization is thread-safe. Counting comes before the real call, so calls that
// fail or return EAGAIN are counted too, and the count cannot disturb the errno the caller reads.
#define SMS_BENCH_WRAP(ret, name, params, args)                                                                        \
  extern "C" ret name params {                                                                                         \
    static const auto real = next_symbol<ret(*) params>(#name);                                                        \
    count_syscall();                                                                                                   \
    return real args;                                                                                                  \
  }
// Each wrapper must repeat libc's exact signature, because the linker binds all uses of the name
// in the program to it. The benchmark's own calls, such as poll in run_ceiling, are counted in the
// same way as a client's.
SMS_BENCH_WRAP(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
SMS_BENCH_WRAP(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
SMS_BENCH_WRAP(ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
SMS_BENCH_WRAP(ssize_t, recvmsg, (int fd, struct msghdr* m, int f), (fd, m, f))
SMS_BENCH_WRAP(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
SMS_BENCH_WRAP(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
SMS_BENCH_WRAP(ssize_t, writev, (int fd, const struct iovec* v, int n), (fd, v, n))
SMS_BENCH_WRAP(ssize_t, readv, (int fd, const struct iovec* v, int n), (fd, v, n))
SMS_BENCH_WRAP(int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))
SMS_BENCH_WRAP(int, epoll_wait, (int e, struct epoll_event* ev, int n, int t), (e, ev, n, t))
SMS_BENCH_WRAP(int, epoll_ctl, (int e, int op, int fd, struct epoll_event* ev), (e, op, fd, ev))
SMS_BENCH_WRAP(int, timerfd_settime, (int fd, int f, const struct itimerspec* n, struct itimerspec* o), (fd, f, n, o))
#undef SMS_BENCH_WRAP
extern "C" long syscall(long number, ...) {
  // The pointer type stays variadic like the function it stands for, so that the arguments are
  // passed under the same calling convention.
  static const auto real = next_symbol<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  // Linux system calls take at most six arguments, and the count cannot be told from the number
  // alone, so six are forwarded each time and the kernel ignores those a call does not use.
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  count_syscall();
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" {
// Defining the name in the executable replaces glibc's malloc for the whole process, including
// operator new and the libraries. The other allocation functions are replaced with it so that no
// route to the heap goes uncounted by accident.
void* malloc(std::size_t n) {
  count_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  count_alloc();
  return __libc_calloc(n, m);
}
// Counts as one allocation whether the block grows in place or moves.
void* realloc(void* p, std::size_t n) {
  count_alloc();
  return __libc_realloc(p, n);
}
// Not counted: the tables report allocations, not releases. It hands the block to the same glibc
// heap that the wrappers above took it from.
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t a, std::size_t n) {
  count_alloc();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  count_alloc();
  return __libc_memalign(a, n);
}
// Reports failure through its return value, as POSIX asks, and not through errno; callers test for
// 0.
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
  // Accepts single cores and ranges, separated by commas: "0-3,8" gives the parts "0-3" and "8"
  // and sets cores 0, 1, 2, 3 and 8. An empty string gives an empty set, so callers check for that
  // before applying the result.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(pos, end - pos);
    const auto dash = part.find('-');
    // Without a dash, substr(0, npos) is the whole part, so "8" parses as lo = 8 and the next line
    // makes hi equal to it.
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    // Steps over the comma. For the last part end is list.size(), so pos goes past the size and
    // the loop ends.
    pos = end + 1;
  }
  return set;
}

// Owns the peer as a child process: the constructor returns only once the peer has announced its
// port, and the destructor stops it and collects its exit status.
struct peer_process {
  pid_t pid = -1;
  std::uint16_t port = 0;

  // The child sends its standard output into a pipe, and the parent reads the first line from it
  // to learn the port. That line doubles as the sign that the peer is ready, so no sleep or retry
  // is needed here.
  peer_process(const std::string& binary, int threads, const std::string& cpus) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM); // the peer never outlives the benchmark
      if (!cpus.empty()) {
        // Done between fork and exec: the mask survives the exec and is inherited by the threads
        // the peer starts later, while the benchmark's own mask stays as it was.
        const cpu_set_t set = parse_cpus(cpus);
        sched_setaffinity(0, sizeof set, &set);
      }
      // The peer's standard output becomes the pipe, so what it prints first is what the parent
      // reads below.
      dup2(out[1], 1);
      ::close(out[0]);
      const std::string t = std::to_string(threads);
      execl(binary.c_str(), binary.c_str(), "0", t.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit leaves without running the parent's exit handlers or
      // flushing stdio buffers copied by fork, which would print them twice.
      _exit(127);
    }
    ::close(out[1]);
    // Read byte by byte so as to stop exactly at the newline. If the child ends without printing
    // one, read returns 0 and the loop ends as well; this works because the parent has just closed
    // its own copy of the write end.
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
      // SIGTERM asks the peer to end, and waitpid then blocks until it has, so no zombie is left
      // behind.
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
    // Without this, Nagle's algorithm could hold back a small segment while earlier data is
    // unacknowledged, and the latency would measure that wait and not the round trip.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~own_connection() { ::close(fd_); }
  // The object owns fd_ and closes it in its destructor, so a copy would close the same descriptor
  // twice.
  own_connection(const own_connection&) = delete;
  own_connection& operator=(const own_connection&) = delete;

  // Returns the size of the answer's packed body, which the caller compares with the expected
  // size. With one call in flight at a time, the next whole frame on the connection has to be the
  // answer, so the request id is not compared.
  std::size_t call(const std::string& payload) {
    // clear keeps the capacity, so after the first call the same payload is packed into the same
    // buffer without a new allocation.
    body_.clear();
    sms_rpc::vector_sink sink{&body_};
    sms_rpc::pack_args_to(sink, payload);
    sms_rpc::frame_header h;
    h.body_length = static_cast<std::uint32_t>(body_.size());
    h.request_id = ++id_;
    h.function_id = fid_;
    std::uint8_t head[sms_rpc::frame_header_size];
    sms_rpc::encode_header(h, head);
    // Header and body go out in one system call without first being copied together.
    iovec iov[2] = {{head, sizeof head}, {body_.data(), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // The socket is blocking, so sendmsg normally returns only when all bytes are taken. A short
    // count is treated as an error, since the rest of the frame would be lost and the stream out
    // of step.
    if (sendmsg(fd_, &msg, MSG_NOSIGNAL) != ssize_t(sizeof head + body_.size())) throw std::runtime_error("send");
    sms_rpc::frame_view f;
    // next is tried before any recv, so bytes already buffered are used first. An answer that
    // arrives in pieces takes several rounds: prepare gives room, recv fills part of it, and
    // commit tells the reader how much is new.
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
  // Worked out once per connection, so the hash of the name is not part of the cost of a call.
  const std::uint32_t fid_ = sms_rpc::function_id("echo");
  std::vector<char> body_;
  sms_rpc::frame_reader reader_;
};

// The numeric values matter: --designs gives them as 0, 1 and 2, and design_names is indexed by
// them, so the order here and there must stay the same.
enum class design { own, queue_writer, ours };
const char* const design_names[] = {"own connection", "queue-writer client", "rpc_client"};

// --- one run -------------------------------------------------------------------

struct run_result {
  // The fields start at zero and keep it where a run does not measure them; run_ceiling, for one,
  // leaves latency and allocations alone.
  double calls_per_s = 0;
  double p50_us = 0;
  double caller_allocs = 0; // per call
  double other_allocs = 0;  // per call
  double switches = 0;      // context switches per call
  double syscalls = 0;      // system calls per call (see the opening comment)
  double cpu_us = 0;        // client CPU per call
  // run_ceiling fills this in itself, while main sets it after run_threads, which sees only
  // callables and not the payload.
  double payload = 0;       // bytes each way per call, for MB/s
  double mb_per_s() const { return calls_per_s * payload / 1e6; }
};

// A snapshot of totals since the process started, so a run takes one before and one after and uses
// the difference. RUSAGE_SELF covers all threads of this process, finished ones included, but not
// the peer, which is a process of its own.
struct usage {
  double cpu;
  long switches;
  static usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Adds user and system time: 1 s + 300000 us of one and 2 s + 400000 us of the other give 3.7.
    // The switches are the voluntary ones, where a thread blocked, plus the involuntary ones,
    // where it was preempted.
    return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

// Each thread gets a caller from make_caller (set up before the clock starts)
// and calls it until the time is up.
run_result run_threads(int threads, double seconds, const std::function<std::function<void()>()>& make_caller) {
  // go opens the gate for all threads together, and stop is looked at only between calls, so a
  // call that has begun is always finished and counted.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<std::uint64_t> caller_allocs{0};
  // One vector per thread, all created before the threads start. Each thread appends only to its
  // own, and the main thread reads them after the joins, so no lock is needed.
  std::vector<std::vector<float>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Must come before make_caller, so that what the thread allocates counts as the caller's
      // from the start.
      bench_thread = true;
      auto call = make_caller();
      auto& mine = lat[static_cast<std::size_t>(t)];
      // Room for 4,194,304 samples (16 MiB of floats), so that push_back does not reallocate
      // inside the timed loop and add to the allocations and latencies being measured.
      mine.reserve(std::size_t(4) << 20);
      ++ready;
      while (!go) std::this_thread::yield();
      // Taken after the gate opens, which keeps make_caller and the reserve above out of the
      // figure per call.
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
  // All threads are ready and only wait for go by now, so connecting and reserving fall before
  // these readings.
  const usage u0 = usage::now();
  const std::uint64_t other0 = other_allocs.load();
  const std::uint64_t sys0 = syscalls.load();
  const auto t0 = clock_type::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  // Measured after the joins, so it includes the calls that were still running at stop. Those
  // calls are in the samples too, and the rate stays consistent.
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  const usage u1 = usage::now();
  const std::uint64_t sys1 = syscalls.load();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  run_result r;
  // With no samples the divisions by n below would have no meaning, so the zeroed result is
  // returned.
  if (all.empty()) return r;
  const double n = double(all.size());
  // Only the middle element has to be in its sorted place, which is cheaper than sorting millions
  // of samples. For an even count it is the upper of the two middle ones: index 2 of 4.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  r.calls_per_s = n / elapsed;
  r.p50_us = all[all.size() / 2];
  r.caller_allocs = double(caller_allocs.load()) / n;
  r.other_allocs = double(other_allocs.load() - other0) / n;
  r.switches = double(u1.switches - u0.switches) / n;
  r.syscalls = double(sys1 - sys0) / n;
  r.cpu_us = (u1.cpu - u0.cpu) * 1e6 / n;
  return r;
}

// The one-connection ceiling: one thread keeps `in_flight` calls outstanding
// on one connection; every read's answers are replaced by as many new calls
// in one write. No locks, no hand-offs.
run_result run_ceiling(std::uint16_t port, const std::string& payload, double seconds, int in_flight) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A template of one request: room for the header first, then the packed body appended after it.
  // Only the header is rewritten for each call, so the payload is packed once per run.
  std::vector<char> frame(sms_rpc::frame_header_size);
  {
    sms_rpc::vector_sink sink{&frame};
    sms_rpc::pack_args_to(sink, payload);
  }
  sms_rpc::frame_header h;
  h.body_length = static_cast<std::uint32_t>(frame.size() - sms_rpc::frame_header_size);
  h.function_id = sms_rpc::function_id("echo");
  std::uint64_t next_id = 0;
  // Holds whole frames in the order of their ids; the bytes before sent have already gone to the
  // socket. New frames are appended behind an unsent rest, so a frame cut by a partial send
  // continues where it stopped.
  std::vector<char> out;
  std::size_t sent = 0;
  // Sends what the socket takes now; the rest goes while answers are read,
  // so large payloads flow both ways at once.
  auto flush = [&] {
    while (sent < out.size()) {
      // MSG_DONTWAIT makes just this send non-blocking; recv on the same socket still blocks. A
      // blocking send of large requests could wait on a peer that is itself waiting for its
      // answers to be read.
      const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The socket's buffer is full. This is no error: the rest stays in out, and the main loop
      // polls for room.
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(w);
    }
    // The buffer is reset only when everything has gone, which avoids moving the unsent bytes
    // forward after each partial send.
    if (sent == out.size()) {
      out.clear();
      sent = 0;
    }
  };
  // Gathers n requests before the one flush, so the answers of a single read cost about one send
  // however many there were.
  auto send_calls = [&](long n) {
    for (long i = 0; i < n; ++i) {
      h.request_id = ++next_id;
      sms_rpc::encode_header(h, reinterpret_cast<std::uint8_t*>(frame.data()));
      out.insert(out.end(), frame.begin(), frame.end());
    }
    flush();
  };
  sms_rpc::frame_reader reader;
  const usage u0 = usage::now();
  const std::uint64_t sys0 = syscalls.load();
  const auto t0 = clock_type::now();
  const auto end = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  // Fills the window once. After this, as many calls are sent as answers arrive, so the number
  // outstanding stays at in_flight: with 16, a read that brings 5 answers leaves 11, and 5 new
  // calls make it 16 again.
  send_calls(in_flight);
  long answered = 0;
  while (clock_type::now() < end) {
    // Polling is needed only while requests are unsent, when either direction may move first. With
    // out empty the thread goes straight to the blocking recv and saves a system call.
    if (!out.empty()) {
      pollfd pf{fd, POLLIN | POLLOUT, 0};
      if (::poll(&pf, 1, 1000) < 0) throw std::runtime_error("poll");
      if (pf.revents & POLLOUT) flush();
      // Nothing to read yet, so recv would block and hold up the unsent bytes. Going back to the
      // top also checks the time again, which happens at least once a second thanks to the poll
      // timeout.
      if (!(pf.revents & POLLIN)) continue;
    }
    auto [p, room] = reader.prepare();
    const ssize_t n = ::recv(fd, p, room, 0);
    if (n <= 0) throw std::runtime_error("read");
    reader.commit(static_cast<std::size_t>(n));
    long got = 0;
    sms_rpc::frame_view f;
    while (reader.next(f) == sms_rpc::frame_reader::result::frame) ++got;
    answered += got;
    // got is 0 when the read brought only part of an answer, as is usual with large payloads;
    // there is nothing to replace then.
    if (got) send_calls(got);
  }
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
  const usage u1 = usage::now();
  const std::uint64_t sys1 = syscalls.load();
  ::close(fd);
  run_result r;
  // Only answered calls count; those still in flight at the end are dropped with the connection.
  const double calls = double(answered);
  r.calls_per_s = calls / elapsed;
  r.switches = double(u1.switches - u0.switches) / calls;
  r.syscalls = double(sys1 - sys0) / calls;
  r.cpu_us = (u1.cpu - u0.cpu) * 1e6 / calls;
  r.payload = double(payload.size());
  return r;
}

// Pads the filler field until the text has the wanted length. The fixed parts take 53 + 24 = 77
// bytes, so size 100 gets 23 x's, and a size below 77 gives the 77 bytes unpadded.
std::string json_payload(std::size_t size) {
  std::string s = R"({"data":{"app":"live","stream":"camera-01","filler":")";
  const std::string tail = R"("},"msg_id":401,"seq":1})";
  while (s.size() + tail.size() < size) s += 'x';
  return s + tail;
}

// Takes its argument by value because it sorts it. An even count gives the upper middle value and
// not an average: {1, 2, 3, 4} gives 3. Empty input gives 0, which is how a cell without runs
// shows up in the tables.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Two decimals in millions or one in thousands: 1234567 becomes "1.23M" and 45200 becomes "45.2k".
std::string rate(double v) {
  char buf[32];
  if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  return buf;
}

// The repetitions of one table cell. Each figure is reduced on its own, so the median latency and
// the median rate of a cell may come from different runs.
struct series {
  std::vector<run_result> runs;
  // The field is chosen by a pointer to member, so one function serves all columns, as in
  // med(&run_result::p50_us).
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

// Reads the options, starts or finds the peer, connects the shared clients, runs all
// configurations reps times and then prints the tables from the collected series. Returns 2 for
// wrong usage and 1 when the peer cannot be reached.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s PEER_BINARY [--seconds S] [--reps N] [--peer-cpus LIST] [--client-cpus LIST] "
                 "[--peer-threads N] [--memory-calls N]\n",
                 argv[0]);
    return 2;
  }
  // A write to a connection the peer has closed then fails with EPIPE instead of ending the
  // process. An ignored signal stays ignored across exec, so a spawned peer starts with the same
  // setting.
  signal(SIGPIPE, SIG_IGN);
  double seconds = 1.5;
  int reps = 3;
  int peer_threads = 5;
  long memory_calls = 1000000;
  sms_rpc::rpc_client_options options;
  // Zero means that no port was given and the peer is to be started here.
  std::uint16_t external_peer = 0;
  std::string peer_cpus, client_cpus;
  std::vector<std::size_t> sizes{100, 4096};
  std::vector<int> thread_counts{1, 4, 16, 64};
  std::vector<design> designs{design::own, design::queue_writer, design::ours};
  std::vector<std::size_t> large_sizes{64 * 1024, 1024 * 1024};
  std::vector<int> large_threads{1, 16};
  int ceiling_in_flight = 16;
  // Turns "100,4096" into {100, 4096}. stol throws on a part that is not a number.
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
  // Flags and values come in pairs after argv[1], which is the peer's path even when --peer-port
  // makes it unused.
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
    } else if (flag == "--large-sizes") {
      // The zero filter further down lets "--large-sizes 0" leave the list empty, which drops the
      // runs and the table for large payloads.
      large_sizes.clear();
      for (long v : numbers(value))
        if (v > 0) large_sizes.push_back(static_cast<std::size_t>(v));
    } else if (flag == "--large-threads") {
      large_threads.clear();
      for (long v : numbers(value)) large_threads.push_back(static_cast<int>(v));
    } else if (flag == "--ceiling") {
      ceiling_in_flight = std::stoi(value);
    } else if (flag == "--designs") {
      designs.clear();
      for (long v : numbers(value)) designs.push_back(static_cast<design>(v));
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // Has to happen before any client is made, because new threads inherit the mask of the thread
  // that creates them. A spawned peer inherits it too, unless --peer-cpus gives it a mask of its
  // own.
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

  // Both shared clients are declared after spawned and so are destroyed before it, which closes
  // their connections while the peer still runs.
  auto ours = std::make_shared<sms_rpc::rpc_client>(options);
  if (!ours->connect("127.0.0.1", peer_port, 3)) {
    std::fprintf(stderr, "cannot connect to the peer\n");
    return 1;
  }
  auto queue_writer = std::make_unique<bench::queue_writer_client>(peer_port);

  // results[size][threads][design]; the large payloads in large[size][threads][design]
  std::map<std::size_t, std::map<int, std::map<design, series>>> results, large;
  std::map<std::size_t, series> ceiling, large_ceiling;
  // The callers hold references to these strings during a run. References to std::map elements
  // stay valid when others are inserted, so looking up another size does not disturb them.
  std::map<std::size_t, std::string> payloads;
  for (auto size : sizes) payloads[size] = json_payload(size);
  for (auto size : large_sizes) payloads[size] = json_payload(size);

  std::printf("RPC link: %d interleaved runs of %.1f s per cell; peer: %d threads%s%s; clients%s%s\n", reps, seconds,
              peer_threads, peer_cpus.empty() ? "" : " on cpus ", peer_cpus.c_str(),
              client_cpus.empty() ? "" : " on cpus ", client_cpus.c_str());
  std::fflush(stdout);
  // Builds the factory that run_threads calls once on each thread. The captures are references, so
  // payload and the clients must outlive the run. A wrong answer size aborts the whole benchmark,
  // as figures from failed calls would mean nothing.
  auto caller_of = [&](design d, const std::string& payload) {
    std::function<std::function<void()>()> make;
    switch (d) {
    case design::own:
      make = [&] {
        // Made on the calling thread before the clock starts, so connecting is not timed. The
        // shared pointer is needed because std::function requires a copyable target and
        // own_connection cannot be copied.
        auto c = std::make_shared<own_connection>(peer_port);
        // the answer's body is the request's with [0, ...] in place of [...]
        const std::size_t want = sms_rpc::pack_args(payload).size + 1;
        return std::function<void()>([c, &payload, want] {
          if (c->call(payload) != want) std::abort();
        });
      };
      break;
    case design::queue_writer:
      make = [&] {
        return std::function<void()>([&] {
          if (queue_writer->call("echo", payload).size() != payload.size()) std::abort();
        });
      };
      break;
    case design::ours:
      make = [&] {
        return std::function<void()>([&] {
          // The retries happen inside one timed call, so the wait for room in the queue is part of
          // that call's latency and the call is counted once.
          for (;;) {
            try {
              if (ours->call<std::string>("echo", payload).size() != payload.size()) std::abort();
              return;
            } catch (const sms_rpc::queue_full_error&) {
              // 16 calls of 1 MiB may still find the write queue's byte
              // bound reached by the unsent bytes of the others.
              std::this_thread::yield();
            }
          }
        });
      };
      break;
    }
    return make;
  };
  // Repetitions are the outer loop, so a slow spell of the machine touches one run of several
  // cells and not all runs of one cell, and the median can leave it out.
  for (int rep = 0; rep < reps; ++rep) {
    for (auto size : sizes) {
      const std::string& payload = payloads[size];
      for (int threads : thread_counts)
        for (design d : designs) {
          run_result r = run_threads(threads, seconds, caller_of(d, payload));
          r.payload = double(size);
          results[size][threads][d].runs.push_back(r);
        }
      if (ceiling_in_flight > 0)
        ceiling[size].runs.push_back(run_ceiling(peer_port, payload, seconds, ceiling_in_flight));
    }
    for (auto size : large_sizes) {
      const std::string& payload = payloads[size];
      for (int threads : large_threads)
        for (design d : {design::own, design::ours}) {
          run_result r = run_threads(threads, seconds, caller_of(d, payload));
          r.payload = double(size);
          large[size][threads][d].runs.push_back(r);
        }
      // What one connection carries at all with these payloads.
      if (ceiling_in_flight > 0)
        large_ceiling[size].runs.push_back(run_ceiling(peer_port, payload, seconds, ceiling_in_flight));
    }
    std::fprintf(stderr, "  repetition %d of %d done\n", rep + 1, reps);
  }
  auto has = [&](design d) { return std::find(designs.begin(), designs.end(), d) != designs.end(); };
  // A zero divisor stands for a cell without runs, and 0.00 is printed instead of infinity or NaN.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  std::printf("\ncalls/s: median [min-max]\n");
  std::printf("%-7s %3s | %-26s | %-26s | %-26s | %8s %8s\n", "payload", "T", design_names[0], design_names[1],
              design_names[2], "ours/own", "ours/qw");
  for (auto size : sizes)
    for (int threads : thread_counts) {
      // operator[] makes an empty series for a design that was not run, so its cell prints "-" and
      // its ratios 0.00 without a special case.
      auto& row = results[size][threads];
      const double own = row[design::own].med(&run_result::calls_per_s);
      const double qw = row[design::queue_writer].med(&run_result::calls_per_s);
      const double mine = row[design::ours].med(&run_result::calls_per_s);
      std::printf("%5zu B %3d | %-26s | %-26s | %-26s | %8.2f %8.2f\n", size, threads, row[design::own].cell().c_str(),
                  row[design::queue_writer].cell().c_str(), row[design::ours].cell().c_str(), ratio(mine, own),
                  ratio(mine, qw));
    }
  if (!ceiling.empty()) {
    std::printf("\none-connection ceiling (one thread, %d calls in flight on one connection), calls/s:\n",
                ceiling_in_flight);
    for (auto& [size, s] : ceiling) std::printf("%5zu B     | %-26s\n", size, s.cell().c_str());
  }
  if (!large.empty()) {
    std::printf("\nlarge payloads, MB/s each way: median [min-max]; the one-connection ceiling keeps %d calls in "
                "flight on one connection from one thread\n",
                ceiling_in_flight);
    std::printf("%-9s %3s | %-26s | %-26s | %-26s | %8s %8s\n", "payload", "T", design_names[0], design_names[2],
                "one-connection ceiling", "ours/own", "ours/ceil");
    // All runs of a series have the same payload, so the first one's serves for the conversion.
    // Megabytes are decimal: 1000 calls/s of 65536 bytes are 65.5 MB/s, printed as 66.
    auto mb = [](const series& x) {
      auto v = x.pick(&run_result::calls_per_s);
      if (v.empty()) return std::string("-");
      for (auto& c : v) c *= x.runs.front().payload / 1e6;
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f [%.0f-%.0f]", median(v), *lo, *hi);
      return std::string(buf);
    };
    for (auto& [size, by_threads] : large)
      for (auto& [threads, row] : by_threads) {
        const series& ceil = large_ceiling[size];
        // The ratios are taken from calls/s. Both sides of a row carry the same payload, so the
        // ratio in MB/s is the same.
        std::printf(
            "%5zu KiB %3d | %-26s | %-26s | %-26s | %8.2f %8.2f\n", size / 1024, threads, mb(row[design::own]).c_str(),
            mb(row[design::ours]).c_str(), mb(ceil).c_str(),
            ratio(row[design::ours].med(&run_result::calls_per_s), row[design::own].med(&run_result::calls_per_s)),
            ratio(row[design::ours].med(&run_result::calls_per_s), ceil.med(&run_result::calls_per_s)));
      }
  }

  std::printf("\nper call (medians): p50 latency, allocations (on the caller's thread + on other threads), "
              "context switches, system calls, client CPU\n");
  std::printf("%-7s %-20s | %-41s | %-41s\n", "", "", "T=1", "T=16");
  std::printf("%-7s %-20s | %8s %6s %6s %5s %5s %6s | %8s %6s %6s %5s %5s %6s\n", "payload", "design", "p50 us",
              "alloc", "+other", "cs", "sys", "cpu us", "p50 us", "alloc", "+other", "cs", "sys", "cpu us");
  for (auto size : sizes) {
    for (design d : designs) {
      std::printf("%5zu B %-20s", size, design_names[int(d)]);
      for (int threads : {1, 16}) {
        // The two halves of this table are fixed to 1 and 16 threads, whatever --threads says; a
        // combination without runs prints zeros.
        const series& x = results[size][threads][d];
        std::printf(" | %8.1f %6.2f %6.2f %5.2f %5.2f %6.1f", x.med(&run_result::p50_us),
                    x.med(&run_result::caller_allocs), x.med(&run_result::other_allocs), x.med(&run_result::switches),
                    x.med(&run_result::syscalls), x.med(&run_result::cpu_us));
      }
      std::printf("\n");
    }
    if (ceiling.count(size)) {
      const series& x = ceiling[size];
      // The ceiling fills only the T=16 half, and shows "-" for latency and allocations, which
      // run_ceiling does not measure.
      std::printf("%5zu B %-20s | %41s | %8s %6s %6s %5.2f %5.2f %6.1f\n", size, "one-connection ceil.", "", "-", "-",
                  "-", x.med(&run_result::switches), x.med(&run_result::syscalls), x.med(&run_result::cpu_us));
    }
  }

  std::printf("\ntargets (ratios of medians in this run):\n");
  for (auto size : sizes) {
    auto& r = results[size];
    // The choice of designs is the same for all sizes, so the loop ends here instead of moving on
    // to the next size.
    if (!has(design::own) || !has(design::ours)) break;
    auto calls = [&](int t, design d) { return r[t][d].med(&run_result::calls_per_s); };
    if (r.count(1))
      std::printf("  %5zu B  T=1 p50 ours/own %.2f (target <= 1.2)\n", size,
                  ratio(r[1][design::ours].med(&run_result::p50_us), r[1][design::own].med(&run_result::p50_us)));
    if (r.count(16) && ceiling.count(size))
      std::printf("  %5zu B  T=16 calls/s ours/ceiling %.2f (target >= 0.7)\n", size,
                  ratio(calls(16, design::ours), ceiling[size].med(&run_result::calls_per_s)));
    if (r.count(64))
      std::printf("  %5zu B  T=64 calls/s ours/own %.2f (target >= 0.6)\n", size,
                  ratio(calls(64, design::ours), calls(64, design::own)));
    for (int t : {1, 16})
      if (r.count(t))
        std::printf("  %5zu B  T=%d per call: context switches ours %.2f, own %.2f; system calls ours %.2f, own %.2f\n",
                    size, t, r[t][design::ours].med(&run_result::switches),
                    r[t][design::own].med(&run_result::switches), r[t][design::ours].med(&run_result::syscalls),
                    r[t][design::own].med(&run_result::syscalls));
  }
  for (auto& [size, by_threads] : large)
    for (auto& [threads, row] : by_threads)
      std::printf(
          "  %5zu KiB T=%d MB/s ours/own %.2f (target >= 0.5), ours/one-connection ceiling %.2f\n", size / 1024,
          threads,
          ratio(row[design::ours].med(&run_result::calls_per_s), row[design::own].med(&run_result::calls_per_s)),
          ratio(row[design::ours].med(&run_result::calls_per_s), large_ceiling[size].med(&run_result::calls_per_s)));
  std::fflush(stdout);

  if (memory_calls > 0) {
    // Resident memory across a long run of calls on the same client.
    const std::string& payload = payloads[100];
    // The second field of statm is the resident size in pages. With pages of 4096 bytes it is
    // multiplied by 4, so 25600 pages are 102400 KiB.
    auto rss_kib = [] {
      std::ifstream statm("/proc/self/statm");
      long size = 0, resident = 0;
      statm >> size >> resident;
      return resident * (sysconf(_SC_PAGESIZE) / 1024);
    };
    // Lets buffers that grow on first use reach their size before the first reading, so the
    // comparison shows growth over the long run and not the warm-up.
    for (int i = 0; i < 10000; ++i) ours->call<std::string>("echo", payload);
    const long before = rss_kib();
    // fetch_sub returns the value from before the subtraction, so exactly memory_calls calls are
    // made however the threads share them. Each thread stops at its first value of 0 or less,
    // which leaves the counter at -16.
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
