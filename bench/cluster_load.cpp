// cluster_load: an MQTT 3.1.1 requester for the fleet's cluster rows. It keeps
// K isOnline requests in flight over several per-node prefixes, each on
// "<prefix>/kxsms/isOnline/req/<suffix>" with a suffix of its own, counts the
// answers on ".../reply/<suffix>" (duplicates too), and prints one line of
// key=value results. With --kill-pid it kills a broker node with -9 during
// the run and reports how long the host of that node took to answer again.
//
// Threads: paho's receive thread runs onMessage, which records an answer and
// publishes the slot's next request; the main thread sweeps timed-out
// requests and does the kill. Both take mutex_ and never wait under it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "bench_args.h"
#include "mqtt_bench.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The defaults in brackets repeat the initial values in Options, so a change to one needs the same
// change to the other.
const char* const usageText =
    "usage: cluster_load [options]\n"
    "  --uri URI            the broker node the requester uses (tcp://127.0.0.1:1883)\n"
    "  --nodes LIST         comma-separated topic prefixes, one per host\n"
    "  --inflight K         requests in flight (1); slot i asks node i mod nodes, or every node in turn when K < "
    "nodes\n"
    "  --requests N         requests in total (1000)\n"
    "  --qos 0|1            request QoS and reply subscription QoS (1)\n"
    "  --timeout-ms T       a request unanswered after T counts as lost and its slot moves on (2000)\n"
    "  --ready-ms T         wait at most T for every node to answer a probe (20000)\n"
    "  --watch PID[,PID...] report the CPU seconds these processes spent during the run (the broker nodes)\n"
    "  --kill-pid PID       kill this process with -9 once a third of the requests are sent\n"
    "  --kill-node I        the index in --nodes of the host on the killed node (its answers timed)\n"
    "  --after-kill-ms T    with --kill-pid: go on sending for T after the kill, beyond N if need be (4000)\n";

// A killPid of 0 means no kill and a killNode of -1 means not given. The pid flags accept values
// from 1 up, so a user cannot pass the 0 by hand.
struct Options {
  std::string uri = "tcp://127.0.0.1:1883";
  std::vector<std::string> nodes;
  int inflight = 1;
  long requests = 1000;
  int qos = 1;
  int timeoutMs = 2000;
  int readyMs = 20000;
  std::vector<pid_t> watch;
  pid_t killPid = 0;
  int killNode = -1;
  int afterKillMs = 4000;
};

const bench_args::Flags flags("cluster_load", usageText);

// A bad flag ends the process inside flags.fail, so a returned Options has passed every check. A
// repeated flag replaces the earlier value, except --watch, which adds to its list.
Options parseOptions(int argc, char** argv) {
  Options o;
  flags.parse(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--uri")
      o.uri = value;
    else if (flag == "--nodes")
      o.nodes = bench_args::splitList(value);
    else if (flag == "--inflight")
      o.inflight = static_cast<int>(flags.integer(value, flag, 1, 1000));
    else if (flag == "--requests")
      o.requests = flags.integer(value, flag, 1, 10000000);
    else if (flag == "--qos")
      o.qos = static_cast<int>(flags.integer(value, flag, 0, 1));
    else if (flag == "--timeout-ms")
      o.timeoutMs = static_cast<int>(flags.integer(value, flag, 1, 600000));
    else if (flag == "--ready-ms")
      o.readyMs = static_cast<int>(flags.integer(value, flag, 1, 600000));
    else if (flag == "--watch") {
      for (const auto& pid : bench_args::splitList(value))
        o.watch.push_back(static_cast<pid_t>(flags.integer(pid, flag, 1, 1 << 30)));
    } else if (flag == "--kill-pid")
      o.killPid = static_cast<pid_t>(flags.integer(value, flag, 1, 1 << 30));
    else if (flag == "--kill-node")
      o.killNode = static_cast<int>(flags.integer(value, flag, 0, 1000));
    else if (flag == "--after-kill-ms")
      o.afterKillMs = static_cast<int>(flags.integer(value, flag, 0, 600000));
    else
      flags.fail("unknown option " + flag);
  });
  // Checked after all flags are read, so --nodes, --kill-pid and --kill-node may come in any
  // order.
  if (o.nodes.empty()) flags.fail("--nodes is empty");
  if (o.killPid != 0 && (o.killNode < 0 || o.killNode >= static_cast<int>(o.nodes.size()))) {
    flags.fail("--kill-pid wants --kill-node, an index in --nodes");
  }
  return o;
}

