// Cuts the bytes of one channel into frames, holding no more memory than has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {

// One whole frame as read: its header, and its payload (empty for a NoReply frame).
struct Frame {
  wire::FrameHeader header;
  std::shared_ptr<ByteStream> payload;
};

// Bytes are read into `Room()` and handed over with `Commit`; `Next` then takes the whole frames.
// Small frames come through a fixed buffer, so one read usually brings a header with its payload,
// or several frames. The buffer is a stream: a small frame that ends what has been read becomes
// its payload in place, and a fresh buffer takes its place, so the payload is not copied. A larger
// payload is read straight into its own stream, made once its header
// is read: at once up to kEagerPayload, and beyond that, for a reader that waits for room, only
// once `MakeRoom` is called (a server first reserves its budget for it), so that a header
// announcing a large payload costs nothing while it waits. No copy of a frame is held beside its
// stream. Not thread-safe: one reader at a time.
class FrameReader {
 public:
  // With its stream's own header, one 16 KiB block, of the size the streams' block cache keeps.
  static constexpr std::size_t kBufferSize = 16 * 1024 - 256;
  // Payloads up to this size get their stream as soon as their header is read.
  static constexpr std::uint32_t kEagerPayload = 64 * 1024;

  FrameReader(std::uint32_t maxPayloadBytes, bool readsRequests, bool waitsForRoom = false);

  // Where the next read may put its bytes; never empty. Not while `AwaitingRoom`.
  std::uint8_t* Room(std::size_t& size);
  // `size` bytes were read into the room.
  void Commit(std::size_t size);

  // The next frame from what has been read: Complete and `frame` set, Incomplete when more bytes
  // are needed (or room, see `AwaitingRoom`), or Invalid with `error` set (the stream cannot be
  // read further).
  wire::ParseStatus Next(Frame& frame, std::string& error) {
    // Here, as once a frame is taken the next call most often finds nothing more.
    if (!inPayload_ && end_ - begin_ < wire::kFrameHeaderSize) return wire::ParseStatus::Incomplete;
    return TakeNext(frame, error);
  }

  // The payload length of a frame whose header is read and which waits for `MakeRoom`; else 0.
  std::uint32_t AwaitingRoom() const {
    return inPayload_ && !large_.payload ? large_.header.payloadLength : 0;
  }
  // Makes the stream of the frame that awaits room, with what has come of it. May throw
  // std::bad_alloc, leaving the reader as it was.
  void MakeRoom();

  // The bytes this reader holds, beyond its fixed buffer, for the frame it has begun.
  std::uint64_t HeldBytes() const { return held_; }
  // Whether part of a frame has arrived and the rest has not.
  bool InFrame() const { return end_ > begin_ || inPayload_; }
  // The payload length of the frame begun, once it is read outside the buffer; else 0.
  std::uint32_t LargePayloadLength() const { return inPayload_ ? large_.header.payloadLength : 0; }
  // How much of that payload has arrived.
  std::uint32_t LargePayloadFilled() const { return inPayload_ ? filled_ : 0; }

  // Bytes read but not yet taken as frames, for the handshake that precedes them.
  const std::uint8_t* Buffered(std::size_t& size) const;
  void Consume(std::size_t size);

 private:
  wire::ParseStatus TakeNext(Frame& frame, std::string& error);

  const std::uint32_t maxPayloadBytes_;
  const bool readsRequests_;
  const bool waitsForRoom_;
  std::shared_ptr<ByteStream> buffer_;
  std::uint8_t* bytes_;  // the buffer's room
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The frame whose payload is being read outside the buffer.
  bool inPayload_ = false;
  Frame large_;
  std::uint8_t* payloadAt_ = nullptr;
  std::uint32_t filled_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace quorl::ipc::stream
