#include "RawSocket.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mervalox_bench {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "raw socket baseline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    Fail("socket path " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Reads exactly `n` bytes, sleeping until they come or (spinning) never sleeping; false at end
// of stream.
bool ReadExactly(int fd, std::uint8_t* data, std::size_t n, bool spinning) {
  while (n > 0) {
    const ssize_t got = recv(fd, data, n, spinning ? MSG_DONTWAIT : MSG_WAITALL);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || (spinning && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
      return false;
    }
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void Echo(int fd, std::uint32_t requestBytes, std::uint32_t replyBytes, bool spinning) {
  std::vector<std::uint8_t> request(requestBytes);
  std::vector<std::uint8_t> reply(replyBytes, 0x5a);
  while (ReadExactly(fd, request.data(), request.size(), spinning) &&
         WriteAll(fd, reply.data(), reply.size())) {
  }
  close(fd);
}

}  // namespace

RawEchoServer::RawEchoServer(std::string socketPath, std::uint32_t requestBytes, std::uint32_t replyBytes,
                             bool spinning)
    : socketPath_(std::move(socketPath)) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Fail("socket");
  const sockaddr_un address = Address(socketPath_);
  unlink(socketPath_.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Fail("bind " + socketPath_);
  if (listen(listener, 64) != 0) Fail("listen");
  // Listening before the fork means a client can connect as soon as the constructor returns.
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        _exit(1);
      }
      std::thread(Echo, fd, requestBytes, replyBytes, spinning).detach();
    }
  }
  close(listener);
}

RawEchoServer::~RawEchoServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  unlink(socketPath_.c_str());
}

RawClient::RawClient(const std::string& socketPath, std::uint32_t requestBytes, std::uint32_t replyBytes,
                     bool spinning)
    : spinning_(spinning), request_(requestBytes, 0xa5), reply_(replyBytes) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  const sockaddr_un address = Address(socketPath);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Fail("connect " + socketPath);
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::Call() {
  if (!WriteAll(fd_, request_.data(), request_.size()) ||
      !ReadExactly(fd_, reply_.data(), reply_.size(), spinning_))
    Fail("the echo process stopped answering");
}

}  // namespace mervalox_bench
