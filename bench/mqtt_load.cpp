// mqtt_load: an MQTT 5 request/reply load client. It keeps K requests in
// flight per node on "<prefix>/kxsms/<op>", each with a Response Topic of its
// own connection and Correlation Data naming its slot, measures every round
// trip and prints one line of key=value results.
//
// paho's C library runs one send thread and one receive thread for all the
// clients of a process, so more connections in one process add no CPU: the
// load is split over --procs forked processes (each with --connections
// clients) and the parent merges their histograms. The parent also samples
// the CPU and resident memory of the processes named by --watch.
//
// Threads of a load process: paho's receive thread runs onMessage, which
// records the reply and publishes the slot's next request; the main thread
// sweeps timed-out requests and keeps the schedule the parent sent.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "bench_args.h"
#include "mqtt_bench.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

const char* const usageText =
    "usage: mqtt_load [options]\n"
    "  --uri URI            broker (tcp://127.0.0.1:1883)\n"
    "  --nodes LIST         comma-separated topic prefixes, one per node (default: one node, no prefix)\n"
    "  --op NAME            operation topic (isOnline)\n"
    "  --payload JSON       request payload ({\"app\":\"live\",\"stream\":\"demo\"})\n"
    "  --qos 0|1|2          request QoS and reply subscription QoS (1)\n"
    "  --inflight K         requests in flight per node (1)\n"
    "  --procs P            load processes (1)\n"
    "  --connections C      MQTT connections per process (1)\n"
    "  --warmup S           seconds before the measured window (1)\n"
    "  --duration S         measured seconds (5)\n"
    "  --requests N         instead of a duration: N requests in total, all measured\n"
    "  --timeout-ms T       a reply later than T counts as lost (5000)\n"
    "  --ready-ms T         wait at most T for every node to answer a probe (20000)\n"
    "  --watch NAME=PID[,PID...]  report CPU seconds and resident memory of these processes\n"
    "  --label TEXT         copied into the result line\n";

// One --watch option. sample() adds up the usage of its pids, and the name becomes part of the
// result keys, such as cpu_host_s for a watch named host.
struct Watch {
  std::string name;
  std::vector<pid_t> pids;
};

// Filled once by the parent before it forks, so the load processes inherit a copy. LoadProcess and
// Connection keep references to it, so it has to outlive them.
struct Options {
  std::string uri = "tcp://127.0.0.1:1883";
  std::vector<std::string> nodes{""};
  std::string op = "isOnline";
  std::string payload = R"({"app":"live","stream":"demo"})";
  int qos = 1;
  int inflight = 1;
  int procs = 1;
  int connections = 1;
  double warmup = 1.0;
  double duration = 5.0;
  // 0 selects duration mode, and a value above 0 selects count mode, where warmup and duration
  // have no effect.
  std::uint64_t requests = 0;
  int timeoutMs = 5000;
  int readyMs = 20000;
  std::vector<Watch> watches;
  std::string label;
};

// Keeps empty items: "a,,b" gives three entries, and an empty text gives one empty entry.
// Histogram::parse depends on this being harmless, because its text ends with a comma.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

const bench_args::Flags flags("mqtt_load", usageText);

Options parseOptions(int argc, char** argv) {
  Options o;
  flags.parse(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--uri")
      o.uri = value;
    else if (flag == "--nodes")
      o.nodes = splitList(value);
    else if (flag == "--op")
      o.op = value;
    else if (flag == "--payload")
      o.payload = value;
    else if (flag == "--qos")
      o.qos = static_cast<int>(flags.integer(value, flag, 0, 2));
    else if (flag == "--inflight")
      o.inflight = static_cast<int>(flags.integer(value, flag, 1, 100000));
    else if (flag == "--procs")
      o.procs = static_cast<int>(flags.integer(value, flag, 1, 64));
    else if (flag == "--connections")
      o.connections = static_cast<int>(flags.integer(value, flag, 1, 256));
    else if (flag == "--warmup")
      o.warmup = flags.seconds(value, flag);
    else if (flag == "--duration")
      o.duration = flags.seconds(value, flag);
    else if (flag == "--requests")
      o.requests = static_cast<std::uint64_t>(flags.integer(value, flag, 1, 1LL << 40));
    else if (flag == "--timeout-ms")
      o.timeoutMs = static_cast<int>(flags.integer(value, flag, 1, 600000));
    else if (flag == "--ready-ms")
      o.readyMs = static_cast<int>(flags.integer(value, flag, 1, 600000));
    else if (flag == "--label")
      o.label = value;
    else if (flag == "--watch") {
      // Splits at the first '=': "host=12,13" gives the name "host" and the pids 12 and 13. An
      // empty name is refused because it would leave a hole in the result keys.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) flags.fail("--watch wants NAME=PID[,PID...]");
      Watch w{value.substr(0, eq), {}};
      for (const auto& pid : splitList(value.substr(eq + 1))) {
        w.pids.push_back(static_cast<pid_t>(flags.integer(pid, flag, 1, 1 << 30)));
      }
      o.watches.push_back(std::move(w));
    } else
      flags.fail("unknown option " + flag);
  });
  if (o.nodes.empty()) flags.fail("--nodes is empty");
  return o;
}

