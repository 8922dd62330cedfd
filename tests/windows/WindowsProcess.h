#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mervalox::testing {

// A Windows program run as a child for a test that crosses a process boundary. It inherits this
// process's environment; its standard input is a pipe from the test, its standard output and
// standard error pipes the test reads (each on a thread of its own, as anonymous pipes cannot be
// waited on with a deadline). Every wait is bounded. Destroying it ends the child
// (TerminateProcess, by its handle) if it still runs.
class WindowsProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `arguments`, each quoted as Windows programs parse them. Throws
  // std::system_error when it cannot start.
  explicit WindowsProcess(const std::wstring& program, const std::vector<std::wstring>& arguments = {});
  ~WindowsProcess();
  WindowsProcess(const WindowsProcess&) = delete;
  WindowsProcess& operator=(const WindowsProcess&) = delete;

  DWORD Pid() const { return pid_; }

  // The next line of standard output not yet returned, without its line end; empty when none
  // came within `timeout` or the output ended first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits until `count` lines equal to `line` have arrived on standard output, in all, at most
  // `timeout`. False if they did not.
  bool WaitForLines(const std::string& line, int count, std::chrono::milliseconds timeout);

  // Ends the child's standard input.
  void CloseInput();
  // Ends the child at once, as a crash or a user's kill would (TerminateProcess).
  void Terminate(UINT exitCode = 9);
  // Waits at most `timeout` for the child to exit, then for its outputs to end. Its exit code,
  // or empty while it still runs.
  std::optional<DWORD> WaitExit(std::chrono::milliseconds timeout);

  // What the child has written so far.
  std::string Out() const;
  std::string Err() const;

 private:
  struct Output {
    std::string text;
    bool ended = false;
  };
  void Drain(HANDLE pipe, Output& output);

  DWORD pid_ = 0;
  HANDLE process_ = nullptr;
  HANDLE input_ = INVALID_HANDLE_VALUE;
  mutable std::mutex mutex_;  // guards the outputs and `nextLine_`
  std::condition_variable changed_;
  Output out_;
  Output err_;
  std::size_t nextLine_ = 0;
  std::thread outReader_;
  std::thread errReader_;
};

// The directory this test program was started from, with a trailing backslash: the build puts
// the programs the tests start beside it.
std::wstring ProgramDirectory();

// Whether this runs under Wine, which differs from Windows in what the tests say.
bool UnderWine();

// The handles this process holds (GetProcessHandleCount; under Wine, which answers that with 0,
// the entries of the system's handle table that name this process). 0 when they cannot be
// counted.
std::size_t HandlesHeld();

// The threads process `pid` has now (a Toolhelp snapshot). 0 when they cannot be counted.
std::size_t ThreadsOf(DWORD pid);

}  // namespace mervalox::testing
