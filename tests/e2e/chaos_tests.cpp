// The whole stack as processes under a load of 64 connections (HTTP
// keep-alive clients and MQTT requesters) while the media service is killed
// and started again on its port, stopped and continued, and the broker
// restarts: the host stays up, answers every request in time, recovers as
// soon as the service is back, and holds no more files or threads than before.
//
// SMS_CHAOS_LOAD (a fraction, default 1) scales the number of connections;
// the sanitizer builds set it, since an instrumented host serves a fraction
// of the rate. The assertions stay the same.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "load_client.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using sms_load::clock;
using sms_load::ending;
using sms_load::route;

constexpr auto callLimit = 5500ms;    // the plugin's 5 s call limit, with room for the trip
constexpr auto recoveryLimit = 2s;    // from the service's return to the first success
constexpr auto mqttReturnLimit = 20s; // the host's reconnection is 1 to 4 s apart, the clients' 1 to 2 s

double loadScale() {
  const char* text = std::getenv("SMS_CHAOS_LOAD");
  const double scale = text ? std::atof(text) : 1.0;
  return scale > 0 && scale <= 1 ? scale : 1.0;
}

long entries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// What each open file of `pid` is, for a failure's report.
std::string openFiles(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::string text;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      text +=
          std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(dir);
  }
  return text;
}

struct Usage {
  long fds = 0;
  long threads = 0;
};

Usage usageOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {entries(base + "/fd"), entries(base + "/task")};
}

double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every result of a load, with a condition to wait on as they come in.
class Recorder {
public:
  explicit Recorder(int clients) : successes_(static_cast<std::size_t>(clients), 0) {}

  // The clients' threads.
  void add(const sms_load::result& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(r);
    if (r.end == ending::success) ++successes_[static_cast<std::size_t>(r.client)];
    changed_.notify_all();
  }

  // Until `pred` holds over the results so far; it runs under the lock.
  bool waitFor(const std::function<bool(const std::vector<sms_load::result>&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(results_); });
  }

  // Until every client has had `n` successes since `mark()`.
  bool waitForEveryClient(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::all_of(successes_.begin(), successes_.end(), [&](int s) { return s >= n; }); });
  }
  void mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(successes_.begin(), successes_.end(), 0);
  }

  std::vector<sms_load::result> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<sms_load::result> results_;
  std::vector<int> successes_; // per client, since mark()
};

// A result that came after `since` and matches.
auto anyAfter(clock::time_point since, const std::function<bool(const sms_load::result&)>& match) {
  return [since, match](const std::vector<sms_load::result>& all) {
    return std::any_of(all.begin(), all.end(), [&](const sms_load::result& r) { return r.done >= since && match(r); });
  };
}

struct Fault {
  enum Kind { service, broker } kind;
  std::string what;
  clock::time_point begin;
  clock::time_point back;                    // the service (or broker) is there again
  clock::time_point end;                     // the next fault begins, or the load ends
  std::optional<clock::time_point> mqttBack; // broker: when the first MQTT request answered again was sent
};

std::string describe(const sms_load::result& r, clock::time_point origin) {
  std::ostringstream out;
  out << sms_load::name_of(r.via) << " client " << r.client << " request " << r.request << " sent at "
      << seconds(r.sent - origin) << " s, " << sms_load::name_of(r.end) << " after " << seconds(r.done - r.sent)
      << " s: " << r.detail;
  return out.str();
}

// Continues a stopped emulator whatever happens to the test.
struct Continue {
  pid_t pid;
  ~Continue() { ::kill(pid, SIGCONT); }
};

