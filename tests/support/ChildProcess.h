#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mervalox::testing {

// A program run as a child for a cross-process test: its standard input and output are pipes to
// the test, its standard error goes to a file. Destroying it kills the child (SIGKILL) if it
// still runs and reaps it.
class ChildProcess {
 public:
  // `environment` holds NAME=value entries added to (or replacing those of) this process's.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& stderrPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until `count` lines equal to `line` have arrived on the child's standard output, in
  // all, at most `timeout`. False if they did not.
  bool WaitForLines(const std::string& line, int count, std::chrono::milliseconds timeout);
  // The first line that arrived, waiting at most `timeout` for one.
  std::string FirstLine(std::chrono::milliseconds timeout);
  // The first line that begins with `prefix`, waiting at most `timeout` for one; empty if none.
  std::string LineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout);

  // Ends the child's standard input (the test server then stops).
  void CloseInput();
  void Signal(int signal);
  // The exit status as waitpid reports it, or nothing if the child still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
};

// A fresh directory for one test, removed with everything in it when destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file, or empty.
std::string ReadFile(const std::string& path);

// Waits, at most `timeout`, until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling interval
  }
  return true;
}

// The resident set size of process `pid` in kilobytes, as VmRSS of /proc/<pid>/status says;
// nothing if it cannot be read.
std::optional<long> ResidentKilobytes(pid_t pid);

// The number of descriptors process `pid` has open, from /proc/<pid>/fd; -1 if it cannot be read.
int OpenDescriptors(pid_t pid);

}  // namespace mervalox::testing