// Log-linear histogram of microseconds: exact below 128 µs, then 64 steps
// per power of two (within 1.6%).
class Histogram {
public:
  // 2 to the 7th, which is why bucketOf and valueOf count powers of two from 7. Changing it means
  // changing that 7 as well.
  static constexpr std::size_t linear = 128;
  static constexpr std::size_t steps = 64;
  // 128 + 64 * 40 = 2688 buckets, covering values below 2^47 µs. The parent and its load processes
  // exchange bucket indices, so both sides must use the same layout.
  static constexpr std::size_t size = linear + steps * 40;

  // The bits below the leading one choose the step. For 1000 µs top is 9, step is (1000 >> 3) & 63
  // = 61, and the index is 128 + 2 * 64 + 61 = 317.
  static std::size_t bucketOf(std::uint64_t us) {
    if (us < linear) return static_cast<std::size_t>(us);
    // __builtin_clzll is undefined for 0, but the linear branch above has already taken that
    // value.
    const int top = 63 - __builtin_clzll(us); // >= 7
    const std::uint64_t step = (us >> (top - 6)) & (steps - 1);
    const std::size_t index = linear + static_cast<std::size_t>(top - 7) * steps + static_cast<std::size_t>(step);
    // Values beyond the last power of two all land in the final bucket instead of running past the
    // array.
    return std::min(index, size - 1);
  }
  // Returns the lower edge of a bucket, so reported values round down. Bucket 317 gives 512 + (61
  // << 3) = 1000, which stands for 1000 to 1007 µs.
  static std::uint64_t valueOf(std::size_t bucket) {
    if (bucket < linear) return bucket;
    const std::size_t top = (bucket - linear) / steps + 7;
    const std::uint64_t step = (bucket - linear) % steps;
    return (std::uint64_t{1} << top) + (step << (top - 6));
  }

  void record(std::uint64_t us) {
    ++counts_[bucketOf(us)];
    ++total_;
  }
  // Takes indices that parse() read from text, so one outside the array is dropped, and its count
  // is left out of total_ too.
  void add(std::size_t bucket, std::uint64_t count) {
    if (bucket >= size) return;
    counts_[bucket] += count;
    total_ += count;
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < size; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  std::uint64_t total() const { return total_; }
  // The smallest value with at least q of the samples at or below it.
  std::uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    // With 10 samples q = 0.5 gives rank 5, and the walk stops at the bucket where the running
    // count reaches it. q = 1.0 gives the bucket of the largest sample.
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < size; ++i) {
      seen += counts_[i];
      // A rank of 0 would match the very first bucket even when it is empty, hence the minimum of
      // 1.
      if (seen >= std::max<std::uint64_t>(rank, 1)) return valueOf(i);
    }
    return valueOf(size - 1);
  }
  // Writes the non-empty buckets as index:count pairs without blanks: three samples at 5 µs and
  // one at 1000 µs give "5:3,317:1,". The "-" for an empty histogram keeps a token in the result
  // line, which the parent reads with >>.
  std::string serialize() const {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      if (counts_[i] == 0) continue;
      out += std::to_string(i) + ':' + std::to_string(counts_[i]) + ',';
    }
    return out.empty() ? "-" : out;
  }
  // Adds to what the histogram already holds. The item after the trailing comma is empty, has no
  // colon and is skipped.
  void parse(const std::string& text) {
    if (text == "-") return;
    for (const auto& item : splitList(text)) {
      const std::size_t colon = item.find(':');
      if (colon == std::string::npos) continue;
      add(std::stoull(item.substr(0, colon)), std::stoull(item.substr(colon + 1)));
    }
  }

private:
  std::array<std::uint64_t, size> counts_{};
  // Kept equal to the sum of counts_ by record, add and merge. quantile computes its rank from it.
  std::uint64_t total_ = 0;
};

// Correlation Data: the slot's index across all processes and the slot's
// request number, both 32-bit little endian. A probe carries probeSlot and
// the node's index.
constexpr std::uint32_t probeSlot = 0xffffffffu;

// Built with shifts, so the bytes don't depend on the machine's byte order. Slot 1 with request
// 258 gives 01 00 00 00 02 01 00 00.
std::string correlation(std::uint32_t slot, std::uint32_t seq) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>((slot >> (8 * i)) & 0xff);
    out[static_cast<std::size_t>(4 + i)] = static_cast<char>((seq >> (8 * i)) & 0xff);
  }
  return out;
}

