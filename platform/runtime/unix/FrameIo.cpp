/*
 * Turns the bytes of a stream socket into frames and frames back into bytes. A reader alternates
 * two steps on a FrameReader: ReadOnce does a single recv, then Next is called until it answers
 * Incomplete, which means another read is needed. WriteFrame, WriteFrames and WriteBytes go
 * through WriteVector, which returns only when all bytes are out or the write failed.
 * WriteWithoutWaiting instead keeps its progress in the frame, so that its caller can come back
 * later with the same frame.
 */
#include "FrameIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "SocketSettings.h"

namespace quorl::ipc::unix_socket {
namespace {

// The timeout bounds one stretch without any room, not the whole write, and a signal starts it
// afresh. An error or hang-up on the socket also makes poll return above 0; the sendmsg that
// follows then reports it.
bool WaitWritable(int fd, std::chrono::milliseconds timeout, std::string& error) {
  pollfd entry{fd, POLLOUT, 0};
  const int waitMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    const int ready = poll(&entry, 1, waitMs);
    if (ready > 0) return true;
    if (ready == 0) {
      error = "the peer has not taken any bytes for " + std::to_string(timeout.count()) + " ms";
      return false;
    }
    if (errno != EINTR) {
      error = ErrnoText();
      return false;
    }
  }
}

// Changes the entries of `parts` as it goes, so the caller must build them anew for another write.
// `timeout` comes into play only when sendmsg reports that there is no room.
bool WriteVector(int fd, iovec* parts, int count, std::chrono::milliseconds timeout, std::string& error) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; with it the call fails with EPIPE.
    const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable(fd, timeout, error)) return false;
        continue;
      }
      error = ErrnoText();
      return false;
    }
    // Step past what was written; done when nothing is left.
    std::size_t left = static_cast<std::size_t>(written);
    // With parts of 10 and 100 bytes and 40 written, the first part is dropped, `left` becomes 30,
    // and the second part then starts 30 bytes further on with 70 to go. The `>=` also drops parts
    // that ended exactly here and empty ones.
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen == 0) return true;
    message.msg_iov->iov_base = static_cast<std::uint8_t*>(message.msg_iov->iov_base) + left;
    message.msg_iov->iov_len -= left;
  }
}

}  // namespace

FrameReader::FrameReader(std::uint32_t maxPayloadBytes, bool readsRequests)
    : maxPayloadBytes_(maxPayloadBytes), readsRequests_(readsRequests), buffer_(new std::uint8_t[kBufferSize]) {}

// Call Next until it says Incomplete before reading again: with a payload complete or the buffer
// full there is no room, and a recv of 0 bytes returns 0, which looks like the end of the stream.
ssize_t FrameReader::ReadOnce(int fd, int flags) {
  if (inPayload_) {
    // Asks for no more than this payload still lacks, so the bytes of the next frame stay in the
    // socket and later go through the buffer.
    const std::size_t room = large_.header.payloadLength - payloadFilled_;
    const ssize_t got = recv(fd, payloadAt_ + payloadFilled_, room, flags);
    if (got > 0) payloadFilled_ += static_cast<std::uint32_t>(got);
    lastReadFilled_ = got > 0 && static_cast<std::size_t>(got) == room;
    return got;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // Moving the unread bytes to the front leaves room for the rest of a frame of up to
    // kBufferSize. The ranges may overlap, hence memmove.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t room = kBufferSize - end_;
  const ssize_t got = recv(fd, buffer_.get() + end_, room, flags);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  lastReadFilled_ = got > 0 && static_cast<std::size_t>(got) == room;
  return got;
}

wire::ParseStatus FrameReader::Next(Frame& frame, std::string& error) {
  if (inPayload_) {
    if (payloadFilled_ < large_.header.payloadLength) return wire::ParseStatus::Incomplete;
    // The direct read is over, so later calls parse headers from the buffer again.
    inPayload_ = false;
    frame = std::move(large_);
    large_ = Frame{};
    return wire::ParseStatus::Complete;
  }
  const std::size_t available = end_ - begin_;
  const wire::FrameHeaderResult parsed =
      wire::ParseFrameHeader(buffer_.get() + begin_, available, maxPayloadBytes_, readsRequests_);
  if (parsed.status != wire::ParseStatus::Complete) {
    error = parsed.error;
    return parsed.status;
  }
  const std::uint32_t length = parsed.header.payloadLength;
  const std::size_t whole = wire::kFrameHeaderSize + length;
  // Waits only for a frame that can fit the buffer whole. One of 16384 bytes with its header is
  // awaited here; one byte more could never be complete in the buffer, so its payload stream is
  // made now and filled directly.
  if (available < whole && whole <= kBufferSize) return wire::ParseStatus::Incomplete;

  std::shared_ptr<ByteStream> payload;
  // A NoReply frame keeps a null payload, so its header must carry length 0: any greater length
  // reaches Claim below.
  if (parsed.header.kind != wire::FrameKind::NoReply) {
    try {
      payload = ByteStream::Create(length);
    } catch (const std::bad_alloc&) {
      // Running out of memory is answered as Invalid, because the payload's bytes would still be
      // in the stream and the next header could not be found.
      error = "no memory for a frame of " + std::to_string(length) + " bytes";
      return wire::ParseStatus::Invalid;
    }
  }
  std::uint8_t* into = length > 0 ? payload->Claim(length) : nullptr;
  // The smaller of what is buffered and what the payload needs. For a payload of 20000 bytes it is
  // all that follows the header, which leaves the buffer empty; for a small frame, the bytes of
  // the next one stay behind.
  const std::size_t here = available - wire::kFrameHeaderSize < length ? available - wire::kFrameHeaderSize : length;
  if (here > 0) std::memcpy(into, buffer_.get() + begin_ + wire::kFrameHeaderSize, here);
  begin_ += wire::kFrameHeaderSize + here;
  if (here == length) {
    frame = Frame{parsed.header, std::move(payload)};
    return wire::ParseStatus::Complete;
  }
  inPayload_ = true;
  large_ = Frame{parsed.header, std::move(payload)};
  // Points into the stream that `large_` owns, so it is valid only while `large_` holds that
  // payload.
  payloadAt_ = into;
  payloadFilled_ = static_cast<std::uint32_t>(here);
  return wire::ParseStatus::Incomplete;
}

// The pointer holds only until the next ReadOnce, which may move or overwrite the bytes.
const std::uint8_t* FrameReader::Buffered(std::size_t& size) const {
  size = end_ - begin_;
  return buffer_.get() + begin_;
}

// `size` must not exceed what Buffered reported: with `begin_` past `end_`, the unsigned
// difference would wrap to a huge count.
void FrameReader::Consume(std::size_t size) { begin_ += size; }

bool WriteFrame(int fd, const wire::FrameHeader& header, const std::uint8_t* payload, std::size_t size,
                std::chrono::milliseconds timeout, std::string& error) {
  std::array<std::uint8_t, wire::kFrameHeaderSize> head = wire::EncodeFrameHeader(header);
  iovec parts[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(payload), size}};
  // An empty payload gets no part of its own, so `payload` may then be null.
  return WriteVector(fd, parts, size > 0 ? 2 : 1, timeout, error);
}

