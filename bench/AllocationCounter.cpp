#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// Counting is per thread and unsynchronised, so it adds a few nanoseconds to an allocation at
// most and never makes threads contend.
namespace mervalox_bench {
namespace {

struct ThreadCounts {
  AllocationCounts counts;
  bool recording = false;
  std::size_t recorded = 0;
  RecordedAllocation noted[kMaxRecorded];
};

thread_local ThreadCounts threadCounts;

void Note(std::size_t bytes, bool stream) noexcept {
  ThreadCounts& t = threadCounts;
  (stream ? t.counts.streams : t.counts.others) += 1;
  t.counts.bytes += bytes;
  if (t.recording && t.recorded < kMaxRecorded) t.noted[t.recorded++] = {bytes, stream};
}

void* Allocate(std::size_t bytes) {
  Note(bytes, false);
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t bytes, std::align_val_t alignment) {
  Note(bytes, true);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (bytes + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

AllocationCounts ThreadAllocations() { return threadCounts.counts; }

void StartRecording() {
  threadCounts.recorded = 0;
  threadCounts.recording = true;
}

std::size_t StopRecording(RecordedAllocation (&out)[kMaxRecorded]) {
  threadCounts.recording = false;
  for (std::size_t i = 0; i < threadCounts.recorded; ++i) out[i] = threadCounts.noted[i];
  return threadCounts.recorded;
}

}  // namespace mervalox_bench

using mervalox_bench::Allocate;
using mervalox_bench::AllocateAligned;

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& tag) noexcept {
  return operator new(n, a, tag);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
