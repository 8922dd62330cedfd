// Cuts the bytes of one channel into frames, holding no more memory than has arrived.
#include "FrameReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorl::ipc::stream {

namespace {

// Below this much room at the end of the buffer, what is left there of a frame moves to the
// front, so that the next read has room for a header and a small payload: moving on every call
// would copy the bytes of pipelined frames over and over.
constexpr std::size_t kCompactBelow = wire::kFrameHeaderSize + FrameReader::kBufferSize / 4;

}  // namespace

FrameReader::FrameReader(std::uint32_t maxPayloadBytes, bool readsRequests, bool waitsForRoom)
    : maxPayloadBytes_(maxPayloadBytes),
      readsRequests_(readsRequests),
      waitsForRoom_(waitsForRoom),
      buffer_(ByteStream::Create(kBufferSize)),
      bytes_(buffer_->Claim(kBufferSize)) {}

std::uint8_t* FrameReader::Room(std::size_t& size) {
  if (inPayload_) {
    size = large_.header.payloadLength - filled_;
    return payloadAt_ + filled_;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && kBufferSize - end_ < kCompactBelow) {
    std::memmove(bytes_, bytes_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size = kBufferSize - end_;
  return bytes_ + end_;
}

void FrameReader::Commit(std::size_t size) {
  if (!inPayload_) {
    end_ += size;
    return;
  }
  filled_ += static_cast<std::uint32_t>(size);
}

void FrameReader::MakeRoom() {
  const std::uint32_t length = large_.header.payloadLength;
  std::shared_ptr<ByteStream> payload = ByteStream::Create(length);
  payloadAt_ = payload->Claim(length);
  // What the buffer already holds of it is where it starts: all the buffer holds, as a frame that
  // fits the buffer is never read outside it.
  filled_ = static_cast<std::uint32_t>(end_ - begin_);
  std::memcpy(payloadAt_, bytes_ + begin_, filled_);
  begin_ = end_ = 0;
  large_.payload = std::move(payload);
  held_ = length;
}

wire::ParseStatus FrameReader::TakeNext(Frame& frame, std::string& error) {
  if (inPayload_) {
    const bool whole = large_.payload && filled_ == large_.header.payloadLength;
    if (!whole) return wire::ParseStatus::Incomplete;
    frame = std::move(large_);
    large_ = Frame{};
    inPayload_ = false;
    held_ = 0;
    return wire::ParseStatus::Complete;
  }
  const std::size_t available = end_ - begin_;
  if (available < wire::kFrameHeaderSize) return wire::ParseStatus::Incomplete;
  const wire::FrameHeaderResult parsed =
      wire::ParseFrameHeader(bytes_ + begin_, available, maxPayloadBytes_, readsRequests_);
  if (parsed.status == wire::ParseStatus::Invalid) {
    error = parsed.error;
    return wire::ParseStatus::Invalid;
  }
  if (parsed.status == wire::ParseStatus::Incomplete) return wire::ParseStatus::Incomplete;
  const std::uint32_t length = parsed.header.payloadLength;
  if (wire::kFrameHeaderSize + length > kBufferSize) {
    begin_ += wire::kFrameHeaderSize;
    inPayload_ = true;
    large_ = Frame{parsed.header, nullptr};
    filled_ = 0;
    if (!waitsForRoom_ || length <= kEagerPayload) MakeRoom();
    return Next(frame, error);
  }
  if (available < wire::kFrameHeaderSize + length) return wire::ParseStatus::Incomplete;
  frame.header = parsed.header;
  frame.payload.reset();
  if (parsed.header.kind != wire::FrameKind::NoReply) {
    if (available == wire::kFrameHeaderSize + length) {
      // The frame ends what was read, as a reply or a request most often does: the buffer
      // becomes its payload, and a fresh one (made first, in case it cannot be) is read next.
      std::shared_ptr<ByteStream> next = ByteStream::Create(kBufferSize);
      frame.payload = std::exchange(buffer_, std::move(next));
      frame.payload->Narrow(static_cast<std::uint32_t>(begin_ + wire::kFrameHeaderSize), length);
      bytes_ = buffer_->Claim(kBufferSize);
      begin_ = end_ = 0;
      return wire::ParseStatus::Complete;
    }
    frame.payload = ByteStream::Create(length);
    frame.payload->Write(bytes_ + begin_ + wire::kFrameHeaderSize, length);
  }
  begin_ += wire::kFrameHeaderSize + length;
  return wire::ParseStatus::Complete;
}

const std::uint8_t* FrameReader::Buffered(std::size_t& size) const {
  size = end_ - begin_;
  return bytes_ + begin_;
}

void FrameReader::Consume(std::size_t size) { begin_ += std::min(size, end_ - begin_); }

}  // namespace quorl::ipc::stream