// Data of another length is refused and leaves slot and seq untouched.
bool parseCorrelation(const std::string& data, std::uint32_t& slot, std::uint32_t& seq) {
  if (data.size() != 8) return false;
  slot = seq = 0;
  for (int i = 0; i < 4; ++i) {
    // Without the cast to unsigned char a byte of 0x80 or more could be sign-extended and
    // overwrite the higher bytes.
    slot |= std::uint32_t{static_cast<unsigned char>(data[static_cast<std::size_t>(i)])} << (8 * i);
    seq |= std::uint32_t{static_cast<unsigned char>(data[static_cast<std::size_t>(4 + i)])} << (8 * i);
  }
  return true;
}

// Success replies of the host and the echo start their compact JSON with it.
bool successReply(const std::string& payload) {
  // A plain text search, not a JSON parse: it needs the form without a blank after the colon and
  // looks at the first match alone.
  const std::size_t at = payload.find("\"code\":0");
  if (at == std::string::npos) return false;
  const std::size_t next = at + 8;
  // The character after the 0 must end the value, so "code":0, passes while "code":05 or
  // "code":0.5 does not.
  return next < payload.size() && (payload[next] == ',' || payload[next] == '}');
}

// The parent's timetable, as steady_clock nanoseconds (CLOCK_MONOTONIC is
// the same in every process).
struct Schedule {
  Clock::time_point start;
  Clock::time_point windowStart; // replies from here on are measured
  Clock::time_point windowEnd;   // no request is issued from here on (duration mode)
};

// Kept per connection, summed by LoadProcess::run and again by the parent. The fields overlap and
// cover different spans: sent includes the warmup, a failed publish is in both sent and errors,
// and an unsuccessful reply inside the window is in both completed and errors.
struct Counters {
  std::uint64_t sent = 0;
  std::uint64_t completed = 0; // replies inside the window
  std::uint64_t errors = 0;    // replies inside the window that are no success, failed publishes
  std::uint64_t lost = 0;      // requests without a reply within the time limit
  std::uint64_t late = 0;      // replies to a request already counted lost, or unknown
  // Set by measured replies alone and stays at the clock's epoch without one, so taking the
  // maximum merges it correctly. In count mode it ends the measured time.
  Clock::time_point lastReply{};
  Histogram histogram;
};

// Connection refers to its owner before that class is complete. That is why publishProbe, issue
// and onMessage are defined below LoadProcess.
class LoadProcess;

// One MQTT connection with its share of the slots.
class Connection {
public:
  // Holds one request at a time. While a request waits, outstanding is true and idle false. After
  // a timeout or a refused ticket it is the other way round. Both are false between a reply and
  // the issue() that follows it.
  struct Slot {
    std::uint32_t global = 0;
    std::uint32_t node = 0;
    // Raised before a request goes out, so the first one carries 1. It tells a reply to the
    // current request from one to an earlier request of the same slot.
    std::uint32_t seq = 0;
    bool outstanding = false;
    bool idle = true; // not issued: before the start, after a failed publish or after the end
    Clock::time_point sent{};
  };

