// A channel on POSIX: one connected Unix-domain stream socket, read and written with blocking calls.
#include "UnixChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace quorl::ipc::stream {
namespace {

// A write gathers at most this many parts (a frame is a header and a payload).
constexpr std::size_t kMaxParts = 8;
constexpr long long kSecondUs = 1000000;

long long MicrosecondsUntil(Deadline deadline) {
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
}

// What is left until `deadline` for poll, in whole milliseconds rounded up; -1 for ever.
int PollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const long long left = (MicrosecondsUntil(deadline) + 999) / 1000;
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// When process `pid` started, in clock ticks since boot (the 22nd field of /proc/PID/stat); 0 when
// it cannot be read (no /proc, the process gone).
std::uint64_t StartTimeOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name, in parentheses, may hold blanks and parentheses: the fields after it are
  // counted from its last closing one.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return 0;
    if (field == 22) return std::strtoull(line.c_str() + at, nullptr, 10);
    at = line.find(' ', at);
    if (at == std::string::npos) return 0;
  }
  return 0;
}

}  // namespace

UnixChannel::~UnixChannel() { close(fd_); }

bool UnixChannel::BoundReads(Deadline deadline) {
  long long wanted = 0;
  if (deadline != Deadline::max()) {
    const long long left = MicrosecondsUntil(deadline);
    if (left <= 0) return false;
    // A timeout already set that ends no later than the deadline, and not much earlier, will do: a
    // read that ends at it early is tried again. A new one is set a little short of a long
    // deadline, so that the next calls, whose deadlines lie a little later, find it fits; one much
    // shorter than the time left would wake the read again and again.
    if (readTimeoutUs_ != 0 && readTimeoutUs_ <= left && readTimeoutUs_ >= left - left / 8) return true;
    wanted = left > kSecondUs ? left - left / 8 : left;
  }
  if (wanted == readTimeoutUs_) return true;
  timeval timeout{static_cast<time_t>(wanted / kSecondUs), static_cast<suseconds_t>(wanted % kSecondUs)};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0) readTimeoutUs_ = wanted;
  return true;
}

IoResult UnixChannel::Ended(IoResult result, int error) const {
  if (shut_.load() || error == ECONNRESET || error == EPIPE || error == ENOTCONN) {
    result.status = IoStatus::kClosed;
  } else {
    result.status = IoStatus::kFailed;
    result.error = std::strerror(error);
  }
  return result;
}

IoResult UnixChannel::ReadSome(void* data, std::size_t size, Deadline deadline) {
  for (;;) {
    if (shut_.load(std::memory_order_relaxed)) return {IoStatus::kClosed, 0, {}};
    if (!BoundReads(deadline)) return ReadArrived(data, size);
    const ssize_t got = recv(fd_, data, size, 0);
    if (got > 0) return {IoStatus::kDone, static_cast<std::size_t>(got), {}};
    if (got == 0) return {IoStatus::kClosed, 0, {}};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline is looked at
    return Ended({}, errno);
  }
}

IoResult UnixChannel::ReadArrived(void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = recv(fd_, data, size, MSG_DONTWAIT);
    if (got > 0) return {IoStatus::kDone, static_cast<std::size_t>(got), {}};
    if (got == 0) return {IoStatus::kClosed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kTimedOut, 0, {}};
    return Ended({}, errno);
  }
}

IoResult UnixChannel::ReadWithin(void* data, std::size_t size, std::chrono::microseconds wait) {
  const long long wanted = std::max<long long>(wait.count(), 1);
  if (readTimeoutUs_ != wanted) {
    timeval timeout{static_cast<time_t>(wanted / kSecondUs), static_cast<suseconds_t>(wanted % kSecondUs)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
      return ReadSome(data, size, Clock::now() + wait);
    readTimeoutUs_ = wanted;
  }
  for (;;) {
    if (shut_.load(std::memory_order_relaxed)) return {IoStatus::kClosed, 0, {}};
    const ssize_t got = recv(fd_, data, size, 0);
    if (got > 0) return {IoStatus::kDone, static_cast<std::size_t>(got), {}};
    if (got == 0) return {IoStatus::kClosed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::kTimedOut, 0, {}};
    return Ended({}, errno);
  }
}

IoResult UnixChannel::WriteAll(std::span<const ConstBuffer> parts, Deadline deadline) {
  // A frame, header and payload, is one sendmsg: the common case goes there straight.
  if (parts.size() <= kMaxParts) return WriteGathered(parts, deadline);
  // One sendmsg gathers kMaxParts at most; more parts are written in turn.
  IoResult result;
  for (std::size_t first = 0; first < parts.size(); first += kMaxParts) {
    IoResult some = WriteGathered(parts.subspan(first, std::min(kMaxParts, parts.size() - first)), deadline);
    some.bytes += result.bytes;
    if (some.status != IoStatus::kDone) return some;
    result = std::move(some);
  }
  return result;
}

IoResult UnixChannel::WriteGathered(std::span<const ConstBuffer> parts, Deadline deadline) {
  iovec vector[kMaxParts];
  std::size_t count = 0;
  std::size_t total = 0;
  for (const ConstBuffer& part : parts)
    if (part.size > 0) {
      vector[count++] = {const_cast<void*>(part.data), part.size};
      total += part.size;
    }
  IoResult result;
  std::size_t at = 0;  // the first part not written whole
  while (at < count) {
    if (shut_.load(std::memory_order_relaxed)) return {IoStatus::kClosed, result.bytes, {}};
    msghdr message{};
    message.msg_iov = vector + at;
    message.msg_iovlen = count - at;
    const ssize_t sent = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Most often the socket takes it all at once.
    if (at == 0 && static_cast<std::size_t>(sent) == total) {
      result.bytes = total;
      return result;
    }
    if (sent >= 0) {
      result.bytes += static_cast<std::size_t>(sent);
      for (std::size_t left = static_cast<std::size_t>(sent); left > 0 && at < count;) {
        const std::size_t part = std::min(left, vector[at].iov_len);
        vector[at].iov_base = static_cast<char*>(vector[at].iov_base) + part;
        vector[at].iov_len -= part;
        left -= part;
        if (vector[at].iov_len == 0) ++at;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Ended(result, errno);
    // Full: wait for room, by the deadline.
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = poll(&ready, 1, PollTimeout(deadline));
    if (polled == 0 && Clock::now() >= deadline) return {IoStatus::kTimedOut, result.bytes, {}};
    if (polled < 0 && errno != EINTR) return Ended(result, errno);
  }
  return result;
}

void UnixChannel::Shutdown() {
  if (shut_.exchange(true)) return;
  shutdown(fd_, SHUT_RDWR);
}

std::optional<std::string> UnixChannel::CheckPeer(Side side, std::string& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    peer = "pid 0";
    return std::string(side == Side::kServer ? "the peer's" : "the server's") +
           " credentials cannot be read: " + std::strerror(errno);
  }
  peer = "pid " + std::to_string(credentials.pid);
  // A peer in another pid namespace has pid 0 here; all such peers count as one process.
  if (side == Side::kServer && credentials.pid > 0)
    process_ = {static_cast<std::uint64_t>(credentials.pid), StartTimeOf(credentials.pid)};
  const uid_t own = geteuid();
  if (credentials.uid == own) return std::nullopt;
  if (side == Side::kServer)
    return "this server runs as uid " + std::to_string(own) + " and serves only that user, not uid " +
           std::to_string(credentials.uid);
  return "the server runs as uid " + std::to_string(credentials.uid) + ", not as this user (uid " +
         std::to_string(own) + "); refusing it";
}

}  // namespace quorl::ipc::stream
