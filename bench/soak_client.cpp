// soak_client: a long mixed load of HTTP and MQTT requests against a running
// kavix-host, with the host's resident memory, open files and threads printed
// at the start, every --report-every requests and at the end, then the
// requests that did not succeed, by kind. bench/soak.sh starts the stack,
// injects the faults and runs this.
//
//   SMS_RPC_SECRET=S soak_client --http-port N --mqtt-port N --host-pid PID
//       [--requests 1000000] [--http-clients 56] [--mqtt-clients 8] [--report-every 100000]
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "load_client.h"

namespace {

// parse() fills this struct from the command line and main() copies it into the load driver's
// settings, keeping the pid and the report interval for itself. The driver hands each result to a
// callback that counts it as succeeded, expected refusal or error, under one mutex. From inside
// that callback, a progress line is printed with figures read from /proc. The same counters and
// maps feed the closing summary, after the driver has been stopped.
struct options {
  std::uint16_t http_port = 0;
  std::uint16_t mqtt_port = 0;
  long host_pid = 0;
  std::uint64_t requests = 1000000;
  int http_clients = 56;
  int mqtt_clients = 8;
  std::uint64_t report_every = 100000;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "soak_client: " << why << "\n"
            << "usage: SMS_RPC_SECRET=S soak_client --http-port N --mqtt-port N --host-pid PID\n"
               "           [--requests N] [--http-clients N] [--mqtt-clients N] [--report-every N]\n";
  std::exit(2);
}

// Accepts a whole decimal number within lo..hi and exits through usage() otherwise. "10k" fails
// because end stops at the k, an empty string because end never moves. errno is cleared first
// since strtoll sets it on overflow but never resets it. The bounds passed by parse() keep its
// narrowing casts lossless.
long long number(const std::string& flag, const char* text, long long lo, long long hi) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) usage("bad value for " + flag + ": " + text);
  return v;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Each option takes a value, so a lone flag in last place ends here even if its name is
    // unknown.
    if (i + 1 >= argc) usage("missing value for " + flag);
    const char* value = argv[++i];
    if (flag == "--http-port")
      o.http_port = static_cast<std::uint16_t>(number(flag, value, 1, 65535));
    else if (flag == "--mqtt-port")
      o.mqtt_port = static_cast<std::uint16_t>(number(flag, value, 1, 65535));
    else if (flag == "--host-pid")
      o.host_pid = static_cast<long>(number(flag, value, 1, 1 << 30));
    else if (flag == "--requests")
      o.requests = static_cast<std::uint64_t>(number(flag, value, 1, 1000000000));
    else if (flag == "--http-clients")
      o.http_clients = static_cast<int>(number(flag, value, 0, 4096));
    else if (flag == "--mqtt-clients")
      o.mqtt_clients = static_cast<int>(number(flag, value, 0, 1024));
    else if (flag == "--report-every")
      o.report_every = static_cast<std::uint64_t>(number(flag, value, 1, 1000000000));
    else
      usage("unknown option: " + flag);
  }
  // Zero can only mean "not given" here: number() has already refused an explicit 0 for these
  // three.
  if (!o.http_port || !o.mqtt_port || !o.host_pid) usage("--http-port, --mqtt-port and --host-pid are required");
  if (o.http_clients + o.mqtt_clients == 0) usage("no clients");
  return o;
}

// What /proc says about the host.
struct host_figures {
  // -1 means the figure could not be read, which keeps it apart from a real count of 0.
  long rss_kb = -1;
  long threads = -1;
  long fds = -1;
};

// If the process has gone, neither /proc path opens and the fields stay -1, so the report still
// prints.
host_figures measure(long pid) {
  host_figures f;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests for a prefix. The offset 6 is the length of "VmRSS:"; atol then
    // skips the blanks and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    // Counting starts from 0 only once the directory is open; the loop leaves out "." and "..".
    f.fds = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++f.fds;
    }
    ::closedir(dir);
  }
  return f;
}

// Answers the service gives to this mix in a healthy state: they are not errors.
bool expected_refusal(const std::string& msg) {
  // Matched in full, so these texts must follow the stream and device names used in the mix and in
  // device_members. Rename one there alone and its refusals are counted as errors.
  for (const char* text : {"already recording: live/demo", "not recording: live/demo",
                           "device already exists: soak-dev", "device not found: soak-dev"}) {
    if (msg == text) return true;
  }
  return false;
}

