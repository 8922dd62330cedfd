// A frame on its way out of a stream: written at once where the stream takes it, else in steps.
#include "FrameWriter.h"

#include <cstring>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#endif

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
#else
void PrepareForWritingWithoutWaiting(Stream& stream) {
  std::error_code ignored;
  stream.non_blocking(true, ignored);
}

bool WriteWithoutWaiting(Stream& stream, OutgoingFrame& frame, std::error_code& error) {
  // MSG_DONTWAIT rather than the socket's mode: a client's socket blocks, for its reads.
  while (!frame.Done()) {
    const std::array<asio::const_buffer, 2> rest = frame.Rest();
    iovec parts[2];
    for (std::size_t i = 0; i < rest.size(); ++i)
      parts[i] = {const_cast<void*>(rest[i].data()), rest[i].size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = rest[1].size() > 0 ? 2 : 1;
    const ssize_t written = sendmsg(stream.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      error = std::error_code(errno, asio::error::get_system_category());
      return false;
    }
    frame.Advance(static_cast<std::size_t>(written));
  }
  return true;
}
#endif

}  // namespace quorl::ipc::stream
