// ByteStream: streams as one allocation each, small blocks kept per thread for reuse.
#include "quorl/ipc/ByteStream.h"

#include <bit>
#include <cstddef>
#include <new>
#include <string>

#include "quorl/ipc/RuntimeError.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORL_IPC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORL_IPC_ASAN 1
#endif
#if defined(QUORL_IPC_ASAN)
// Kept blocks are poisoned, so that a stream used after its last owner let go is still caught.
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace quorl::ipc {
namespace {

constexpr std::size_t kBytesAlignment = alignof(std::max_align_t);

std::size_t RoundUp(std::size_t n) { return (n + kBytesAlignment - 1) / kBytesAlignment * kBytesAlignment; }

void* NewBlock(std::size_t size) { return ::operator new (size, std::align_val_t{kBytesAlignment}); }
void DeleteBlock(void* block) noexcept { ::operator delete (block, std::align_val_t{kBytesAlignment}); }

#if defined(_WIN32)

// A thread-local object with a destructor would keep the DLL loaded after FreeLibrary until the
// thread ends, so on Windows every stream goes to the heap.
void* TakeBlock(std::size_t size) { return NewBlock(size); }
void GiveBlock(void* block, std::size_t /*size*/) noexcept { DeleteBlock(block); }

#else

// Each thread keeps a few blocks of the streams it freed, by size class, and gives them to the
// next streams it makes: a call's reply is often larger than the allocator's own per-thread
// cache takes, and then costs its slow path twice per message. The blocks of a class are all of
// the class's size, so a stream may get more room behind its bytes than it uses; it never sees
// it. The bytes kept per thread are bounded, and the blocks go back to the heap when the thread
// ends.
constexpr std::size_t kSmallestClass = 256;
constexpr int kClassCount = 7;  // 256 bytes to 16 KiB
constexpr int kBlocksPerClass = 4;
constexpr std::size_t kMaxKeptBytes = 64 * 1024;

// Plain data, so that it needs no construction and is still there for a stream freed on the
// thread after the drain below ran at its exit.
struct BlockCache {
  enum State : std::uint8_t { kUnused, kArmed, kDrained };
  void* blocks[kClassCount][kBlocksPerClass];
  std::uint8_t counts[kClassCount];
  State state;
  std::size_t keptBytes;
};
thread_local BlockCache blockCache;

// Out of line, so that each use looks the thread's cache up once.
[[gnu::noinline]] BlockCache& ThreadCache() noexcept { return blockCache; }

struct BlockCacheDrain {
  bool armed = false;
  ~BlockCacheDrain() {
    BlockCache& cache = blockCache;
    cache.state = BlockCache::kDrained;
    for (int c = 0; c < kClassCount; ++c) {
      while (cache.counts[c] > 0) {
        void* block = cache.blocks[c][--cache.counts[c]];
        ASAN_UNPOISON_MEMORY_REGION(block, kSmallestClass << c);
        DeleteBlock(block);
      }
    }
    cache.keptBytes = 0;
  }
};
thread_local BlockCacheDrain blockCacheDrain;

// Out of line, so that the drain is looked up only the first time.
[[gnu::noinline]] void Arm(BlockCache& cache) {
  blockCacheDrain.armed = true;  // constructs the drain, so that it runs at the thread's exit
  cache.state = BlockCache::kArmed;
}

// The class of a block of `size` bytes, or -1 for one too large to keep.
int ClassOf(std::size_t size) {
  if (size > (kSmallestClass << (kClassCount - 1))) return -1;
  if (size <= kSmallestClass) return 0;
  return static_cast<int>(std::bit_width(size - 1) - std::bit_width(kSmallestClass - 1));
}

void* TakeBlock(std::size_t size) {
  const int c = ClassOf(size);
  if (c < 0) return NewBlock(size);
  BlockCache& cache = ThreadCache();
  if (cache.counts[c] == 0) return NewBlock(kSmallestClass << c);
  void* block = cache.blocks[c][--cache.counts[c]];
  cache.keptBytes -= kSmallestClass << c;
  ASAN_UNPOISON_MEMORY_REGION(block, kSmallestClass << c);
  return block;
}

void GiveBlock(void* block, std::size_t size) noexcept {
  const int c = ClassOf(size);
  if (c < 0) return DeleteBlock(block);
  BlockCache& cache = ThreadCache();
  const std::size_t classBytes = kSmallestClass << c;
  if (cache.state != BlockCache::kArmed) {
    if (cache.state == BlockCache::kDrained) return DeleteBlock(block);
    Arm(cache);
  }
  if (cache.counts[c] == kBlocksPerClass || cache.keptBytes + classBytes > kMaxKeptBytes)
    return DeleteBlock(block);
  ASAN_POISON_MEMORY_REGION(block, classBytes);
  cache.blocks[c][cache.counts[c]++] = block;
  cache.keptBytes += classBytes;
}

#endif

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
    auto* block = static_cast<std::uint8_t*>(TakeBlock(head + tailSize));
    *bytes = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept { GiveBlock(p, RoundUp(n * sizeof(T)) + tailSize); }

  template <typename U>
  bool operator==(const TailAllocator<U>& other) const noexcept {
    return tailSize == other.tailSize;
  }
};

}  // namespace

std::shared_ptr<ByteStream> ByteStream::Create(std::uint32_t size) {
  std::uint8_t* bytes = nullptr;
  // The stream's constructor runs after the allocation, so `bytes` is set by then.
  return std::allocate_shared<ByteStream>(TailAllocator<ByteStream>(size, &bytes), Key{}, std::ref(bytes),
                                          size);
}

void ByteStream::RefuseRead(std::uint32_t n) const {
  throw RuntimeError("read of " + std::to_string(n) + " bytes at offset " + std::to_string(readOffset_) +
                     " runs past the end of a " + std::to_string(size_) + "-byte stream");
}

void ByteStream::RefuseWrite(std::uint32_t n) const {
  throw RuntimeError("write of " + std::to_string(n) + " bytes at offset " + std::to_string(size_) +
                     " runs past the end of a " + std::to_string(capacity_) + "-byte stream");
}

}  // namespace quorl::ipc
