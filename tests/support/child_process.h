#pragma once
// A child program run by a test: its own process group, standard output and
// error in files of the test's folder, and killed (group-wide) when the
// object goes, whatever happened to the test.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;

private:
  std::string path_;
};

class ChildProcess {
public:
  // args[0] is the program's path; `env` entries NAME=VALUE are added to
  // (or replace those of) the test's environment; names in `unset` are removed.
  ChildProcess(std::string name, std::vector<std::string> args, const std::string& dir,
               std::vector<std::string> env = {}, std::vector<std::string> unset = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  bool running();
  std::string out() const;
  std::string err() const;

  // Until standard output holds `text`; false when the time is up or the
  // program ended first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Until the program ends by itself; false when the time is up.
  bool waitForExit(std::chrono::milliseconds limit);

  // The signal to the whole group, then a bounded wait; SIGKILL if it is still
  // there. Returns the exit status (>= 0) or minus the signal that ended it.
  int stop(int signal, std::chrono::milliseconds grace = std::chrono::milliseconds(8000));
  void kill() { stop(9, std::chrono::milliseconds(0)); }
  // After the program ended: the status as stop() reports it.
  int status() const { return status_; }

  // The last lines of standard error, for failure messages.
  std::string errTail(std::size_t lines = 40) const;

private:
  bool reap(bool block);

  std::string name_;
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

std::string readFile(const std::string& path);

} // namespace e2e
