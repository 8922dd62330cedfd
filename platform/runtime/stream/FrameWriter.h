// A frame on its way out of a stream: written at once where the stream takes it, else in steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "Stream.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {

// Its header, its payload (empty for a NoReply frame, or raw bytes such as a hello) and how much
// of them has been written.
class OutgoingFrame {
 public:
  OutgoingFrame() = default;
  OutgoingFrame(const wire::FrameHeader& header, std::shared_ptr<ByteStream> payload);
  // Bytes sent as they are (a handshake hello).
  explicit OutgoingFrame(std::vector<std::uint8_t> bytes);

  std::size_t Size() const { return headSize_ + PayloadSize(); }
  bool Done() const { return written_ == Size(); }
  std::size_t Written() const { return written_; }
  void Advance(std::size_t bytes) { written_ += bytes; }

  // What is left to write. On Windows, whose pipe writes take one buffer, the header and the
  // payload are joined first (once); elsewhere the two are gathered into one system call.
  std::array<asio::const_buffer, 2> Rest();

 private:
  std::size_t PayloadSize() const { return payload_ ? payload_->Size() : bytes_.size(); }

  std::array<std::uint8_t, wire::kFrameHeaderSize> head_{};
  std::size_t headSize_ = 0;
  std::shared_ptr<ByteStream> payload_;
  std::vector<std::uint8_t> bytes_;
  std::size_t written_ = 0;
};

// Whether this platform's streams can be written without waiting; where they cannot, every
// write goes through the event loop.
#if defined(_WIN32)
inline constexpr bool kWritesWithoutWaiting = false;
#else
inline constexpr bool kWritesWithoutWaiting = true;
#endif

// Makes `stream` fit for `WriteWithoutWaiting`, before any other thread uses it: non-blocking on
// POSIX; nothing on Windows.
void PrepareForWritingWithoutWaiting(Stream& stream);

// Writes what `stream` (non-blocking) takes now of the rest of `frame`. False, with `error` set,
// when the stream failed; a stream without room leaves the frame as it was.
bool WriteWithoutWaiting(Stream& stream, OutgoingFrame& frame, std::error_code& error);
// The same for `frames` in order, gathered into one system call for up to kFramesAtOnce of them.
inline constexpr std::size_t kFramesAtOnce = 8;
bool WriteWithoutWaiting(Stream& stream, std::span<OutgoingFrame* const> frames, std::error_code& error);

}  // namespace quorl::ipc::stream
