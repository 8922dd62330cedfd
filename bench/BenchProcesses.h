// The processes and directory a benchmark across processes runs with: a private directory for
// its sockets and the bench server program as a child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorl/ipc/UnixSocketTransport.h"

namespace mervalox_bench {

// The modules of the bench server's service, for raw peers' hellos.
inline const std::vector<std::string> kServiceModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A private directory for the sockets, removed at the end.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mervalox-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Makes a directory private to the user in `directory` the runtime directory of this process and
// of the bench server it starts, and this process's transport over it: made after, as it reads
// its settings from the environment when it is made. Returns the directory's path.
inline std::string UsePrivateRuntimeDirectory(const PrivateDirectory& directory) {
  const std::string runtimeDirectory = directory.Path() + "/runtime";
  std::filesystem::create_directory(runtimeDirectory);
  std::filesystem::permissions(runtimeDirectory, std::filesystem::perms::owner_all);
  setenv("MERVALOX_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
  quorl::ipc::SetTransport(quorl::ipc::MakeUnixSocketTransport());
  return runtimeDirectory;
}

// Lets this process open as many descriptors as the system allows it, for a connection each of
// many clients.
inline void RaiseDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// The bench server program, started with the private runtime directory; it ends when its
// standard input closes.
class ServerProcess {
 public:
  // `environment` holds NAME=value settings for the server alone.
  ServerProcess(const std::string& program, const std::string& runtimeDirectory,
                const std::vector<std::string>& environment = {}) {
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    pid_ = fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      dup2(toServer[0], STDIN_FILENO);
      dup2(fromServer[1], STDOUT_FILENO);
      setenv("MERVALOX_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
      for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
      _exit(127);
    }
    close(toServer[0]);
    close(fromServer[1]);
    stdin_ = toServer[1];
    stdout_ = fromServer[0];
  }

  // Waits, at most `limit`, for the server to say that the service is offered.
  bool WaitUntilReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (seen.find("ready\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t Pid() const { return pid_; }

  ~ServerProcess() {
    close(stdin_);
    close(stdout_);
    // It leaves when its standard input closes; a server that hangs is ended after a bound.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace mervalox_bench