TEST(SmsChaos, LoadSurvivesServiceKillsStopsAndBrokerRestarts) {
  Stack stack;
  stack.startAll();
  const pid_t host = stack.host().pid();
  const double scale = loadScale();
  const int mqttClients = std::max(2, static_cast<int>(8 * scale));
  const int httpClients = std::max(4, static_cast<int>(64 * scale)) - mqttClients;
  const int clients = httpClients + mqttClients;

  sms_load::settings settings;
  settings.http_port = stack.httpPort();
  settings.mqtt_port = stack.brokerPort();
  settings.secret = stack.secret();
  settings.http_clients = httpClients;
  settings.mqtt_clients = mqttClients;
  // A lost MQTT request is known only when this passes: just above the longest answer.
  settings.mqtt_timeout = 6s;
  // Requests that leave the service's state as it is, so that each answer
  // is a success unless a fault is in the way.
  const std::string demo = R"({"app":"live","stream":"demo"})";
  settings.mix = {{"isOnline", demo},
                  {"getConfig", R"({"key":"server_id"})"},
                  {"getSmsConfig", "{}"},
                  {"getMediaList", "{}"},
                  {"isRecording", demo}};

  // Baseline: the same connections once, all closed again, so that threads
  // the HTTP server keeps for reuse are part of it.
  const Usage start = usageOf(host);
  {
    Recorder warmUp(clients);
    sms_load::load load(settings, [&](const sms_load::result& r) { warmUp.add(r); });
    load.start();
    ASSERT_TRUE(warmUp.waitForEveryClient(20, 30s)) << "the load did not get going\n" << stack.logs();
  }
  // One file more than at the start is left for what the host opens on its first requests.
  ASSERT_TRUE(sms_test::wait_until([&] { return usageOf(host).fds <= start.fds + 1; }, 15s))
      << "the warm-up's connections stay open: " << usageOf(host).fds << " files, " << start.fds << " before\n"
      << openFiles(host);
  const Usage baseline = usageOf(host);

  Recorder recorder(clients);
  std::vector<Fault> faults;
  const auto origin = clock::now();
  const auto begin = [&](Fault::Kind kind, const char* what) {
    if (!faults.empty()) faults.back().end = clock::now();
    faults.push_back(Fault{kind, what, clock::now(), {}, {}, std::nullopt});
    return &faults.back();
  };
  const auto isFailure = [](const sms_load::result& r) { return r.end == ending::failure; };
  const auto isTimeout = [](const sms_load::result& r) {
    return r.end == ending::failure && r.detail == "timeout or deferred";
  };
  {
    sms_load::load load(settings, [&](const sms_load::result& r) { recorder.add(r); });
    load.start();
    ASSERT_TRUE(recorder.waitForEveryClient(5, 20s));

    for (int round = 0; round < 2; ++round) {
      // The service is killed and, a moment after the first failed call,
      // started again on its port.
      const std::uint16_t smsPort = stack.smsPort();
      Fault* f = begin(Fault::service, "emulator killed (SIGKILL) and started again");
      stack.killEmulator();
      EXPECT_TRUE(recorder.waitFor(anyAfter(f->begin, isFailure), 10s)) << "no call failed after the kill";
      std::this_thread::sleep_until(f->begin + 1500ms); // the outage spans a reconnection attempt
      stack.startEmulator({}, smsPort);
      f->back = clock::now();
      recorder.mark();
      ASSERT_TRUE(recorder.waitForEveryClient(3, 20s)) << "not every client recovered";

      // The service stops answering until calls have run into their limit.
      f = begin(Fault::service, "emulator stopped (SIGSTOP) and continued");
      {
        const Continue guard{stack.emulator().pid()};
        ASSERT_EQ(::kill(guard.pid, SIGSTOP), 0);
        EXPECT_TRUE(recorder.waitFor(anyAfter(f->begin, isTimeout), 10s))
            << "no call ran into its limit while the service was stopped";
      }
      f->back = clock::now();
      recorder.mark();
      ASSERT_TRUE(recorder.waitForEveryClient(3, 20s)) << "not every client recovered";

      // The broker restarts on its port: the host and the MQTT clients
      // connect and subscribe again.
      const std::uint16_t brokerPort = stack.brokerPort();
      f = begin(Fault::broker, "broker restarted");
      stack.stopBroker();
      stack.startBroker(brokerPort);
      f->back = clock::now();
      recorder.mark();
      const auto since = f->back;
      EXPECT_TRUE(recorder.waitFor(anyAfter(since,
                                            [&](const sms_load::result& r) {
                                              return r.via == route::mqtt && r.end == ending::success &&
                                                     r.sent >= since;
                                            }),
                                   mqttReturnLimit))
          << "no MQTT request was answered after the broker restart";
      ASSERT_TRUE(recorder.waitForEveryClient(3, 30s)) << "not every client recovered";
    }
    faults.back().end = clock::now();
  }
  const auto results = recorder.results();

  // The host stays up and serves.
  EXPECT_TRUE(stack.host().running());
  EXPECT_EQ(httpGet(stack.httpPort(), "/host/health").status, 200);

  // After a broker restart: when the first MQTT request that was answered
  // again was sent.
  for (auto& f : faults) {
    if (f.kind != Fault::broker) continue;
    for (const auto& r : results) {
      if (r.via == route::mqtt && r.end == ending::success && r.sent >= f.back && (!f.mqttBack || r.sent < *f.mqttBack))
        f.mqttBack = r.sent;
    }
  }

  // MQTT requests under way when the broker stopped, or sent before the host
  // had its subscriptions again, may be lost with the broker; every other
  // request is answered, each within the call limit.
  const auto lostWithTheBroker = [&](const sms_load::result& r) {
    return r.via == route::mqtt && r.end != ending::malformed &&
           std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
             return f.kind == Fault::broker && r.done >= f.begin && (!f.mqttBack || r.sent < *f.mqttBack);
           });
  };
  std::size_t failed = 0, excused = 0, late = 0;
  for (const auto& r : results) {
    const bool answer = r.end == ending::success || r.end == ending::failure;
    if (!answer && lostWithTheBroker(r)) {
      ++excused;
      continue;
    }
    failed += r.end == ending::failure;
    if ((!answer || r.done - r.sent > callLimit) && late++ < 10) {
      ADD_FAILURE() << "not answered in time: " << describe(r, origin);
    }
  }
  EXPECT_EQ(late, 0u) << late << " requests in all were not answered in time";
  EXPECT_GT(failed, 0u) << "the faults went unnoticed";

  // Back as soon as the service is: the first success within 2 s, and every
  // request sent from 2 s after its return until the next fault succeeds.
  std::ostringstream recoveries;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    if (f.kind == Fault::broker) {
      ASSERT_TRUE(f.mqttBack);
      EXPECT_LE(*f.mqttBack - f.back, mqttReturnLimit);
      recoveries << " " << f.what << ": MQTT answered " << seconds(*f.mqttBack - f.back) << " s after;";
      continue;
    }
    std::optional<clock::time_point> firstSuccess;
    std::size_t lateFailures = 0;
    for (const auto& r : results) {
      if (r.end == ending::success && r.done >= f.back && (!firstSuccess || r.done < *firstSuccess))
        firstSuccess = r.done;
      if (r.end != ending::success && r.sent >= f.back + recoveryLimit && r.sent < f.end && lateFailures++ < 5) {
        ADD_FAILURE() << "failed after the recovery: " << describe(r, origin);
      }
    }
    ASSERT_TRUE(firstSuccess);
    EXPECT_LE(*firstSuccess - f.back, recoveryLimit)
        << "first success " << seconds(*firstSuccess - f.back) << " s after the return";
    EXPECT_EQ(lateFailures, 0u);
    recoveries << " " << f.what << ": first success " << seconds(*firstSuccess - f.back) << " s after;";
  }

  // Files and threads come back to the baseline once the connections are gone.
  const auto settled = [&] {
    const Usage now = usageOf(host);
    return now.fds <= baseline.fds + 1 && now.threads <= baseline.threads + 4;
  };
  const bool returned = sms_test::wait_until(settled, 20s);
  const Usage end = usageOf(host);
  EXPECT_TRUE(returned) << "files " << end.fds << " (baseline " << baseline.fds << "), threads " << end.threads
                        << " (baseline " << baseline.threads << ")\n"
                        << openFiles(host);

  std::cout << "chaos: " << clients << " connections (" << httpClients << " HTTP, " << mqttClients << " MQTT), "
            << results.size() << " requests in " << seconds(faults.back().end - origin) << " s, " << failed
            << " failed, " << excused << " MQTT requests lost with the broker;" << recoveries.str() << " files "
            << baseline.fds << " -> " << end.fds << ", threads " << baseline.threads << " -> " << end.threads << "\n";
  if (HasFailure()) std::cerr << stack.logs();
}

} // namespace
} // namespace e2e
