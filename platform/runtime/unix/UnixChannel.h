// A channel on POSIX: one connected Unix-domain stream socket, read and written with blocking calls.
#pragma once

#include <atomic>

#include "../stream/Channel.h"

namespace quorl::ipc::stream {

// Reads block in `recv`, bounded by SO_RCVTIMEO, which is set only when a read's deadline needs a
// value other than the one already set (one that ends between seven eighths of the time left and
// the time left will do): a call's read is then one system call, as with no library.
// Writes go out with MSG_DONTWAIT and wait in `poll` only when the socket is full. `Shutdown` is
// `shutdown(SHUT_RDWR)`, which wakes a thread blocked in `recv`, `send` or `poll` on it; the
// descriptor itself is closed with the object, once no thread uses it.
class UnixChannel final : public Channel {
 public:
  // Takes `fd`, a connected blocking stream socket.
  explicit UnixChannel(int fd) : fd_(fd) {}
  ~UnixChannel() override;

  IoResult ReadSome(void* data, std::size_t size, Deadline deadline) override;
  // One `recv` with the receive timeout set to `wait`, which stays set for the next such read.
  IoResult ReadWithin(void* data, std::size_t size, std::chrono::microseconds wait) override;
  IoResult WriteAll(std::span<const ConstBuffer> parts, Deadline deadline) override;
  void Shutdown() override;
  std::optional<std::string> CheckPeer(Side side, std::string& peer) override;
  // The server side's `CheckPeer` names the peer's process by its pid and start time.
  ProcessKey PeerProcess() const override { return process_; }

  int Descriptor() const { return fd_; }
  bool IsShutDown() const { return shut_.load(); }

 private:
  // Sets the receive timeout that `deadline` needs, unless it is set already. False when the
  // deadline has passed.
  bool BoundReads(Deadline deadline);
  IoResult Ended(IoResult result, int error) const;
  // Past a read's deadline: what has arrived, without waiting.
  IoResult ReadArrived(void* data, std::size_t size);
  // WriteAll for at most kMaxParts parts, gathered into each sendmsg.
  IoResult WriteGathered(std::span<const ConstBuffer> parts, Deadline deadline);

  const int fd_;
  std::atomic<bool> shut_{false};
  // The SO_RCVTIMEO set now, in microseconds; 0 for none. The reading thread's alone.
  long long readTimeoutUs_ = 0;
  ProcessKey process_;
};

}  // namespace quorl::ipc::stream