  // Stores the options by reference and does not connect yet. The reply topic contains the client
  // id, so replies come back to the connection that sent the request. The handlers are installed
  // here, before beginOpen, so no message can arrive without one.
  Connection(LoadProcess& owner, const Options& options, const std::string& clientId, std::vector<Slot> slots)
      : owner_(owner), options_(options), clientId_(clientId), replyTopic_("bench/" + clientId + "/reply"),
        client_(options.uri, clientId, mqtt::create_options(MQTTVERSION_5)), slots_(std::move(slots)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) local_[slots_[i].global] = i;
    // The callback captures this, so the object must stay at its address. LoadProcess therefore
    // holds connections through unique_ptr.
    client_.set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m); });
    // Reports the loss and changes no slot. Requests still waiting are left to the time limit in
    // sweep() or to finish().
    client_.set_connection_lost_handler([this](const std::string& cause) {
      std::cerr << "mqtt_load: " << clientId_ << " lost its connection: " << cause << std::endl;
    });
  }

  // Connecting and subscribing are split so that a process starts all its
  // connections at once: paho's receive thread notices a new socket only
  // when its select() (up to a second) returns.
  void beginOpen() {
    auto options = bench::connectOptions();
    connecting_ = client_.connect(options);
  }
  void endOpen() {
    // Six seconds is one more than the connect timeout in connectOptions, so paho can normally
    // report its own timeout first. A throw here ends up in childMain, which passes the text to
    // the parent.
    if (!connecting_->wait_for(std::chrono::seconds(6)) || !client_.is_connected()) {
      throw std::runtime_error("no connection to " + options_.uri);
    }
    // Must be complete before the first probe goes out, since the broker would have no subscriber
    // for an earlier reply.
    if (!client_.subscribe(replyTopic_, options_.qos)->wait_for(std::chrono::seconds(5))) {
      throw std::runtime_error("no subscription of " + replyTopic_);
    }
  }

  void close() {
    // The counters have been taken by now, so a failing disconnect, for instance on a connection
    // already lost, changes no result.
    try {
      client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
    client_.disable_callbacks();
  }

  void publishProbe(std::uint32_t node);
  void startAll() {
    for (std::size_t i = 0; i < slots_.size(); ++i) issue(i);
  }
  // Main thread: counts requests past their time limit as lost and gives
  // their slots (and idle ones) a new request.
  void sweep(Clock::time_point now, bool running) {
    // Indices are collected under the lock and issued after it is released. issue() locks the same
    // non-recursive mutex, so calling it inside the loop would deadlock.
    std::vector<std::size_t> again;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto& slot = slots_[i];
        // Checked about every 20 ms, so a request may be counted lost slightly after its limit. A
        // reply that arrives past the limit but before this check is still accepted.
        if (slot.outstanding && now - slot.sent > std::chrono::milliseconds(options_.timeoutMs)) {
          slot.outstanding = false;
          slot.idle = true;
          ++counters_.lost;
        }
        if (slot.idle && running) again.push_back(i);
      }
    }
    for (std::size_t i : again) issue(i);
  }
  std::size_t outstanding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.outstanding; }));
  }
  // After the drain: what still waits is lost.
  Counters finish() {
    // The receive thread may still deliver replies, so the counters are copied under the lock.
    // Clearing outstanding keeps a second call from counting the same requests again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.outstanding) ++counters_.lost;
      slot.outstanding = false;
    }
    return counters_;
  }

private:
  void issue(std::size_t index);
  void onMessage(const mqtt::const_message_ptr& message);

  LoadProcess& owner_;
  const Options& options_;
  const std::string clientId_;
  const std::string replyTopic_;
  mqtt::async_client client_;
  mqtt::token_ptr connecting_;
  std::map<std::uint32_t, std::size_t> local_; // global slot -> index in slots_; fixed after construction

  std::mutex mutex_; // guards slots_ and counters_
  std::vector<Slot> slots_;
  Counters counters_;
};

class LoadProcess {
public:
  // Every process walks the same slot numbers and keeps its own. With 2 nodes, K = 4, P = 2 and C
  // = 2 there are slots 0 to 7: process 1 keeps 1, 3, 5 and 7, connection 0 gets 1 and 5,
  // connection 1 gets 3 and 7. Slots 1 and 3 belong to node 0, slots 5 and 7 to node 1.
  LoadProcess(const Options& options, int proc)
      : options_(options), payload_(options.payload), ready_(options.nodes.size()) {
    // shared texts: a message copies the reference, not the bytes
    for (const auto& node : options.nodes) topics_.emplace_back(node + "/kxsms/" + options.op);
    // slot s = node * K + k; process s % P, then connection (s / P) % C
    const auto nodes = static_cast<std::uint32_t>(options.nodes.size());
    const auto perNode = static_cast<std::uint32_t>(options.inflight);
    std::vector<std::vector<Connection::Slot>> byConnection(static_cast<std::size_t>(options.connections));
    for (std::uint32_t s = 0; s < nodes * perNode; ++s) {
      if (static_cast<int>(s % static_cast<std::uint32_t>(options.procs)) != proc) continue;
      Connection::Slot slot;
      slot.global = s;
      slot.node = s / perNode;
      myNodes_.push_back(slot.node);
      const auto c = (s / static_cast<std::uint32_t>(options.procs)) % static_cast<std::uint32_t>(options.connections);
      byConnection[c].push_back(slot);
    }
    // One entry per node is enough for probing, however many slots the node has here. unique()
    // removes adjacent duplicates only, which is why the list is sorted first.
    std::sort(myNodes_.begin(), myNodes_.end());
    myNodes_.erase(std::unique(myNodes_.begin(), myNodes_.end()), myNodes_.end());
    for (std::size_t c = 0; c < byConnection.size(); ++c) {
      if (byConnection[c].empty()) continue;
      // Runs in the child, so the pid differs between load processes. Client ids must be unique,
      // because a broker closes the older connection when an id connects again.
      const std::string id = "mqtt_load-" + std::to_string(::getpid()) + "-" + std::to_string(c);
      connections_.push_back(std::make_unique<Connection>(*this, options, id, std::move(byConnection[c])));
    }
    if (options.requests > 0) {
      // this process's share of the count
      const auto share =
          options.requests / static_cast<std::uint64_t>(options.procs) +
          (static_cast<std::uint64_t>(proc) < options.requests % static_cast<std::uint64_t>(options.procs) ? 1 : 0);
      // The remainder goes to the first processes: 10 requests over 3 processes give 4, 3 and 3.
      budget_.store(static_cast<std::int64_t>(share));
    }
  }

