/*
 * Runs a program for a test and follows it through its log files and waitpid. The constructor
 * forks and executes it with its output going to two files in the given folder, which out(), err()
 * and waitForOutput() read anew each time. running(), waitForExit() and stop() learn of the end
 * through reap(), which collects the child once and sets ended_ and status_; status_ means nothing
 * before that. The destructor stops a program whose end has not been seen.
 */
#include "child_process.h"

#include <sys/prctl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  char pattern[] = "/tmp/kvx-e2e-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file(name));
}

ChildProcess::ChildProcess(std::string name, std::vector<std::string> args, const std::string& dir,
                           std::vector<std::string> env, std::vector<std::string> unset)
    : name_(std::move(name)) {
  // Keeps the logs of programs with the same name apart: openssl.1.err, then openssl.2.err.
  static int serial = 0;
  const std::string stem = dir + "/" + name_ + "." + std::to_string(++serial);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";

  // Everything exec needs is built before fork: the child may only call
  // async-signal-safe functions.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, so an entry A=2 drops the inherited A=1 but keeps AB=1.
    for (const auto& x : env) replaced = replaced || x.substr(0, x.find('=')) == key;
    for (const auto& u : unset) replaced = replaced || u == key;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // These point into the strings of `args` and `environment`, so neither vector may change before
  // the exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec applies to these descriptors only; the copies dup2 makes in the child lack the
  // flag and stay open in the program.
  const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || nul < 0) throw std::runtime_error("cannot open the log files of " + name_);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test binary that crashes takes its programs with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal, so the child checks for it
    // here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nul, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // the test blocks no signals, but be sure the child starts with none blocked
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(nul);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  ::setpgid(pid_, pid_); // also here: the child may not have run yet
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) stop(SIGTERM, std::chrono::milliseconds(5000));
}

bool ChildProcess::reap(bool block) {
  if (ended_) return true;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  ended_ = true;
  // Exit code 3 gives 3, an end by SIGKILL gives -9.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1;
  ::kill(-pid_, SIGKILL); // anything the program left behind in its group
  return true;
}

bool ChildProcess::running() { return !reap(false); }

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    // Reads once more, as the program may have written the text between the last read and its end.
    if (!running() || std::chrono::steady_clock::now() >= deadline) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  // Once the child is collected, no signal is sent and the stored status is returned.
  if (!running()) return status_;
  ::kill(-pid_, signal);
  if (!waitForExit(grace)) {
    ::kill(-pid_, SIGKILL);
    // Blocking is fine here because SIGKILL cannot be caught or ignored.
    reap(true);
  }
  return status_;
}

std::string ChildProcess::errTail(std::size_t lines) const {
  const std::string text = err();
  if (text.empty()) return text;
  std::size_t pos = text.size();
  // Steps back one newline more than `lines`, because the last line's own newline takes the first
  // step: for "a\nb\n" and 1 line it finds positions 3 and 1 and returns "b\n".
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return pos >= text.size() ? text : text.substr(pos + 1); // an empty text has no tail
}

} // namespace e2e