// User plus system CPU seconds of the processes; a process gone counts 0.
double cpuSeconds(const std::vector<pid_t>& pids) {
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Field 2 is the command name in brackets, which may itself hold spaces and brackets, so the
    // fields are counted from the last ")".
    const auto close = text.rfind(')');
    // An unreadable stat file gives an empty text and ends here, adding nothing.
    if (close == std::string::npos) continue;
    // Skips the bracket and the space after it, so the first field read is number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// Call connect, ready and run once each, in that order. Each slot is a closed loop: its next
// request goes out only when the last one is answered or has timed out, which keeps at most K in
// flight.
class Load {
public:
  // The process id keeps the client ids of parallel runs on one machine apart; an MQTT broker
  // drops the older of two connections with the same id.
  explicit Load(const Options& o)
      : o_(o), client_(o.uri, "cluster-load-" + std::to_string(::getpid()), mqtt::create_options(MQTTVERSION_3_1_1)) {
    // Both handlers are set before connect, so no message can arrive without one.
    client_.set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m->get_topic()); });
    client_.set_connection_lost_handler([this](const std::string&) { ++connectionLost_; });
  }

  bool connect() {
    const auto options = mqtt::connect_options_builder()
                             .mqtt_version(MQTTVERSION_3_1_1)
                             .clean_session(true)
                             .keep_alive_interval(30s)
                             .connect_timeout(5s)
                             .finalize();
    try {
      if (!client_.connect(options)->wait_for(10s) || !client_.is_connected()) return false;
      bench::setNoDelayEverywhere();
      for (const auto& node : o_.nodes) {
        // The "+" stands for exactly one topic level, the suffix, so one subscription per node
        // covers all its requests.
        if (!client_.subscribe(node + "/kxsms/isOnline/reply/+", o_.qos)->wait_for(10s)) return false;
      }
      return true;
    } catch (const std::exception& e) {
      std::cerr << "cluster_load: " << e.what() << "\n";
      return false;
    }
  }

  // Until every node has answered a probe: the hosts' subscriptions have reached the requester's node.
  bool ready() {
    // One deadline for all the nodes together, not one for each.
    const auto until = Clock::now() + std::chrono::milliseconds(o_.readyMs);
    for (std::size_t i = 0; i < o_.nodes.size(); ++i) {
      // A probe published before the host has subscribed is simply lost, so a new one goes out
      // about every 300 ms, under a new id.
      for (int n = 0;; ++n) {
        const std::string id = "probe" + std::to_string(i) + "-" + std::to_string(n);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Registered before it is published. Otherwise a quick answer could reach onMessage
          // while the id is still unknown and be passed over as foreign.
          probes_.insert(id);
        }
        publish(o_.nodes[i], id);
        const auto deadline = std::min(until, Clock::now() + 300ms);
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
          std::lock_guard<std::mutex> lock(mutex_);
          answered = probesAnswered_.count(id) != 0;
        }
        if (answered) break;
        if (Clock::now() >= until) {
          std::cerr << "cluster_load: node " << o_.nodes[i] << " never answered\n";
          return false;
        }
      }
    }
    return true;
  }

  void run() {
    // Needs no lock: nothing but probes has been sent yet, and onMessage returns on those before
    // it touches slots_.
    slots_.assign(static_cast<std::size_t>(o_.inflight), Slot{});
    const double cpuBefore = cpuSeconds(o_.watch);
    started_ = Clock::now();
    std::vector<Send> sends;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Starts all K slots. The requests are recorded under the lock and published after it is
      // released, here and in the two other places that call next.
      for (std::size_t s = 0; s < slots_.size(); ++s) next(s, sends);
    }
    flush(sends);
    const auto timeout = std::chrono::milliseconds(o_.timeoutMs);
    bool killed = false;
    for (;;) {
      // Sets how finely timeouts are seen: a request is given up some 2 ms after its limit at
      // worst, apart from scheduling delays.
      std::this_thread::sleep_for(2ms);
      sends.clear();
      bool done = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (std::size_t s = 0; s < slots_.size(); ++s) {
          Slot& slot = slots_[s];
          if (slot.busy && now - slot.sentAt > timeout) {
            ++lost_;
            ++lostBy_[slot.node];
            // The id stays in pending_, but onMessage looks in timedOut_ first. A late answer is
            // thus never credited to the request the slot has sent since.
            timedOut_.insert(slot.id);
            slot.busy = false;
            next(s, sends);
          }
        }
        // With 1000 requests the kill comes at the first sweep that finds 333 or more sent.
        if (o_.killPid != 0 && !killed && sent_ >= o_.requests / 3) {
          killed = true;
          killedAt_ = now;
          ::kill(o_.killPid, SIGKILL);
          // Wall-clock time, so that the kill can be matched with the logs of other processes; the
          // steady clock used elsewhere has no common zero.
          const auto epochMs =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          std::cerr << "cluster_load: killed " << o_.killPid << " killed_at_ms=" << epochMs << std::endl;
        }
        // Both parts are needed: nothing more to send, and no slot still waiting. Once moreToSend
        // turns false it stays false, so no slot can start again after this.
        done = !moreToSend() && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
      }
      flush(sends);
      if (done) break;
    }
    // Taken before the pause for late duplicates, which would otherwise lengthen the window and
    // lower the rate.
    const auto finished = Clock::now();
    const double cpuAfter = cpuSeconds(o_.watch);
    std::this_thread::sleep_for(1s); // duplicates that come late still count
    // The client is still connected, so onMessage may still run while the results are read.
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(latenciesUs_.begin(), latenciesUs_.end());
    const auto quantile = [&](double q) -> long long {
      if (latenciesUs_.empty()) return -1;
      // Rounds to the nearest rank in the sorted list. With 100 samples p50 takes index 50 (49.5 +
      // 0.5) and p99 index 98 (98.01 + 0.5, cut off). Without samples the result is -1.
      const auto rank = static_cast<std::size_t>(q * static_cast<double>(latenciesUs_.size() - 1) + 0.5);
      return latenciesUs_[rank];
    };
    const double seconds = std::chrono::duration<double>(finished - started_).count();
    std::cout << "sent=" << sent_ << " answered=" << answered_ << " lost=" << lost_ << " late=" << late_
              << " duplicates=" << duplicates_ << " p50_us=" << quantile(0.5) << " p99_us=" << quantile(0.99)
              << " window_s=" << seconds << " rps=" << static_cast<long>(static_cast<double>(answered_) / seconds)
              << " broker_cpu_s=" << (cpuAfter - cpuBefore) << " broker_cpu_s_per_1000="
              << (answered_ > 0 ? (cpuAfter - cpuBefore) * 1000.0 / static_cast<double>(answered_) : 0)
              << " connection_lost=" << connectionLost_.load();
    if (o_.killPid != 0) {
      const auto node = static_cast<std::size_t>(o_.killNode);
      // Stays -1 when no request sent to that node after the kill was answered.
      const long long back =
          firstAfterKill_ == Clock::time_point{}
              ? -1
              : std::chrono::duration_cast<std::chrono::milliseconds>(firstAfterKill_ - killedAt_).count();
      long lostOthers = 0;
      for (const auto& [n, count] : lostBy_) {
        if (n != node) lostOthers += count;
      }
      std::cout << " killed_node_lost=" << lostBy_[node] << " other_nodes_lost=" << lostOthers
                << " killed_node_back_ms=" << back;
    }
    std::cout << std::endl;
  }

  ~Load() {
    // disconnect throws when there is no connection, as after a failed connect, and an exception
    // leaving a destructor would end the program.
    try {
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    // The handlers hold this. The mutex and the maps are declared after client_ and so are
    // destroyed before it; the callbacks must be off by then.
    client_.disable_callbacks();
  }

private:
  // While busy, the id, node and sentAt belong to the request in flight. seq counts the requests
  // this slot has sent.
  struct Slot {
    bool busy = false;
    std::string id;
    std::size_t node = 0;
    Clock::time_point sentAt;
    long seq = 0;
  };
  // A request already counted and timed under mutex_, waiting to be published outside it.
  struct Send {
    std::size_t node;
    std::string id;
  };

  // Under mutex_: N sent; with a kill, also its aftermath watched.
  bool moreToSend() const {
    if (o_.killPid == 0) return sent_ < o_.requests;
    // Until the kill has happened there is always more to send, even past N, so that the broker
    // node dies under load.
    if (killedAt_ == Clock::time_point{}) return true;
    return sent_ < o_.requests || Clock::now() < killedAt_ + std::chrono::milliseconds(o_.afterKillMs);
  }

  // Under mutex_: the slot's next request, or nothing once all are sent.
  void next(std::size_t s, std::vector<Send>& sends) {
    if (!moreToSend()) return;
    Slot& slot = slots_[s];
    const std::size_t nodes = o_.nodes.size();
    // With 4 nodes and K = 2, slot 0 asks nodes 0, 1, 2, 3 in turn and slot 1 starts at node 1.
    // With K = 8 a slot stays with one node: slot 5 always asks node 1.
    slot.node =
        static_cast<std::size_t>(o_.inflight) < nodes ? (s + static_cast<std::size_t>(slot.seq)) % nodes : s % nodes;
    // Gives s3n0, s3n1 and so on. No id is used twice in a run, which the duplicate count depends
    // on, and none can equal a probe's.
    slot.id = "s" + std::to_string(s) + "n" + std::to_string(slot.seq++);
    slot.busy = true;
    // Taken before the publish, so the latency includes the time the request spends in this
    // process.
    slot.sentAt = Clock::now();
    ++sent_;
    pending_[slot.id] = s;
    sends.push_back({slot.node, slot.id});
  }

  // Call it without mutex_, since publishing may block or take the client's own locks.
  void flush(const std::vector<Send>& sends) {
    for (const auto& send : sends) publish(o_.nodes[send.node], send.id);
  }

  void publish(const std::string& prefix, const std::string& id) {
    static const std::string payload = R"({"app":"live","stream":"demo"})";
    try {
      client_.publish(prefix + "/kxsms/isOnline/req/" + id, payload.data(), payload.size(), o_.qos, false);
    } catch (const std::exception& e) {
      std::cerr << "cluster_load: publish: " << e.what() << "\n";
    }
  }

  // Only the topic is looked at. The payload is not checked, so an answer of any content counts.
  void onMessage(const std::string& topic) {
    const auto slash = topic.rfind('/');
    const std::string id = topic.substr(slash + 1);
    std::vector<Send> sends;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Comes first, so that probes and their duplicates stay out of the statistics.
      if (probes_.count(id) != 0) {
        probesAnswered_.insert(id);
        return;
      }
      // Checked before timedOut_, so a second answer to a timed-out request counts as a duplicate
      // and not as late twice.
      if (!seen_.insert(id).second) {
        ++duplicates_;
        return;
      }
      if (timedOut_.count(id) != 0) {
        // The request was already counted as lost and remains so; late says how many of the lost
        // ones did get an answer.
        ++late_;
        return;
      }
      const auto it = pending_.find(id);
      if (it == pending_.end()) return;
      // The slot still holds this very request: had it moved on after a timeout, the id would have
      // been caught above.
      Slot& slot = slots_[it->second];
      const auto now = Clock::now();
      latenciesUs_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - slot.sentAt).count());
      ++answered_;
      // Only a request sent after the kill proves the node is back; the answer to an earlier one
      // may have been on its way already.
      if (killedAt_ != Clock::time_point{} && firstAfterKill_ == Clock::time_point{} &&
          slot.node == static_cast<std::size_t>(o_.killNode) && slot.sentAt > killedAt_) {
        firstAfterKill_ = now;
      }
      slot.busy = false;
      // Copied because the erase below invalidates the iterator.
      const std::size_t s = it->second;
      pending_.erase(it);
      next(s, sends);
    }
    flush(sends);
  }

  const Options o_;
  mqtt::async_client client_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::map<std::string, std::size_t> pending_;
  // seen_ holds every id answered so far, probes excepted; the sets only grow during a run.
  std::set<std::string> seen_, timedOut_, probes_, probesAnswered_;
  std::vector<long long> latenciesUs_;
  std::map<std::size_t, long> lostBy_;
  long sent_ = 0, answered_ = 0, lost_ = 0, late_ = 0, duplicates_ = 0;
  // The default value means "not yet" for killedAt_ and firstAfterKill_, and both are tested
  // against it.
  Clock::time_point started_, killedAt_, firstAfterKill_;
  // Atomic because the connection-lost handler raises it without taking mutex_.
  std::atomic<int> connectionLost_{0};
};

} // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  Load load(options);
  if (!load.connect()) {
    std::cerr << "cluster_load: could not connect to " << options.uri << "\n";
    return 1;
  }
  // The probes keep start-up time and subscriptions still on their way out of the measured run.
  if (!load.ready()) return 1;
  load.run();
  return 0;
}