  const mqtt::string_ref& topic(std::uint32_t node) const { return topics_[node]; }
  const mqtt::binary_ref& payload() const { return payload_; }
  const Schedule& schedule() const { return schedule_; }
  bool countMode() const { return options_.requests > 0; }

  // Any thread: may one more request be issued now?
  bool takeTicket(Clock::time_point now) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    // fetch_sub returns the old value: with 1 left the first caller gets 1 and may send, the next
    // gets 0 and may not. The budget then goes negative, so it has to be signed. A ticket is not
    // returned when its publish fails or its request times out.
    if (countMode()) return budget_.fetch_sub(1, std::memory_order_relaxed) > 0;
    return now < schedule_.windowEnd;
  }
  void nodeReady(std::uint32_t node) {
    // Runs on the receive thread with an index taken from a message, hence the bounds check.
    if (node < ready_.size()) ready_[node].store(true);
  }

  void open() {
    // Two loops on purpose: all connection attempts are under way before the first wait.
    // TCP_NODELAY comes last because it needs the sockets to exist.
    for (auto& c : connections_) c->beginOpen();
    for (auto& c : connections_) c->endOpen();
    bench::setNoDelayEverywhere();
  }

  // Probes every node this process serves until each has answered once.
  bool waitNodes() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.readyMs);
    // A process without slots has no connection, and front() below would be undefined on the empty
    // vector.
    if (connections_.empty()) return true;
    for (;;) {
      bool all = true;
      for (std::uint32_t node : myNodes_) {
        if (ready_[node].load()) continue;
        all = false;
        // The first connection probes for all nodes, since the reply names the node in its
        // Correlation Data. Nodes that have not answered are probed again every 200 ms, and extra
        // answers just set the flag again.
        connections_.front()->publishProbe(node);
      }
      if (all) return true;
      if (Clock::now() > deadline) {
        for (std::uint32_t node : myNodes_) {
          if (!ready_[node].load()) std::cerr << "mqtt_load: no answer on " << topics_[node].str() << std::endl;
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  Counters run(const Schedule& schedule) {
    // Written before the first request goes out. The receive thread reads it only for replies to
    // outstanding slots, so it must not change after startAll.
    schedule_ = schedule;
    std::this_thread::sleep_until(schedule.start);
    // Fills the slots once. From here replies drive the load on the receive thread, while this
    // loop handles timeouts and idle slots.
    for (auto& c : connections_) c->startAll();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto now = Clock::now();
      // Computed before the sweep, so the last pass still counts timeouts but issues nothing new.
      const bool running = countMode() ? budget_.load() > 0 : now < schedule.windowEnd;
      for (auto& c : connections_) c->sweep(now, running);
      if (!running) break;
    }
    // drain: every request issued gets its time limit
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    // No sweep runs here, so a request stays outstanding until its reply or finish(). In duration
    // mode a reply in this phase lies after the window: it frees its slot without being measured
    // or counted lost.
    for (;;) {
      std::size_t waiting = 0;
      for (auto& c : connections_) waiting += c->outstanding();
      if (waiting == 0 || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // takeTicket refuses from here on, so a reply arriving during the tally frees its slot without
    // starting a request.
    stopping_.store(true);
    Counters total;
    for (auto& c : connections_) {
      const Counters part = c->finish();
      total.sent += part.sent;
      total.completed += part.completed;
      total.errors += part.errors;
      total.lost += part.lost;
      total.late += part.late;
      total.lastReply = std::max(total.lastReply, part.lastReply);
      total.histogram.merge(part.histogram);
    }
    for (auto& c : connections_) c->close();
    return total;
  }

private:
  const Options& options_;
  const mqtt::binary_ref payload_;
  std::vector<mqtt::string_ref> topics_;
  std::vector<std::uint32_t> myNodes_;
  // Set by the receive thread and read by the main thread. Sized in the constructor and not
  // resized, because atomics can be neither copied nor moved.
  std::vector<std::atomic<bool>> ready_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Schedule schedule_{};
  std::atomic<std::int64_t> budget_{0};
  std::atomic<bool> stopping_{false};
};

// Uses the same topic and payload as the load, so the same responder path is exercised. Probes
// appear in no counter, and a failed one is merely logged because waitNodes probes again.
void Connection::publishProbe(std::uint32_t node) {
  try {
    mqtt::properties props;
    props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, replyTopic_));
    props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation(probeSlot, node)));
    client_.publish(mqtt::message::create(owner_.topic(node), owner_.payload(), options_.qos, false, props));
  } catch (const mqtt::exception& e) {
    std::cerr << "mqtt_load: probe publish failed: " << e.what() << std::endl;
  }
}

