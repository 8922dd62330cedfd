// Opening a channel to a service on POSIX: its socket in the runtime directory, by a deadline.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RuntimeDirectory.h"
#include "UnixChannel.h"

namespace quorl::ipc::stream {

std::unique_ptr<Channel> Dial(const std::string& serviceName, Deadline deadline, Failure& failure) {
  if (auto problem = unix_socket::CheckServiceName(serviceName)) {
    failure = {FailureKind::kOther, *problem};
    return nullptr;
  }
  const std::string path = unix_socket::SocketPathOf(unix_socket::RuntimeDirectoryPath(), serviceName);
  if (auto problem = unix_socket::CheckSocketPathLength(path)) {
    failure = {FailureKind::kUnusableDirectory, *problem};
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure = {FailureKind::kOther, std::string("cannot make a socket: ") + std::strerror(errno)};
    return nullptr;
  }
  auto channel = std::make_unique<UnixChannel>(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::string hint = " (is the server of " + serviceName + " running?)";
  for (;;) {
    // A connect to a server whose queue is full waits for room, bounded by the send timeout; the
    // channel's writes never wait in the kernel, so the timeout set here bounds nothing else.
    if (deadline != Deadline::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeval timeout{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return channel;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == ETIMEDOUT) break;
    if (errno == ENOENT) {
      failure = {FailureKind::kNoServer, "no socket at " + path + hint};
    } else if (errno == ECONNREFUSED) {
      failure = {FailureKind::kNotAnswering, "nobody accepts on the stale socket " + path + hint};
    } else {
      failure = {FailureKind::kOther, "cannot connect to " + path + ": " + std::strerror(errno)};
    }
    return nullptr;
  }
  failure = {FailureKind::kTimedOut, "the server at " + path + " did not take the connection in time" + hint};
  return nullptr;
}

}  // namespace quorl::ipc::stream
