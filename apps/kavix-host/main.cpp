// kavix-host: loads plugins and serves them over HTTP and MQTT until SIGINT
// or SIGTERM (then drains: see docs/operations.md); SIGHUP reads the --config
// file's log settings again. See README.md.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <Poco/Logger.h>

#include "host_app.h"
#include "host_log.h"

int main(int argc, char** argv) {
  // glibc raises its mmap threshold to 32 MiB after the first large buffer is
  // freed; from then on request bodies, their parameters and the calls made
  // of them come from the heap arenas, which keep them after a burst. A fixed
  // threshold keeps every buffer from 256 KiB up in its own mapping, given
  // back to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Signals are taken by sigwait below; every thread made from here on
  // inherits the mask, so none of them is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN); // a peer gone mid-write is an error return, not the end

  kavix_host::CommandLine cmd;
  try {
    cmd = kavix_host::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kavix_host::StartupError& e) {
    std::cerr << "kavix-host: " << e.what() << std::endl;
    return e.status();
  }
  if (cmd.help) {
    std::cout << kavix_host::usageText();
    return 0;
  }
  if (cmd.version) {
    std::cout << kavix_host::versionText("kavix-host") << std::endl;
    return 0;
  }
  // the flags' values were checked by parseCommandLine
  kavix_host::setupLogging(kavix_host::parseLogLevel(cmd.logLevel.value_or("information")),
                           kavix_host::parseLogFormat(cmd.logFormat.value_or("plain")));

  kavix_host::HostApp app;
  try {
    app.start(cmd);
  } catch (const kavix_host::StartupError& e) {
    std::cerr << "kavix-host: " << e.what() << std::endl;
    app.shutdown();
    return e.status();
  } catch (const std::exception& e) {
    std::cerr << "kavix-host: start failed: " << e.what() << std::endl;
    app.shutdown();
    return 1;
  } catch (...) {
    std::cerr << "kavix-host: start failed with an unknown exception" << std::endl;
    app.shutdown();
    return 1;
  }
  const char* scheme = app.settings().http.tlsCertFile.empty() ? "http://" : "https://";
  std::cout << "kavix-host listening on " << scheme << app.settings().http.address << ":" << app.httpPort()
            << std::endl;

  int signal = 0;
  for (;;) {
    sigwait(&stopSignals, &signal);
    if (signal != SIGHUP) break;
    app.reload();
  }
  Poco::Logger::get(kavix_host::hostLoggerName()).information("signal %d: shutting down", signal);
  app.shutdown();
  kavix_host::tickRepeatedLogs(true); // the counts of episodes still open
  Poco::Logger::get(kavix_host::hostLoggerName()).information("stopped");
  return 0;
}
