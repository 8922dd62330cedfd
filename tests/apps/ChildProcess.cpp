/*
 * Runs a program as a child process and captures its output and error text through two pipes, so
 * that a test can read lines, send signals and collect the exit status within a time limit.
 * ReadLine and Finish both draw on Pump, which appends whatever has arrived to the shared buffers.
 * Once Finish has reaped the child, status_ is set and the pid is no longer signalled.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mervalox::testing {
namespace {

void ClosePipe(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after envText is complete, since growing the vector could move the
  // strings.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) Fail("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    Fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 stay open across exec, while O_CLOEXEC closes the original pipe ends in
  // the child.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child starts with no signal blocked, whatever the test's threads have blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int error = posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends had to be closed first: while one stayed open, reading would never
  // reach end of file.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawn returns its error instead of setting errno. The destructor does not run when this
  // constructor throws, so the read ends are closed here.
  if (error != 0) {
    ClosePipe(outFd_);
    ClosePipe(errFd_);
    pid_ = -1;
    throw std::system_error(error, std::generic_category(), "posix_spawn " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  ClosePipe(outFd_);
  ClosePipe(errFd_);
}

// Handles one round of arriving output. False means both pipes have ended; true also covers a
// timeout or a failed poll, so callers check the deadline themselves.
bool ChildProcess::Pump(Clock::time_point deadline) {
  while (outFd_ >= 0 || errFd_ >= 0) {
    // poll ignores negative descriptors and reports no events for them, so an ended pipe can stay
    // in the array.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ClosePipe(i == 0 ? outFd_ : errFd_);
      }
    }
    return true;
  }
  return false;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The search resumes behind the last line returned. Text without a closing newline is not
    // returned as a line but stays in out_.
    const std::size_t newline = out_.find('\n', lineStart_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(lineStart_, newline - lineStart_);
      lineStart_ = newline + 1;
      return line;
    }
    if (Clock::now() >= deadline || !Pump(deadline)) return std::nullopt;
  }
}

std::optional<int> ChildProcess::Finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && Pump(deadline)) {
  }
  // The outputs have ended, so the child is exiting; wait for that too, within the bound.
  while (!status_) {
    int status = 0;
    // Even past the deadline this check runs once, so a child that has already exited still
    // reports its status.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  // After reaping, the system may give the same pid to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              std::chrono::milliseconds timeout) {
  ChildProcess child(argv, environment);
  RunResult result;
  // On a timeout the status is empty, the text gathered so far is still returned, and the child's
  // destructor kills the process.
  result.status = child.Finish(timeout);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace mervalox::testing
