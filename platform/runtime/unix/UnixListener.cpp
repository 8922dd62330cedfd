// Where a service lives on POSIX: a socket file in the runtime directory, and its accepting.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "../RuntimeRecords.h"
#include "RuntimeDirectory.h"
#include "UnixChannel.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {
namespace {

using unix_socket::CheckServiceName;
using unix_socket::CheckSocketPathLength;
using unix_socket::PrepareRuntimeDirectory;
using unix_socket::RemoveRuntimeDirectoryIfEmpty;
using unix_socket::RuntimeDirectoryPath;
using unix_socket::SocketPathOf;

constexpr const char* kNoDescriptorLeft =
    "the server has no file descriptor left for another connection (raise its limit of open files, or serve "
    "fewer clients at once)";
// A lock file that a stopping server removed while this one waited for it is opened afresh; a
// server losing this race this often is told the name is in use.
constexpr int kLockAttempts = 8;
// A runtime directory that a stopping server removed, empty, while this one made sure of it or
// took its lock there is made afresh, as often as this.
constexpr int kDirectoryAttempts = 8;

std::string ErrnoText() { return std::strerror(errno); }

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// Takes the lock file beside the socket, which makes "is it served?" and "replace the stale socket"
// one step among servers. Returns its descriptor, or -1 with `failure` set.
int TakeLock(const std::string& lockPath, const std::string& name, const std::string& path,
             Failure& failure) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = {FailureKind::kUnusableDirectory, "cannot open " + lockPath + ": " + ErrnoText()};
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      failure =
          errno == EWOULDBLOCK
              ? Failure{FailureKind::kAlreadyServed, "service " + name + " is already served at " + path}
              : Failure{FailureKind::kOther, "cannot lock " + lockPath + ": " + ErrnoText()};
      close(fd);
      return -1;
    }
    // A server that stopped removes its lock file while it still holds it: the file locked here
    // must still be the one at the path.
    struct stat held {};
    const std::optional<FileId> atPath = IdOf(lockPath);
    if (fstat(fd, &held) == 0 && atPath && *atPath == FileId{held.st_dev, held.st_ino}) return fd;
    close(fd);
  }
  failure = {FailureKind::kAlreadyServed, "service " + name + " is being started and stopped at " + path};
  return -1;
}

// Binds `fd` to `address`, replacing a stale socket (nobody accepts on it) but never a live one.
std::optional<Failure> BindReplacingStale(int fd, const sockaddr_un& address,
                                          const std::string& serviceName) {
  const std::string path = address.sun_path;
  const auto other = [](std::string text) { return Failure{FailureKind::kOther, std::move(text)}; };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return std::nullopt;
  if (errno != EADDRINUSE) return other("cannot bind " + path + ": " + ErrnoText());
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
    return other(path + " exists and is not a socket (remove it)");
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return other("cannot make a socket: " + ErrnoText());
  const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int probeErrno = errno;
  close(probe);
  if (connected == 0 || probeErrno == EAGAIN)
    return Failure{FailureKind::kAlreadyServed, "service " + serviceName + " is already served at " + path};
  if (probeErrno != ECONNREFUSED)
    return other("cannot tell whether " + path + " is still served: " + std::strerror(probeErrno) +
                 " (remove it if not)");
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return std::nullopt;
  return other("cannot bind " + path + ": " + ErrnoText());
}

class UnixListener final : public Listener {
 public:
  // `madeDirectory` names the runtime directory when this server made it, and is empty otherwise.
  UnixListener(std::string name, std::string path, int lockFd, std::string madeDirectory)
      : name_(std::move(name)),
        path_(std::move(path)),
        madeDirectory_(std::move(madeDirectory)),
        lockFd_(lockFd),
        spareFd_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~UnixListener() override {
    Close();
    if (fd_ >= 0) close(fd_);
    // Here, not in `Close`: the accepting thread may be closing and reopening it until it has left.
    if (spareFd_ >= 0) close(spareFd_);
  }

  bool Bind(const std::string& name, Failure& failure) {
    // Not blocking, so that a client that gave up between `poll` and `accept` holds nobody up.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      failure = {FailureKind::kOther, "cannot make a socket: " + ErrnoText()};
      return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (auto problem = BindReplacingStale(fd_, address, name)) {
      failure = *problem;
      return false;
    }
    if (chmod(path_.c_str(), 0600) != 0 || listen(fd_, SOMAXCONN) != 0 || !(socketId_ = IdOf(path_))) {
      failure = {FailureKind::kOther, "cannot listen at " + path_ + ": " + ErrnoText()};
      unlink(path_.c_str());
      return false;
    }
    return true;
  }

