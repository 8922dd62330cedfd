#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::unix_socket {

// One whole frame as read: its header, and its payload (empty for a NoReply frame).
struct Frame {
  wire::FrameHeader header;
  std::shared_ptr<ByteStream> payload;
};

// Cuts the byte stream of one socket into frames. Small frames arrive through a buffer, so one
// read usually brings a header and its payload (or several frames); a payload that does not fit
// the buffer is read straight into its stream. Not thread-safe: one reader at a time.
class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 16 * 1024;

  FrameReader(std::uint32_t maxPayloadBytes, bool readsRequests);

  // One read from `fd`: the number of bytes read, 0 at the end of the stream, -1 with errno set.
  // `flags` are recv's (MSG_DONTWAIT to look without waiting).
  ssize_t ReadOnce(int fd, int flags = 0);

  // The next frame from what has been read: Complete and `frame` set, Incomplete when more bytes
  // are needed, or Invalid with `error` set (the stream cannot be read further). A payload's
  // size is checked against the limit before its stream is made.
  wire::ParseStatus Next(Frame& frame, std::string& error);

  // Whether the last read filled all the room it was given, so the socket may hold more.
  bool LastReadFilled() const { return lastReadFilled_; }

  // Bytes read but not yet taken as frames, for the handshake that precedes them.
  const std::uint8_t* Buffered(std::size_t& size) const;
  void Consume(std::size_t size);

 private:
  const std::uint32_t maxPayloadBytes_;
  const bool readsRequests_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A frame whose payload is being read straight into its stream.
  bool inPayload_ = false;
  Frame large_;
  std::uint8_t* payloadAt_ = nullptr;
  std::uint32_t payloadFilled_ = 0;
  bool lastReadFilled_ = false;
};

// Writes one frame (header and payload) with as few system calls as the socket allows: one
// sendmsg, repeated only for what a partial write left. `timeout` bounds each wait for room on a
// non-blocking socket (negative: no bound). Returns false, with `error` set, on failure.
bool WriteFrame(int fd, const wire::FrameHeader& header, const std::uint8_t* payload, std::size_t size,
                std::chrono::milliseconds timeout, std::string& error);

// Writes `count` frames' headers and payloads in order, as `WriteFrame` writes one: a single
// sendmsg for all of them unless the socket takes less.
bool WriteFrames(int fd, const std::array<std::uint8_t, wire::kFrameHeaderSize>* heads,
                 const std::shared_ptr<ByteStream>* payloads, std::size_t count, std::chrono::milliseconds timeout,
                 std::string& error);

// A frame on its way out of a non-blocking socket: its header, its payload (empty for a
// NoReply frame) and how many of their bytes have been written.
struct OutgoingFrame {
  std::array<std::uint8_t, wire::kFrameHeaderSize> head{};
  std::shared_ptr<ByteStream> payload;
  std::size_t written = 0;
};

enum class WriteProgress {
  Done,     // the whole frame is written
  Blocked,  // the socket has no room for the rest now
  Failed,   // the socket failed; `error` says why
};

// Writes what the socket takes now of the rest of `frame`, never waiting for room.
WriteProgress WriteWithoutWaiting(int fd, OutgoingFrame& frame, std::string& error);

// Writes `size` bytes the same way.
bool WriteBytes(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout,
                std::string& error);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
// The credentials the kernel recorded for the other end of `fd` when it connected.
std::optional<PeerCredentials> PeerOf(int fd);

// The text of the current errno.
std::string ErrnoText();

// The record of one frame for MERVALOX_FRAME_TRACE: direction, call id, object id, method id
// (taken from a request's first bytes when they are there) and size.
void TraceFrame(const char* direction, std::uint64_t callId, std::int32_t objectId, std::int32_t methodId,
                std::size_t size);

// The object id and method id at the front of a request, or -1 where it is too short.
void RequestIds(const ByteStream* request, std::int32_t& objectId, std::int32_t& methodId);

}  // namespace quorl::ipc::unix_socket
