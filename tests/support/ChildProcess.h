#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ProcessCpu.h"

namespace mervalox::testing {

// A program run as a child for a test that crosses a process boundary. Its standard input is a
// pipe from the test, its standard output a pipe the test reads line by line; its standard error
// goes to `stderrPath` when one is named (for logs that several children share), to a pipe the
// test reads otherwise. Every wait is bounded. Destroying it kills the child (SIGKILL) by its pid
// if it still runs, and reaps it (waiting at most 10 s).
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` (looked up in $PATH when it names no directory) with `arguments`, with the
  // NAME=value entries of `environment` added to (or replacing those of) this process's
  // environment. Throws std::system_error when it cannot start.
  explicit ChildProcess(const std::string& program, const std::vector<std::string>& arguments = {},
                        const std::vector<std::string>& environment = {}, const std::string& stderrPath = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard output not yet returned, without its newline; empty when none
  // came within `timeout` or the output ended first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits until `count` lines equal to `line` have arrived on standard output, in all, at most
  // `timeout`. False if they did not.
  bool WaitForLines(const std::string& line, int count, std::chrono::milliseconds timeout);
  // The first line of standard output that begins with `prefix`, waiting at most `timeout` for
  // one; empty if none came.
  std::optional<std::string> LineStartingWith(const std::string& prefix, std::chrono::milliseconds timeout);

  // Ends the child's standard input (the test servers then stop).
  void CloseInput();
  // Sends `signal` unless the child has been reaped.
  void Signal(int signal);
  // Waits at most `timeout` for the child to exit, reading its outputs meanwhile and then to their
  // end. Returns its exit status, or 128 + the signal that ended it; empty while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // All the child has written to standard output so far.
  const std::string& Out() const { return out_; }
  // All the child has written to standard error so far; empty when it goes to a file.
  const std::string& Err() const { return err_; }

 private:
  // Reads what the open output pipes hold, waiting for something until `deadline`. False once
  // both have ended.
  bool Pump(Clock::time_point deadline);
  // Pumps until `found` holds or `timeout` has passed or the output has ended.
  template <typename Found>
  bool PumpUntil(Found found, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int input_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t nextLine_ = 0;
  std::optional<int> status_;
};

// Runs `program` to its end, its standard input empty: its exit status as WaitExit reports it
// (empty when it outlived `timeout`, and then it is killed) and its outputs.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult Run(const std::string& program, const std::vector<std::string>& arguments = {},
              const std::vector<std::string>& environment = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The resident set size of process `pid` in kilobytes, as VmRSS of /proc/<pid>/status says;
// nothing if it cannot be read.
std::optional<long> ResidentKilobytes(pid_t pid);

// The peak resident set size of process `pid` in kilobytes, as VmHWM of /proc/<pid>/status says;
// nothing if it cannot be read.
std::optional<long> PeakResidentKilobytes(pid_t pid);

// The address space of process `pid` in kilobytes, as VmSize of /proc/<pid>/status says; nothing
// if it cannot be read.
std::optional<long> AddressSpaceKilobytes(pid_t pid);

// Context switches of all threads of process `pid` so far, voluntary and not, summed over
// /proc/<pid>/task/*/status.
long ContextSwitches(pid_t pid);

// The number of threads of process `pid`; -1 if it cannot be read.
int ThreadCount(pid_t pid);

// The number of descriptors process `pid` has open, from /proc/<pid>/fd; -1 if it cannot be read.
int OpenDescriptors(pid_t pid);

}  // namespace mervalox::testing
