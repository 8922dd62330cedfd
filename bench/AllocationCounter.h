#pragma once

#include <cstddef>
#include <cstdint>

// Counts the heap allocations of the calling thread, through the replaced global operator new of
// the program that links AllocationCounter.cpp. Message streams are the only allocations made
// with an alignment argument (a stream, its bytes and its control block are one block), so those
// are counted apart from all others.
namespace mervalox_bench {

struct AllocationCounts {
  std::uint64_t streams = 0;  // aligned allocations: message streams
  std::uint64_t others = 0;   // everything else: strings, control blocks, functions...
  std::uint64_t bytes = 0;    // requested bytes of both

  AllocationCounts operator-(const AllocationCounts& earlier) const {
    return {streams - earlier.streams, others - earlier.others, bytes - earlier.bytes};
  }
};

AllocationCounts ThreadAllocations();

// While recording, the calling thread notes the size and kind of each allocation, up to
// kMaxRecorded of them.
inline constexpr std::size_t kMaxRecorded = 64;
struct RecordedAllocation {
  std::size_t bytes;
  bool stream;
};
void StartRecording();
// Stops and returns how many were noted; `out` receives them.
std::size_t StopRecording(RecordedAllocation (&out)[kMaxRecorded]);

}  // namespace mervalox_bench
