#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorl/ipc/SocketWire.h"

// A peer of the socket transport that writes whatever bytes a test gives it, for the bytes the
// transport itself would never send. Every read is bounded by a receive timeout.
namespace mervalox::testing {

// A connected Unix-domain socket to `path` with a 10 s receive timeout, or -1.
int RawConnect(const std::string& path);

// Writes all of `bytes`; false if the socket refused them.
bool SendAll(int fd, const std::vector<std::uint8_t>& bytes);

// Reads until the peer closes (true) or the receive timeout passes (false).
bool ReadsToEnd(int fd);

// Waits, at most `timeout`, until the peer of every socket of `fds` has closed it, without reading
// what it sent, so that a peer that drops clients for not reading is not fed by the wait. False
// if some were still open.
bool AllHungUp(const std::vector<int>& fds, std::chrono::milliseconds timeout);

// Writes `bytes` to every socket of `fds` without blocking, each as far as its peer takes them
// (round and round if `repeat`), until none has taken a byte for `quiet` or `limit` has passed.
// Returns the bytes taken by all the sockets together.
std::size_t WriteWhileTaken(const std::vector<int>& fds, const std::vector<std::uint8_t>& bytes, bool repeat,
                            std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

// The header of a request frame that announces `length` payload bytes under `callId`, for the
// frames a test makes itself: longer than what follows, past a limit, begun and never finished.
std::vector<std::uint8_t> RequestFrameHeader(std::uint32_t length, std::uint64_t callId);
// Appends a whole request frame of `payload` under `callId` to `bytes`, for many in one write.
void AppendRequestFrame(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& payload,
                        std::uint64_t callId);

// One frame as the server sent it.
struct RawFrame {
  quorl::ipc::wire::FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// A raw client past the handshake: it frames requests of any bytes and reads the answers.
class RawClient {
 public:
  // Connects to `socketPath` and greets the service with the runtime's own hello encoder,
  // presenting `joinToken` (0: a new connection; else the token of the connection to join).
  RawClient(const std::string& socketPath, const std::string& serviceName,
            const std::vector<std::string>& modules, std::uint64_t joinToken = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // True once the server accepted the hello.
  bool Greeted() const { return greeted_; }
  // The token the server's accepting hello named the connection by; the reason of a refusing one.
  std::uint64_t Token() const { return token_; }
  const std::string& Refusal() const { return refusal_; }
  int Fd() const { return fd_; }

  // Sends `payload` as one request frame under the next call id, and returns that id.
  std::uint64_t Send(const std::vector<std::uint8_t>& payload);
  // Writes raw bytes behind the hello (a frame header of its own making, half a frame...).
  bool SendBytes(const std::vector<std::uint8_t>& bytes) { return SendAll(fd_, bytes); }

  // The next frame from the server, or nothing when the connection ended or `timeout` passed.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `payload` and reads the answer to it.
  std::optional<RawFrame> Call(const std::vector<std::uint8_t>& payload);

  // Closes the socket now.
  void Close();

 private:
  bool Fill(std::size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool greeted_ = false;
  std::uint64_t token_ = 0;
  std::string refusal_;
  std::uint64_t nextCallId_ = 1;
  std::vector<std::uint8_t> buffer_;
};

// A call message: objectId (4), moduleId (1), methodId (4), then `body`.
std::vector<std::uint8_t> CallMessage(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId,
                                      const std::vector<std::uint8_t>& body = {});
// The little-endian bytes of `value`, and of a text (length, then its bytes).
std::vector<std::uint8_t> IntBytes(std::int32_t value);
std::vector<std::uint8_t> TextBytes(const std::string& text);
// The 4-byte id at the front of `payload`, or -1 if it is shorter.
std::int32_t IdAtFront(const std::vector<std::uint8_t>& payload);

}  // namespace mervalox::testing
