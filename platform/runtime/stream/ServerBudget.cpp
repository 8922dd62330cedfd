// One bound on the bytes of all the frames a server is receiving, running or answering.
#include "ServerBudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorl::ipc::stream {
namespace {

// After the budget has held this much and is empty again, the allocator's caches are handed back
// to the system: a flood of large requests would otherwise leave the server's memory high.
constexpr std::uint64_t kReturnMemoryAfter = std::uint64_t{32} << 20;

// Memory let go of by ended channels is handed back after this much: a flood of clients that
// never read their replies would otherwise leave it cached in the threads' arenas.
constexpr std::uint64_t kReturnFreedAfter = std::uint64_t{4} << 20;

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

bool ServerBudget::Charge(std::uint64_t bytes, Deadline deadline) {
  std::unique_lock lock(mutex_);
  const auto fits = [&] {
    const std::uint64_t used = used_.load();
    return used == 0 || used + bytes <= limit_;
  };
  if (!fits()) {
    ++waiting_;
    const bool granted =
        deadline == Deadline::max() ? (room_.wait(lock, fits), true) : room_.wait_until(lock, deadline, fits);
    --waiting_;
    if (!granted) return false;
  }
  const std::uint64_t used = used_.fetch_add(bytes) + bytes;
  if (!unsettled_.load(std::memory_order_relaxed)) unsettled_.store(true, std::memory_order_relaxed);
  if (used > highWater_.load(std::memory_order_relaxed)) highWater_.store(used, std::memory_order_relaxed);
  return true;
}

void ServerBudget::GiveBack(std::uint64_t bytes) {
  std::uint64_t used = 0;
  {
    std::lock_guard lock(mutex_);
    used = used_.fetch_sub(bytes) - bytes;
  }
  if (waiting_.load() > 0) room_.notify_all();
  if (used == 0 && highWater_.load(std::memory_order_relaxed) >= kReturnMemoryAfter &&
      highWater_.exchange(0) >= kReturnMemoryAfter)
    ReturnFreeMemory();
}

void ServerBudget::Freed(std::uint64_t bytes) {
  unsettled_.store(true, std::memory_order_relaxed);
  if (freed_.fetch_add(bytes) + bytes < kReturnFreedAfter) return;
  freed_ = 0;
  ReturnFreeMemory();
}

void ServerBudget::Settle() {
  if (!unsettled_.exchange(false)) return;
  freed_ = 0;
  ReturnFreeMemory();
}

}  // namespace quorl::ipc::stream
