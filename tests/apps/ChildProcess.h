#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mervalox::testing {

// A program run as a child process, its standard output and error read through pipes. Every
// wait is bounded; a child still running when the object goes is killed by its pid and reaped.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv[0]` with `argv`, the environment of this process with `environment` over it,
  // and standard input from /dev/null. Throws std::system_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, without its newline; empty when none came in `timeout`
  // or the output ended first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Reads both outputs to their end and waits for the exit; the exit status, or 128 + the
  // signal that ended it; empty when it did not end within `timeout`.
  std::optional<int> Finish(std::chrono::milliseconds timeout);

  void Signal(int signal);

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  // Reads what is ready on the open pipes, waiting until `deadline`; false once both ended.
  bool Pump(Clock::time_point deadline);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lineStart_ = 0;
  std::optional<int> status_;
};

// Runs a program to its end: its exit status (empty when it outlived `timeout`) and its outputs.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& environment = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace mervalox::testing