bool WriteFrames(int fd, const std::array<std::uint8_t, wire::kFrameHeaderSize>* heads,
                 const std::shared_ptr<ByteStream>* payloads, std::size_t count, std::chrono::milliseconds timeout,
                 std::string& error) {
  // Within the system's limit of parts for one call; more frames take more calls.
  constexpr std::size_t kFramesPerCall = 256;
  // Two parts a frame give at most 512, under the 1024 that Linux takes in one sendmsg.
  iovec parts[2 * kFramesPerCall];
  // 300 frames go out as 256 and then 44.
  for (std::size_t first = 0; first < count; first += kFramesPerCall) {
    int used = 0;
    for (std::size_t i = first; i < count && i < first + kFramesPerCall; ++i) {
      parts[used++] = {const_cast<std::uint8_t*>(heads[i].data()), heads[i].size()};
      if (payloads[i] && payloads[i]->Size() > 0)
        parts[used++] = {const_cast<std::uint8_t*>(payloads[i]->Data()), payloads[i]->Size()};
    }
    // Frames of earlier rounds, or part of one, may already be out, so after a failure the stream
    // cannot simply be continued with another frame.
    if (!WriteVector(fd, parts, used, timeout, error)) return false;
  }
  return true;
}

// `written` counts through header and payload as one run of bytes. When it stands 30 past the
// header and the payload has 100, the header is left out and the payload's last 70 bytes are
// offered. After Blocked, the same frame must be finished before another is started on the socket.
WriteProgress WriteWithoutWaiting(int fd, OutgoingFrame& frame, std::string& error) {
  const std::size_t payloadSize = frame.payload ? frame.payload->Size() : 0;
  const std::size_t total = wire::kFrameHeaderSize + payloadSize;
  while (frame.written < total) {
    iovec parts[2];
    int count = 0;
    if (frame.written < wire::kFrameHeaderSize)
      parts[count++] = {frame.head.data() + frame.written, wire::kFrameHeaderSize - frame.written};
    const std::size_t payloadDone =
        frame.written > wire::kFrameHeaderSize ? frame.written - wire::kFrameHeaderSize : 0;
    if (payloadSize > payloadDone)
      parts[count++] = {const_cast<std::uint8_t*>(frame.payload->Data()) + payloadDone,
                        payloadSize - payloadDone};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteProgress::Blocked;
      error = ErrnoText();
      return WriteProgress::Failed;
    }
    frame.written += static_cast<std::size_t>(written);
  }
  return WriteProgress::Done;
}

bool WriteBytes(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout,
                std::string& error) {
  iovec part{const_cast<std::uint8_t*>(data), size};
  return WriteVector(fd, &part, 1, timeout, error);
}

std::optional<PeerCredentials> PeerOf(int fd) {
  // SO_PEERCRED with `ucred` is the Linux form of this query.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid};
}

// Call it right after the failure, before another call can change errno.
std::string ErrnoText() { return std::strerror(errno); }

void TraceFrame(const char* direction, std::uint64_t callId, std::int32_t objectId, std::int32_t methodId,
                std::size_t size) {
  Trace("runtime/unix/FrameIo", __LINE__, "quorl::ipc::unix_socket::TraceFrame",
        std::string(direction) + " call " + std::to_string(callId) + " object " + std::to_string(objectId) +
            " method " + std::to_string(methodId) + " size " + std::to_string(size));
}

// The object id is in bytes 0 to 3 and the method id in bytes 5 to 8; byte 4 is passed over. A
// request of 6 bytes thus gives its object id and -1 for the method. memcpy is used since offset 5
// is not aligned for an integer.
void RequestIds(const ByteStream* request, std::int32_t& objectId, std::int32_t& methodId) {
  objectId = methodId = -1;
  if (request == nullptr) return;
  const std::uint8_t* bytes = request->Data();
  if (request->Size() >= 4) std::memcpy(&objectId, bytes, 4);
  if (request->Size() >= 9) std::memcpy(&methodId, bytes + 5, 4);
}

}  // namespace quorl::ipc::unix_socket
