// ByteStream: one message buffer of a fixed room, written at its end and read from its front.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "quorl/ipc/Export.h"
#include "quorl/ipc/NonCopyable.h"

namespace quorl::ipc {

// One message buffer. Its room is fixed when it is made: bytes are appended with `Write` up to
// that size and consumed from the front with `Read`. A write past the room, or a read past what
// was written, throws `RuntimeError` and leaves the stream unchanged; nothing outside the buffer
// is ever touched. A stream is used by one thread at a time.
class QUORL_IPC_API ByteStream final : NonCopyable {
  struct Key {};

 public:
  // A stream with room for exactly `size` bytes. The stream object, its bytes and the shared
  // pointer's control block are one heap allocation.
  static std::shared_ptr<ByteStream> Create(std::uint32_t size);

  // Returns the next `n` bytes and moves past them. Throws `RuntimeError` if fewer are left.
  const std::uint8_t* Read(std::uint32_t n) {
    if (n > size_ - readOffset_) RefuseRead(n);
    const std::uint8_t* p = data_ + readOffset_;
    readOffset_ += n;
    return p;
  }

  // Appends `n` bytes from `data`. Throws `RuntimeError` if they do not fit.
  void Write(const void* data, std::uint32_t n) {
    if (n == 0) return;
    std::memcpy(Claim(n), data, n);
  }

  // Marks the next `n` bytes as written and returns where they start, for a caller that fills
  // them in place (a transport reading a frame). Throws `RuntimeError` if they do not fit.
  std::uint8_t* Claim(std::uint32_t n) {
    if (n > capacity_ - size_) RefuseWrite(n);
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }

  // Makes the stream the `n` bytes at `offset` of its room, all of them written and none read,
  // with no room beyond them: for a transport that read a message into a stream's room and hands
  // the message on in place. `offset + n` must lie within what was claimed or written.
  void Narrow(std::uint32_t offset, std::uint32_t n) noexcept {
    data_ += offset;
    capacity_ = size_ = n;
    readOffset_ = 0;
  }

  std::uint32_t Capacity() const noexcept { return capacity_; }             // the room fixed at creation
  std::uint32_t Size() const noexcept { return size_; }                     // bytes written so far
  std::uint32_t ReadOffset() const noexcept { return readOffset_; }         // bytes read so far
  std::uint32_t Remaining() const noexcept { return size_ - readOffset_; }  // written, unread
  // The first byte of the room, read or not; valid while the stream lives.
  const std::uint8_t* Data() const noexcept { return data_; }

  // For `Create` only; `data` is read when the stream is constructed.
  ByteStream(Key, std::reference_wrapper<std::uint8_t*> data, std::uint32_t capacity) noexcept
      : data_(data.get()), capacity_(capacity) {}

 private:
  [[noreturn]] void RefuseRead(std::uint32_t n) const;
  [[noreturn]] void RefuseWrite(std::uint32_t n) const;

  std::uint8_t* data_;
  std::uint32_t capacity_;
  std::uint32_t size_ = 0;
  std::uint32_t readOffset_ = 0;
};

}  // namespace quorl::ipc
