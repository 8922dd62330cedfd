#include "quorl/ipc/ByteStream.h"

#include <cstddef>
#include <new>
#include <string>

#include "quorl/ipc/RuntimeError.h"

namespace quorl::ipc {
namespace {

constexpr std::size_t kBytesAlignment = alignof(std::max_align_t);

std::size_t RoundUp(std::size_t n) { return (n + kBytesAlignment - 1) / kBytesAlignment * kBytesAlignment; }

// Allocates the shared pointer's control block (which holds the stream) with the stream's bytes
// behind it, so a message costs one heap allocation. `bytes` learns where the bytes start before
// the stream is constructed.
template <typename T>
struct TailAllocator {
  using value_type = T;

  std::size_t tailSize;
  std::uint8_t** bytes;

  TailAllocator(std::size_t tail, std::uint8_t** out) noexcept : tailSize(tail), bytes(out) {}
  template <typename U>
  TailAllocator(const TailAllocator<U>& other) noexcept : tailSize(other.tailSize), bytes(other.bytes) {}

  T* allocate(std::size_t n) {
    const std::size_t head = RoundUp(n * sizeof(T));
    auto* block = static_cast<std::uint8_t*>(::operator new(head + tailSize, std::align_val_t{kBytesAlignment}));
    *bytes = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kBytesAlignment}); }

  template <typename U>
  bool operator==(const TailAllocator<U>& other) const noexcept {
    return tailSize == other.tailSize;
  }
};

}  // namespace

std::shared_ptr<ByteStream> ByteStream::Create(std::uint32_t size) {
  std::uint8_t* bytes = nullptr;
  // The stream's constructor runs after the allocation, so `bytes` is set by then.
  return std::allocate_shared<ByteStream>(TailAllocator<ByteStream>(size, &bytes), Key{},
                                          std::ref(bytes), size);
}

ByteStream::ByteStream(Key, std::reference_wrapper<std::uint8_t*> data, std::uint32_t capacity) noexcept
    : data_(data.get()), capacity_(capacity) {}

void ByteStream::RefuseRead(std::uint32_t n) const {
  throw RuntimeError("read of " + std::to_string(n) + " bytes at offset " + std::to_string(readOffset_) +
                     " runs past the end of a " + std::to_string(size_) + "-byte stream");
}

void ByteStream::RefuseWrite(std::uint32_t n) const {
  throw RuntimeError("write of " + std::to_string(n) + " bytes at offset " + std::to_string(size_) +
                     " runs past the end of a " + std::to_string(capacity_) + "-byte stream");
}

RuntimeError::RuntimeError(const std::string& what) : std::runtime_error(what) {}

}  // namespace quorl::ipc
