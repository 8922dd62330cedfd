#include "RawPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace mervalox::testing {

namespace wire = quorl::ipc::wire;
using Clock = std::chrono::steady_clock;

int RawConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadsToEnd(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET;
  }
}

bool AllHungUp(const std::vector<int>& fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> waits;
  for (const int fd : fds) waits.push_back({fd, POLLRDHUP, 0});
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The ones that hung up leave the set; what they had sent stays unread.
    std::erase_if(waits,
                  [](const pollfd& wait) { return (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (waits.empty() || left <= 0) return waits.empty();
    if (poll(waits.data(), waits.size(), static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

std::size_t WriteWhileTaken(const std::vector<int>& fds, const std::vector<std::uint8_t>& bytes, bool repeat,
                            std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  std::vector<std::size_t> sent(fds.size(), 0);
  auto lastProgress = Clock::now();
  const auto giveUp = Clock::now() + limit;
  while (Clock::now() - lastProgress < quiet && Clock::now() < giveUp) {
    bool progress = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::size_t offset = repeat ? sent[i] % bytes.size() : sent[i];
      if (offset >= bytes.size()) continue;
      const ssize_t n =
          send(fds[i], bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        progress = true;
      }
    }
    if (progress)
      lastProgress = Clock::now();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every socket is full; try again shortly
  }
  std::size_t total = 0;
  for (const std::size_t n : sent) total += n;
  return total;
}

std::vector<std::uint8_t> RequestFrameHeader(std::uint32_t length, std::uint64_t callId) {
  const auto head = wire::EncodeFrameHeader({length, wire::FrameKind::Request, callId});
  return {head.begin(), head.end()};
}

void AppendRequestFrame(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& payload,
                        std::uint64_t callId) {
  const auto head =
      wire::EncodeFrameHeader({static_cast<std::uint32_t>(payload.size()), wire::FrameKind::Request, callId});
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
}

RawClient::RawClient(const std::string& socketPath, const std::string& serviceName,
                     const std::vector<std::string>& modules, std::uint64_t joinToken)
    : fd_(RawConnect(socketPath)) {
  if (fd_ < 0) return;
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, serviceName, modules, joinToken}, nullptr);
  // A server that refuses at once may close before it has read the hello: its answer is read even
  // when the write failed, as the runtime's own client does, since it says why.
  SendAll(fd_, hello);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto parsed = wire::ParseServerHello(buffer_.data(), buffer_.size());
    if (parsed.status == wire::ParseStatus::Complete) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
      greeted_ = parsed.hello.accepted;
      token_ = parsed.hello.token;
      refusal_ = parsed.hello.reason;
      return;
    }
    if (parsed.status == wire::ParseStatus::Invalid || !Fill(buffer_.size() + 1, deadline)) return;
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::uint64_t RawClient::Send(const std::vector<std::uint8_t>& payload) {
  const std::uint64_t callId = nextCallId_++;
  std::vector<std::uint8_t> frame;
  AppendRequestFrame(frame, payload, callId);
  SendAll(fd_, frame);
  return callId;
}

bool RawClient::Fill(std::size_t size, Clock::time_point deadline) {
  while (buffer_.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::uint8_t chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.insert(buffer_.end(), chunk, chunk + got);
  }
  return true;
}

std::optional<RawFrame> RawClient::Read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!Fill(wire::kFrameHeaderSize, deadline)) return std::nullopt;
  const auto parsed = wire::ParseFrameHeader(buffer_.data(), buffer_.size(), ~0u, false);
  if (parsed.status != wire::ParseStatus::Complete) return std::nullopt;
  const std::size_t whole = wire::kFrameHeaderSize + parsed.header.payloadLength;
  if (!Fill(whole, deadline)) return std::nullopt;
  RawFrame frame{
      parsed.header,
      {buffer_.begin() + wire::kFrameHeaderSize, buffer_.begin() + static_cast<std::ptrdiff_t>(whole)}};
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  return frame;
}

std::optional<RawFrame> RawClient::Call(const std::vector<std::uint8_t>& payload) {
  const std::uint64_t callId = Send(payload);
  std::optional<RawFrame> frame = Read();
  if (frame && frame->header.callId != callId) return std::nullopt;
  return frame;
}

std::vector<std::uint8_t> IntBytes(std::int32_t value) {
  std::vector<std::uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
  return bytes;
}

std::vector<std::uint8_t> TextBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes = IntBytes(static_cast<std::int32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

std::vector<std::uint8_t> CallMessage(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId,
                                      const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> message = IntBytes(objectId);
  message.push_back(moduleId);
  const std::vector<std::uint8_t> method = IntBytes(methodId);
  message.insert(message.end(), method.begin(), method.end());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::int32_t IdAtFront(const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 4) return -1;
  std::int32_t id = 0;
  std::memcpy(&id, payload.data(), 4);
  return id;
}

}  // namespace mervalox::testing