// Any thread (paho's receive thread after a reply, the main thread at the
// start and after a timeout).
void Connection::issue(std::size_t index) {
  // Taken before the lock and the publish, so the measured round trip includes the time spent in
  // both.
  const auto now = Clock::now();
  std::uint32_t global = 0, seq = 0, node = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = slots_[index];
    if (slot.outstanding) return;
    // A refused slot is marked idle, which lets a later sweep offer it again while the run lasts.
    if (!owner_.takeTicket(now)) {
      slot.idle = true;
      return;
    }
    slot.idle = false;
    // The slot is fully updated before the publish, because the receive thread can handle the
    // reply before publish() returns. Otherwise that reply would be counted as late.
    slot.outstanding = true;
    slot.sent = now;
    seq = ++slot.seq;
    global = slot.global;
    node = slot.node;
    ++counters_.sent;
  }
  try {
    mqtt::properties props;
    props.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, replyTopic_));
    props.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation(global, seq)));
    // Called without holding the mutex, so replies for other slots can be processed in the
    // meantime.
    client_.publish(mqtt::message::create(owner_.topic(node), owner_.payload(), options_.qos, false, props));
  } catch (const mqtt::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = slots_[index];
    // While publish() was failing, the sweep may have timed this request out and issued the slot
    // again. The check leaves such a newer request alone.
    if (slot.seq == seq && slot.outstanding) {
      slot.outstanding = false;
      slot.idle = true; // the sweep tries again
      ++counters_.errors;
    }
  }
}

void Connection::onMessage(const mqtt::const_message_ptr& message) {
  // Read first, so parsing and waiting for the lock don't add to the round trip.
  const auto now = Clock::now();
  if (!message) return;
  const auto& props = message->get_properties();
  if (!props.contains(mqtt::property::CORRELATION_DATA)) return;
  std::uint32_t global = 0, seq = 0;
  if (!parseCorrelation(mqtt::get<mqtt::binary>(props, mqtt::property::CORRELATION_DATA), global, seq)) return;
  if (global == probeSlot) {
    // For a probe the second number is the node's index. Any answer marks the node ready, even one
    // that reports no success.
    owner_.nodeReady(seq);
    return;
  }
  // Needs no lock, because the map does not change after construction.
  const auto found = local_.find(global);
  if (found == local_.end()) return;
  const bool success = successReply(message->get_payload_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = slots_[found->second];
    // If request 7 timed out and the slot now waits for 8, a reply to 7 counts as late and 8 keeps
    // waiting. A duplicate delivery of an accepted reply ends here too.
    if (!slot.outstanding || slot.seq != seq) {
      ++counters_.late;
      return;
    }
    slot.outstanding = false;
    const auto& schedule = owner_.schedule();
    // The arrival of the reply decides, not the sending: a request sent during warmup and answered
    // inside the window is measured.
    const bool measured = owner_.countMode() || (now >= schedule.windowStart && now < schedule.windowEnd);
    if (measured) {
      ++counters_.completed;
      if (!success) ++counters_.errors;
      counters_.histogram.record(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - slot.sent).count()));
      counters_.lastReply = now;
    }
  }
  // Outside the lock scope, since issue() locks the same mutex. This call keeps the number of
  // requests in flight constant.
  issue(found->second);
}

// ---- pipes between the parent and its load processes ----

bool writeAll(int fd, const std::string& text) {
  // write() may accept just part of the text, so the loop continues after the bytes done. With
  // SIGPIPE ignored in main, a closed reader shows up as false instead of ending the process.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line, waiting at most until the deadline.
bool readLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline) {
  // The caller must keep one buffer per descriptor, because a read can bring in more than one line
  // and the rest stays for the next call. A complete buffered line is returned even after the
  // deadline. On false, line is unchanged.
  for (;;) {
    const std::size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second at a time and then checks the deadline again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the other end is closed, for example because the process ended. An unfinished line
    // is not returned.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// ticks and fromTicks carry clock times through the pipes as whole nanoseconds in decimal text.
long long ticks(Clock::time_point t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }
Clock::time_point fromTicks(long long n) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Nanos(n)));
}