  std::unique_ptr<Channel> Accept(Deadline deadline, IoResult& result) override {
    for (;;) {
      if (closed_.load()) return Ending(result, IoStatus::kClosed);
      pollfd ready{fd_, POLLIN, 0};
      const int timeout =
          deadline == Deadline::max()
              ? -1
              : static_cast<int>(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
      const int polled = poll(&ready, 1, timeout);
      if (closed_.load()) return Ending(result, IoStatus::kClosed);
      if (polled == 0 && Clock::now() >= deadline) return Ending(result, IoStatus::kTimedOut);
      if (polled <= 0) continue;
      // The accepted socket blocks: its reads wait in `recv`, bounded by a timeout.
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        result = {};
        return std::make_unique<UnixChannel>(fd);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && TurnAwayWithTheSpare()) continue;
      result = {IoStatus::kFailed, 0,
                errno == EMFILE || errno == ENFILE ? std::string(kNoDescriptorLeft) : ErrnoText()};
      return nullptr;
    }
  }

  void Close() override {
    std::lock_guard lock(closeMutex_);
    if (closed_.exchange(true)) return;
    // Wakes an `Accept` waiting in `poll`; the descriptor is closed with the listener.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    // Removed only if still this service's: a later server may have replaced a stale one.
    if (socketId_ && IdOf(path_) == socketId_) unlink(path_.c_str());
    // Unlinked while still held, so that a server starting now locks a file that is at the path.
    unlink((path_ + ".lock").c_str());
    close(lockFd_);
    // Made by this server, the directory goes too once nothing is left in it.
    if (!madeDirectory_.empty()) RemoveRuntimeDirectoryIfEmpty(madeDirectory_);
  }

  const std::string& Address() const override { return path_; }

 private:
  static std::unique_ptr<Channel> Ending(IoResult& result, IoStatus status) {
    result = {status, 0, {}};
    return nullptr;
  }

  // With no descriptor left, the longest waiting client is accepted on the spare one and turned
  // away, so that the listening socket does not stay ready and wake the accepting again and again.
  bool TurnAwayWithTheSpare() {
    if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);  // lost to another use before
    if (spareFd_ < 0) return false;
    close(spareFd_);
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const std::vector<std::uint8_t> refusal =
          wire::EncodeServerHello({wire::kProtocolVersion, false, {}, kNoDescriptorLeft, 0});
      [[maybe_unused]] const ssize_t sent =
          send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      close(fd);
      RuntimeRecord(kev_warning, "runtime/unix/UnixListener", __LINE__,
                    "quorl::ipc::stream::UnixListener::Accept",
                    "service " + name_ + " refused a connection: " + kNoDescriptorLeft);
    }
    spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }

  const std::string name_;
  const std::string path_;
  const std::string madeDirectory_;
  const int lockFd_;
  int fd_ = -1;
  int spareFd_;
  std::optional<FileId> socketId_;
  std::mutex closeMutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Listener> Listener::Open(const std::string& serviceName, Failure& failure) {
  if (auto problem = CheckServiceName(serviceName)) {
    failure = {FailureKind::kOther, *problem};
    return nullptr;
  }
  const std::string directory = RuntimeDirectoryPath();
  const std::string path = SocketPathOf(directory, serviceName);
  if (auto problem = CheckSocketPathLength(path)) {
    failure = {FailureKind::kUnusableDirectory, *problem};
    return nullptr;
  }
  bool made = false;
  int lockFd = -1;
  for (int attempt = 0; attempt < kDirectoryAttempts && lockFd < 0; ++attempt) {
    if (auto problem = PrepareRuntimeDirectory(directory, made))
      failure = *problem;
    else
      lockFd = TakeLock(path + ".lock", serviceName, path, failure);
    struct stat info {};
    if (lockFd < 0 && lstat(directory.c_str(), &info) == 0) return nullptr;  // not for want of the directory
  }
  if (lockFd < 0) return nullptr;
  auto listener = std::make_unique<UnixListener>(serviceName, path, lockFd, made ? directory : std::string());
  if (!listener->Bind(serviceName, failure)) return nullptr;
  return listener;
}

}  // namespace quorl::ipc::stream
