#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace mervalox::testing {
namespace {

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Calls `each` with every complete line of `text` until it returns true; true if one did.
template <typename Each>
bool AnyLine(const std::string& text, Each each) {
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (each(std::string_view(text).substr(start, end - start))) return true;
  }
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& stderrPath) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& text : environment) variables[text.substr(0, text.find('='))] = text;
  std::vector<std::string> envText;
  for (auto& [name, text] : variables) envText.push_back(text);
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (stderrPath.empty() && ::pipe2(err, O_CLOEXEC) != 0)) {
    const int error = errno;
    for (int* pair : {in, out, err}) {
      Close(pair[0]);
      Close(pair[1]);
    }
    Fail(error, "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (stderrPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // The child starts with no signal blocked, whatever the test's threads have blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int failed = posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  Close(in[0]);
  Close(out[1]);
  Close(err[1]);
  input_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (failed != 0) {
    Close(input_);
    Close(outFd_);
    Close(errFd_);
    pid_ = -1;
    Fail(failed, "cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));  // a killed child goes at once unless stuck in the kernel
  }
  Close(input_);
  Close(outFd_);
  Close(errFd_);
}

bool ChildProcess::Pump(Clock::time_point deadline) {
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // poll skips a closed (-1) entry
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        Close(i == 0 ? outFd_ : errFd_);
      }
    }
    return true;
  }
  return false;
}

template <typename Found>
bool ChildProcess::PumpUntil(Found found, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!found()) {
    if (Clock::now() >= deadline || !Pump(deadline)) return false;
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::size_t newline = std::string::npos;
  if (!PumpUntil([&] { return (newline = out_.find('\n', nextLine_)) != std::string::npos; }, timeout))
    return std::nullopt;
  std::string line = out_.substr(nextLine_, newline - nextLine_);
  nextLine_ = newline + 1;
  return line;
}

bool ChildProcess::WaitForLines(const std::string& line, int count, std::chrono::milliseconds timeout) {
  return PumpUntil(
      [&] {
        int seen = 0;
        return AnyLine(out_, [&](std::string_view each) { return each == line && ++seen >= count; });
      },
      timeout);
}

std::optional<std::string> ChildProcess::LineStartingWith(const std::string& prefix,
                                                          std::chrono::milliseconds timeout) {
  std::string found;
  if (!PumpUntil(
          [&] {
            return AnyLine(out_, [&](std::string_view each) {
              if (each.substr(0, prefix.size()) != prefix) return false;
              found = each;
              return true;
            });
          },
          timeout))
    return std::nullopt;
  return found;
}

void ChildProcess::CloseInput() { Close(input_); }

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Reading the outputs meanwhile keeps a child that writes much from blocking on a full pipe.
    const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
    if (!Pump(slice)) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval
  }
  // All the child wrote is in the pipes now; take it without waiting for descendants that may
  // hold them open.
  std::size_t before = 0;
  do {
    before = out_.size() + err_.size();
  } while (Pump(Clock::now()) && out_.size() + err_.size() != before);
  return status_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments, environment);
  child.CloseInput();
  RunResult result;
  result.status = child.WaitExit(timeout);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return error ? -1 : count;
}

namespace {

// The first number after `field` in /proc/<pid>/status, or nothing.
std::optional<long> StatusFigure(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> ResidentKilobytes(pid_t pid) { return StatusFigure(pid, "VmRSS:"); }

std::optional<long> PeakResidentKilobytes(pid_t pid) { return StatusFigure(pid, "VmHWM:"); }

std::optional<long> AddressSpaceKilobytes(pid_t pid) { return StatusFigure(pid, "VmSize:"); }

long ContextSwitches(pid_t pid) {
  long switches = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (std::string_view field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
        if (line.rfind(field, 0) == 0) switches += std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
  }
  return switches;
}

int ThreadCount(pid_t pid) { return static_cast<int>(StatusFigure(pid, "Threads:").value_or(-1)); }

}  // namespace mervalox::testing