// The child's side of the line protocol: it sends "ready" or "failed ...", reads one line with
// three times, runs, and sends "result ...". The return value becomes the exit status.
int childMain(const Options& options, int proc, int toParent, int fromParent) {
  std::string buffer, line;
  try {
    LoadProcess load(options, proc);
    load.open();
    if (!load.waitNodes()) {
      writeAll(toParent, "failed nodes\n");
      return 1;
    }
    writeAll(toParent, "ready\n");
    // The parent sends the times once all processes are ready, so a fast one has to wait for the
    // slowest.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    if (!readLine(fromParent, buffer, line, deadline)) return 1;
    std::istringstream in(line);
    long long start = 0, windowStart = 0, windowEnd = 0;
    in >> start >> windowStart >> windowEnd;
    const Counters c = load.run(Schedule{fromTicks(start), fromTicks(windowStart), fromTicks(windowEnd)});
    std::ostringstream out;
    // The order of these fields must match the extraction in main. The histogram is a single token
    // without blanks.
    out << "result " << c.sent << ' ' << c.completed << ' ' << c.errors << ' ' << c.lost << ' ' << c.late << ' '
        << ticks(c.lastReply) << ' ' << c.histogram.serialize() << '\n';
    writeAll(toParent, out.str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mqtt_load: " << e.what() << std::endl;
    writeAll(toParent, std::string("failed ") + e.what() + "\n");
    return 1;
  }
}

// ---- /proc sampling by the parent ----

struct Usage {
  double cpuSeconds = 0;
  long long rssKb = 0;
};

// CPU time is cumulative since a process started, so callers subtract two samples; resident memory
// is a momentary value. A pid that no longer exists adds nothing, as its files can't be opened.
Usage sample(const std::vector<pid_t>& pids) {
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Usage u;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain blanks or ')', so fields are
    // counted from the last one.
    const std::size_t paren = text.rfind(')');
    if (paren != std::string::npos) {
      std::istringstream fields(text.substr(paren + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      // after the command: state is field 3, utime 14, stime 15
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      // With 100 ticks per second, utime 250 and stime 50 give 3 seconds.
      u.cpuSeconds += static_cast<double>(utime + stime) / hz;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string row;
    while (std::getline(status, row)) {
      if (row.rfind("VmRSS:", 0) == 0) u.rssKb += std::atoll(row.c_str() + 6);
    }
  }
  return u;
}

struct Child {
  pid_t pid = -1;
  int fromChild = -1;
  int toChild = -1;
  std::string buffer;
};

// Signals all processes before waiting for the first, so they end in parallel. The test for a
// positive pid matters: kill() with -1 would signal every process it may reach. Setting pid to -1
// makes a second call harmless.
void killChildren(std::vector<Child>& children) {
  for (auto& c : children) {
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
  }
  for (auto& c : children) {
    if (c.pid > 0) ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

} // namespace

// The parent forks the load processes, waits until all are ready, sends them a common timetable,
// samples CPU and memory around the measured window, merges the results and prints one line. It
// exits with 1 if a process fails at any stage.
int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // fork before any thread exists
  std::vector<Child> children;
  for (int p = 0; p < options.procs; ++p) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      std::perror("mqtt_load: pipe");
      killChildren(children);
      return 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("mqtt_load: fork");
      killChildren(children);
      return 1;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Drops the inherited ends of earlier children's pipes, so that this process can't keep them
      // open.
      for (auto& c : children) {
        ::close(c.fromChild);
        ::close(c.toChild);
      }
      ::close(up[0]);
      ::close(down[1]);
      const int rc = childMain(options, p, up[1], down[0]);
      // _exit() flushes no streams and runs no destructors of static objects, so buffered output
      // has to be written here.
      std::cout.flush();
      std::cerr.flush();
      ::_exit(rc);
    }
    ::close(up[1]);
    ::close(down[0]);
    // The parent has closed its copies of the child's ends, so readLine sees the end of the pipe
    // as soon as the child dies.
    children.push_back(Child{pid, up[0], down[1], {}});
  }

  std::string line;
  // The extra 15 seconds leave room for connecting and subscribing, which a child does before its
  // own readyMs begins. All children share this one deadline.
  const auto readyDeadline = Clock::now() + std::chrono::milliseconds(options.readyMs) + std::chrono::seconds(15);
  for (auto& c : children) {
    if (!readLine(c.fromChild, c.buffer, line, readyDeadline) || line != "ready") {
      std::cerr << "mqtt_load: a load process did not get ready" << (line.empty() ? "" : ": " + line) << std::endl;
      killChildren(children);
      return 1;
    }
  }

  // The 20 ms give the line time to reach all processes. One that reads it later finds the start
  // already past and begins at once.
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const bool countMode = options.requests > 0;
  const auto windowStart =
      countMode ? start
                : start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
  const auto windowEnd =
      countMode
          ? Clock::time_point::max()
          : windowStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
  // The maximum stands for no end. In count mode the load processes don't consult windowEnd.
  const std::string go = std::to_string(ticks(start)) + ' ' + std::to_string(ticks(windowStart)) + ' ' +
                         std::to_string(countMode ? std::numeric_limits<long long>::max() : ticks(windowEnd)) + '\n';
  for (auto& c : children) writeAll(c.toChild, go);

  std::vector<pid_t> loadPids;
  for (const auto& c : children) loadPids.push_back(c.pid);
  std::vector<Usage> before, after;
  Usage loadBefore, loadAfter;
  // Keeps the order of options.watches, so before[i] and after[i] describe the same watch when the
  // result is printed.
  auto takeSamples = [&](std::vector<Usage>& into, Usage& load) {
    into.clear();
    for (const auto& w : options.watches) into.push_back(sample(w.pids));
    load = sample(loadPids);
  };

  std::this_thread::sleep_until(windowStart);
  takeSamples(before, loadBefore);
  // A count run has no end known in advance, so its second sample is taken once the results are
  // in.
  if (!countMode) {
    std::this_thread::sleep_until(windowEnd);
    takeSamples(after, loadAfter);
  }

  Counters total;
  bool complete = true;
  // count mode runs as long as it takes; a duration run ends with its drain
  const auto resultDeadline = countMode
                                  ? Clock::now() + std::chrono::hours(24)
                                  : windowEnd + std::chrono::milliseconds(options.timeoutMs) + std::chrono::seconds(15);
  for (auto& c : children) {
    if (!readLine(c.fromChild, c.buffer, line, resultDeadline) || line.rfind("result ", 0) != 0) {
      std::cerr << "mqtt_load: a load process gave no result" << (line.empty() ? "" : ": " + line) << std::endl;
      complete = false;
      break;
    }
    std::istringstream in(line.substr(7));
    Counters part;
    long long last = 0;
    std::string histogram;
    in >> part.sent >> part.completed >> part.errors >> part.lost >> part.late >> last >> histogram;
    total.sent += part.sent;
    total.completed += part.completed;
    total.errors += part.errors;
    total.lost += part.lost;
    total.late += part.late;
    // The times come from one system-wide monotonic clock, so the latest reply can be compared
    // across processes.
    total.lastReply = std::max(total.lastReply, fromTicks(last));
    Histogram h;
    h.parse(histogram);
    // Counts are added bucket by bucket, so the percentiles describe all samples together, which
    // averaging each process's percentiles would not.
    total.histogram.merge(h);
  }
  // Must come before the waitpid loop below: once a load process has been reaped, its /proc entry
  // is gone.
  if (countMode) takeSamples(after, loadAfter);
  if (!complete) {
    killChildren(children);
    return 1;
  }
  bool childFailed = false;
  for (auto& c : children) {
    int status = 0;
    // results are in: the processes only disconnect now (bounded by paho's 2 s)
    for (int i = 0; i < 500; ++i) {
      const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid) {
        // Death by a signal counts as failure, as does a non-zero exit status.
        childFailed = childFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        c.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Ends those still running after their 500 waits of 10 ms, about 5 seconds. Reaped ones have pid
  // -1 and are skipped.
  killChildren(children);

  // A count run lasts from the common start to its last measured reply: 10000 replies in 2.5 s
  // give rps=4000.0. The rps expression below prints 0 when the window is not positive.
  const double window = countMode ? std::chrono::duration<double>(total.lastReply - start).count()
                                  : std::chrono::duration<double>(windowEnd - windowStart).count();
  std::ostringstream out;
  out << "mqtt_load";
  if (!options.label.empty()) out << " label=" << options.label;
  out << " nodes=" << options.nodes.size() << " inflight=" << options.inflight << " qos=" << options.qos
      << " procs=" << options.procs << " connections=" << options.connections << " window_s=" << fixed(window, 3)
      << " rps=" << fixed(window > 0 ? static_cast<double>(total.completed) / window : 0, 1)
      << " p50_us=" << total.histogram.quantile(0.50) << " p90_us=" << total.histogram.quantile(0.90)
      << " p99_us=" << total.histogram.quantile(0.99) << " max_us=" << total.histogram.quantile(1.0)
      << " sent=" << total.sent << " completed=" << total.completed << " errors=" << total.errors
      << " lost=" << total.lost << " late=" << total.late
      << " cpu_load_s=" << fixed(loadAfter.cpuSeconds - loadBefore.cpuSeconds, 3);
  for (std::size_t i = 0; i < options.watches.size(); ++i) {
    const auto& name = options.watches[i].name;
    out << " cpu_" << name << "_s=" << fixed(after[i].cpuSeconds - before[i].cpuSeconds, 3) << " rss_" << name
        << "_start_kb=" << before[i].rssKb << " rss_" << name << "_end_kb=" << after[i].rssKb;
  }
  std::cout << out.str() << std::endl;
  // The result line is printed even when a load process ended badly, so a caller has to check the
  // exit status as well.
  return childFailed ? 1 : 0;
}
