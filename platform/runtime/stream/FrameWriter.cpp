// A frame on its way out of a stream: written at once where the stream takes it, else in steps.
#include "FrameWriter.h"

#include <algorithm>
#include <cstring>

namespace quorl::ipc::stream {

OutgoingFrame::OutgoingFrame(const wire::FrameHeader& header, std::shared_ptr<ByteStream> payload)
    : head_(wire::EncodeFrameHeader(header)),
      headSize_(wire::kFrameHeaderSize),
      payload_(std::move(payload)) {}

OutgoingFrame::OutgoingFrame(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

std::array<asio::const_buffer, 2> OutgoingFrame::Rest() {
  const std::uint8_t* payload = payload_ ? payload_->Data() : bytes_.data();
  if constexpr (!kWritesWithoutWaiting) {
    if (headSize_ > 0 && payload_ && payload_->Size() > 0) {
      // One contiguous buffer: the header moves in front of a copy of the payload.
      bytes_.resize(headSize_ + payload_->Size());
      std::memcpy(bytes_.data(), head_.data(), headSize_);
      std::memcpy(bytes_.data() + headSize_, payload_->Data(), payload_->Size());
      payload_.reset();
      headSize_ = 0;
      payload = bytes_.data();
    }
  }
  const std::size_t payloadSize = PayloadSize();
  if (written_ < headSize_)
    return {asio::buffer(head_.data() + written_, headSize_ - written_), asio::buffer(payload, payloadSize)};
  return {asio::buffer(payload + (written_ - headSize_), Size() - written_), asio::const_buffer()};
}

#if defined(_WIN32)
void PrepareForWritingWithoutWaiting(Stream& /*stream*/) {}

bool WriteWithoutWaiting(Stream& /*stream*/, OutgoingFrame& /*frame*/, std::error_code& /*error*/) {
  return true;
}

bool WriteWithoutWaiting(Stream& /*stream*/, std::span<OutgoingFrame* const> /*frames*/,
                         std::error_code& /*error*/) {
  return true;
}
#else
void PrepareForWritingWithoutWaiting(Stream& stream) {
  std::error_code ignored;
  stream.non_blocking(true, ignored);
}

bool WriteWithoutWaiting(Stream& stream, OutgoingFrame& frame, std::error_code& error) {
  OutgoingFrame* const one[] = {&frame};
  return WriteWithoutWaiting(stream, one, error);
}

bool WriteWithoutWaiting(Stream& stream, std::span<OutgoingFrame* const> frames, std::error_code& error) {
  // kFramesAtOnce keeps a write within the 16 buffers one `sendmsg` takes on every POSIX system.
  while (!frames.empty()) {
    if (frames.front()->Done()) {
      frames = frames.subspan(1);
      continue;
    }
    std::array<asio::const_buffer, 2 * kFramesAtOnce> buffers{};
    const std::size_t count = std::min(frames.size(), kFramesAtOnce);
    for (std::size_t i = 0; i < count; ++i) {
      const auto rest = frames[i]->Rest();
      buffers[2 * i] = rest[0];
      buffers[2 * i + 1] = rest[1];
    }
    std::size_t written = stream.write_some(std::span(buffers.data(), 2 * count), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
      return true;
    }
    if (error == asio::error::interrupted) continue;
    if (error) return false;
    for (std::size_t i = 0; i < count && written > 0; ++i) {
      const std::size_t part = std::min(written, frames[i]->Size() - frames[i]->Written());
      frames[i]->Advance(part);
      written -= part;
    }
  }
  return true;
}
#endif

}  // namespace quorl::ipc::stream
