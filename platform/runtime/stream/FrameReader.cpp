// Cuts the bytes of one channel into frames, holding no more memory than has arrived.
#include "FrameReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorl::ipc::stream {

FrameReader::FrameReader(std::uint32_t maxPayloadBytes, bool readsRequests)
    : maxPayloadBytes_(maxPayloadBytes),
      readsRequests_(readsRequests),
      buffer_(ByteStream::Create(kBufferSize)),
      bytes_(buffer_->Claim(kBufferSize)) {}

std::uint8_t* FrameReader::Room(std::size_t& size) {
  if (inPayload_) {
    if (!large_.payload) {
      size = staging_.size() - filled_;
      return staging_.data() + filled_;
    }
    size = large_.header.payloadLength - filled_;
    return payloadAt_ + filled_;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && kBufferSize - end_ < wire::kFrameHeaderSize + kEagerPayload / 4) {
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
  if (!large_.payload && filled_ == staging_.size()) Grow();
}

std::uint64_t FrameReader::HeldOnceRoomIsFilled() const {
  if (!inPayload_ || large_.payload) return held_;
  // Filling the staging buffer grows it (Grow): to the payload's stream once half is there.
  const std::uint32_t length = large_.header.payloadLength;
  if (staging_.size() >= length / 2) return length;
  return std::min<std::uint64_t>(length, 2 * staging_.size());
}

void FrameReader::MakePayload() {
  const std::uint32_t length = large_.header.payloadLength;
  large_.payload = ByteStream::Create(length);
  payloadAt_ = large_.payload->Claim(length);
  if (filled_ > 0) std::memcpy(payloadAt_, staging_.data(), filled_);
  std::vector<std::uint8_t>().swap(staging_);
  held_ = length;
}

// Doubles the staging buffer, or once half the payload is there, moves it into the payload's
// own stream.
void FrameReader::Grow() {
  const std::uint32_t length = large_.header.payloadLength;
  if (filled_ >= length / 2) {
    MakePayload();
    return;
  }
  staging_.resize(std::min<std::size_t>(length, 2 * staging_.size()));
  held_ = staging_.size();
}

void FrameReader::BeginPayload(const wire::FrameHeader& header) {
  inPayload_ = true;
  large_ = Frame{header, nullptr};
  // What the buffer already holds of it is where it starts.
  const std::size_t buffered = end_ - begin_;
  staging_.resize(std::max<std::size_t>(kEagerPayload, 2 * buffered));
  std::memcpy(staging_.data(), bytes_ + begin_, buffered);
  filled_ = static_cast<std::uint32_t>(buffered);
  begin_ = end_ = 0;
  if (header.payloadLength <= kEagerPayload || filled_ >= header.payloadLength / 2) {
    MakePayload();
  } else {
    held_ = staging_.size();
  }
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
    BeginPayload(parsed.header);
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
