// sms-emulator: serves the media service's RPC methods from in-memory state.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <pthread.h>

#include "kavix_version.h"
#include "media_service.h"
#include "rpc_server/rpc_server.h"

namespace {

// Applies to every call, "hello" included, because serve() looks at it before the method.
enum class fail_mode { none, no_answer, error, drop };

struct options {
  std::string listen = "127.0.0.1";
  long port = 9527;
  long delay_ms = 0;
  fail_mode fail = fail_mode::none;
  std::vector<std::string> preload; // "app/stream"
};

const char* usage = "usage: sms-emulator [--port N] [--listen ADDRESS] [--delay-ms D]\n"
                    "                    [--fail none|no-answer|error|drop] [--preload APP/STREAM[,APP/STREAM...]]\n"
                    "       sms-emulator --version | --help\n";

// Never returns, so callers need no error path after it; bad usage exits with 2.
[[noreturn]] void usage_exit(const std::string& why) {
  std::cerr << "sms-emulator: " << why << "\n" << usage;
  std::exit(2);
}

// The whole text must be the number: for "12x" stol uses 2 of 3 characters, which is refused. Text
// that is no number, or too large for a long, throws and is sent to the same refusal through used
// = 0.
long number(const std::string& flag, const std::string& text, long lo, long hi) {
  std::size_t used = 0;
  long v = 0;
  try {
    v = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || v < lo || v > hi) usage_exit("bad value for " + flag + ": " + text);
  return v;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Acts as soon as it is reached, so a bad option further left is reported first.
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    if (flag == "--version") {
      const std::string commit = KAVIX_GIT_COMMIT;
      std::cout << "sms-emulator " << KAVIX_VERSION << (commit.empty() ? "" : " (commit " + commit + ")") << std::endl;
      std::exit(0);
    }
    static const char* const value_flags[] = {"--port", "--listen", "--delay-ms", "--fail", "--preload"};
    // Tested before the value is looked for, so an unknown last option is called unknown and not
    // short of a value.
    if (std::find(std::begin(value_flags), std::end(value_flags), flag) == std::end(value_flags))
      usage_exit("unknown option: " + flag);
    if (i + 1 >= argc) usage_exit("missing value for " + flag);
    // Taken as it stands, even when it looks like an option: "--port --help" is a bad port value.
    const std::string value = argv[++i];
    if (flag == "--port") {
      o.port = number(flag, value, 0, 65535);
    } else if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--delay-ms") {
      o.delay_ms = number(flag, value, 0, 3600L * 1000);
    } else if (flag == "--fail") {
      if (value == "none")
        o.fail = fail_mode::none;
      else if (value == "no-answer")
        o.fail = fail_mode::no_answer;
      else if (value == "error")
        o.fail = fail_mode::error;
      else if (value == "drop")
        o.fail = fail_mode::drop;
      else
        usage_exit("unknown failure mode: " + value);
    } else if (flag == "--preload") {
      std::size_t start = 0;
      // With <=, a trailing comma still yields one last, empty item, which is refused below.
      // "live/a,live/b" adds two streams, and a repeated --preload adds to the list.
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t slash = item.find('/');
        // Both sides of the first slash must be non-empty. Later slashes belong to the stream:
        // main() splits "a/b/c" into "a" and "b/c".
        if (slash == 0 || slash == std::string::npos || slash + 1 == item.size())
          usage_exit("bad stream for --preload (want APP/STREAM): " + item);
        o.preload.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  return o;
}

// Answers one call: the injected failure first, then "hello", then the media service, whose events
// are published to the server's "media_event" before the answer is returned.
sms_rpc::answer serve(const options& o, sms_emu::media_service& svc, sms_rpc::rpc_server& server,
                      const sms_rpc::incoming_call& c) {
  using sms_rpc::answer;
  switch (o.fail) {
  case fail_mode::no_answer:
    return answer::none();
  case fail_mode::error:
    return answer::error(1, "injected failure");
  case fail_mode::drop:
    return answer::close();
  case fail_mode::none:
    break;
  }
  // Answered here without a look at the arguments; the media service is not asked.
  if (c.method == "hello") return answer::value(true);
  if (c.method.empty() || !sms_emu::media_service::has_method(c.method)) {
    // Eight hex digits and the terminator fit. The id stands in for the name in the error text
    // when the call has no method name.
    char id[16];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(c.function_id));
    return answer::error(1, std::string("unknown function: ") + (c.method.empty() ? id : c.method));
  }
  const auto args = c.string_args();
  if (args.size() != 1) return answer::error(1, "invalid arguments: expected one text");
  // Argument errors come out of handle() as std::invalid_argument; the server answers them with code 1.
  auto out = svc.handle(c.method, args[0]);
  // Runs on the server's I/O thread, so the events leave before the answer.
  for (const auto& e : out.events) server.publish("media_event", e);
  return answer::value(out.answer);
}

} // namespace

// Start order matters: signals are blocked, streams preloaded, and only then is the server made
// and given its handler. The main thread then just waits for a signal.
int main(int argc, char** argv) {
  const options o = parse(argc, argv);

  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  // Threads inherit the mask of the thread that creates them, so a thread started before this
  // block could still take the signal, and its default action would end the process without the
  // shutdown below.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sms_emu::media_service svc;
  // Done before the server exists, so no call can find the service without these streams.
  for (const auto& s : o.preload) {
    const auto slash = s.find('/');
    svc.preload(s.substr(0, slash), s.substr(slash + 1));
  }

  std::unique_ptr<sms_rpc::rpc_server> server;
  try {
    // The cast loses nothing, since parse() limits the port to 0 to 65535.
    server = std::make_unique<sms_rpc::rpc_server>(o.listen, static_cast<std::uint16_t>(o.port));
  } catch (const std::exception& e) {
    std::cerr << "sms-emulator: cannot listen on " << o.listen << ":" << o.port << ": " << e.what() << "\n";
    return 1;
  }
  server->register_names({"hello", "getSmsConfig", "setSmsConfig", "getConfig", "setConfig", "getMediaList",
                          "closeStream", "isOnline", "startRecord", "stopRecord", "isRecording", "createGBDevice",
                          "destroyGBDevice"});
  server->set_recording(false); // a long-running service must not keep every frame
  const auto delay = std::chrono::milliseconds(o.delay_ms);
  auto* srv = server.get();
  // The handler refers to o, svc and the server itself, so all three must outlive its calls; o and
  // svc are declared before the server and are still there when it is reset. The delay holds back
  // only the answer: serve() has already published the events by then.
  server->set_handler([&o, &svc, srv, delay](const sms_rpc::incoming_call& c) {
    auto a = serve(o, svc, *srv, c);
    return delay.count() > 0 ? std::move(a).after(delay) : a;
  });

  // Prints the port the server reports, not the option, which may be 0. endl flushes, so the line
  // reaches a pipe at once.
  std::cout << "sms-emulator listening on " << o.listen << ":" << server->port() << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM is pending, then takes it as an ordinary return value, so the
  // shutdown runs as normal code and not in a signal handler.
  sigwait(&stop_signals, &sig);
  server.reset(); // closes every connection and joins the I/O thread
  std::cerr << "sms-emulator: stopped by signal " << sig << "\n";
  return 0;
}