// Adjacent literals join into one JSON object, so each piece but the last must end with its comma.
// unique_id has to equal the one destroyGBDevice sends.
const char* device_members =
    R"({"uac_ip":"10.0.0.7","uac_port":"5060","uac_code":"34020000001110000007","channel_id":"34020000001320000001",)"
    R"("uac_rtp_src_port":"40000","uas_ip":"10.0.0.1","uas_port":"5060","uas_code":"34020000002000000001",)"
    R"("uas_pwd":"soak-pw","regist_expires":"3600","unique_id":"soak-dev","app":"rtp","stream":"soak"})";

} // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  const char* secret = std::getenv("SMS_RPC_SECRET");
  if (!secret || !*secret) usage("SMS_RPC_SECRET is not set");

  sms_load::settings s;
  s.http_port = o.http_port;
  s.mqtt_port = o.mqtt_port;
  s.secret = secret;
  s.http_clients = o.http_clients;
  s.mqtt_clients = o.mqtt_clients;
  s.limit = o.requests;
  const std::string demo = R"({"app":"live","stream":"demo"})";
  // The start/stop and create/destroy pairs act on one shared stream and one shared device, so a
  // request can meet the state another client left. That is where the expected refusals come from.
  s.mix = {
      {"isOnline", demo},
      {"getConfig", R"({"key":"server_id"})"},
      {"getSmsConfig", "{}"},
      {"getMediaList", "{}"},
      {"isRecording", demo},
      {"startRecord", demo},
      {"stopRecord", demo},
      {"setConfig", R"({"key":"server_id","value":"soak"})"},
      {"createGBDevice", device_members},
      {"destroyGBDevice", R"({"unique_id":"soak-dev"})"},
  };

  // Guards the counters and both maps below. They are declared outside the try block, so they
  // outlive the driver whose callback refers to them.
  std::mutex mutex;
  std::uint64_t done = 0, succeeded = 0, refused = 0;
  std::map<std::string, std::uint64_t> errors;            // "route ending: detail"
  std::map<std::string, std::vector<double>> error_times; // the first few of each kind, seconds after the start
  const auto started = sms_load::clock::now();
  // The caller must hold the mutex. Locking it here would deadlock, because the callback calls
  // this with the lock already held.
  const auto report = [&](const char* label) {
    const host_figures f = measure(o.host_pid);
    const double elapsed = std::chrono::duration<double>(sms_load::clock::now() - started).count();
    std::uint64_t failed = 0;
    for (const auto& [kind, n] : errors) failed += n;
    std::printf("%-6s %9llu requests %8.1f s  VmRSS %7ld kB  fds %4ld  threads %4ld  errors %llu\n", label,
                static_cast<unsigned long long>(done), elapsed, f.rss_kb, f.fds, f.threads,
                static_cast<unsigned long long>(failed));
    // Redirected output is normally block-buffered; without the flush, progress lines would show
    // up late.
    std::fflush(stdout);
  };

  std::printf("soak: %llu requests, %d HTTP keep-alive connections, %d MQTT clients, host pid %ld\n",
              static_cast<unsigned long long>(o.requests), o.http_clients, o.mqtt_clients, o.host_pid);
  {
    std::lock_guard<std::mutex> lock(mutex);
    report("start");
  }
  try {
    sms_load::load driver(s, [&](const sms_load::result& r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      if (r.end == sms_load::ending::success) {
        ++succeeded;
      } else if (r.end == sms_load::ending::failure && expected_refusal(r.detail)) {
        ++refused;
      } else {
        std::string kind = std::string(sms_load::name_of(r.via)) + " " + sms_load::name_of(r.end) + ": " + r.detail;
        // Details can vary without limit, so after 64 kinds a new one is counted under "other",
        // making 65 entries at most. Kinds already known keep their own count.
        if (errors.size() >= 64 && !errors.count(kind)) kind = "other";
        ++errors[kind];
        // when they happened, to set beside the faults' times
        auto& times = error_times[kind];
        // Uses the time the request was sent, not when its result arrived, so the stored times
        // need not be in ascending order.
        if (times.size() < 8) times.push_back(std::chrono::duration<double>(r.sent - started).count());
      }
      // With the defaults this prints at 100000, 200000 and so on up to 900000; the one at 1000000
      // is left to the "end" report.
      if (done % o.report_every == 0 && done != o.requests) report("");
    });
    driver.start();
    // 5 s per request at most, but a run of a million takes minutes: bounded generously
    if (!driver.wait_done(std::chrono::hours(2))) std::fprintf(stderr, "soak_client: the load did not end in time\n");
    driver.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_client: %s\n", e.what());
    return 1;
  }

  std::lock_guard<std::mutex> lock(mutex);
  report("end");
  const double elapsed = std::chrono::duration<double>(sms_load::clock::now() - started).count();
  std::printf("%llu succeeded, %llu refused by the service as the mix expects, %.0f requests/s\n",
              static_cast<unsigned long long>(succeeded), static_cast<unsigned long long>(refused),
              static_cast<double>(done) / elapsed);
  std::printf("errors by kind:%s\n", errors.empty() ? " none" : "");
  for (const auto& [kind, n] : errors) {
    std::printf("  %10llu  %s (sent at", static_cast<unsigned long long>(n), kind.c_str());
    for (const double t : error_times[kind]) std::printf(" %.1f", t);
    // With 12 errors of a kind, eight times are printed and " ..." stands for the other four.
    std::printf("%s s)\n", n > error_times[kind].size() ? " ..." : "");
  }
  // Counted errors do not change the exit status: 1 is for an exception, 2 for bad arguments or a
  // missing secret.
  return 0;
}
