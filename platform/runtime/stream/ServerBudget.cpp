// One bound on the bytes of all the requests a server is receiving or running.
#include "ServerBudget.h"

#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorl::ipc::stream {
namespace {

// After the budget has held this much and is empty again, the allocator's caches are handed back
// to the system: a flood of large requests would otherwise leave the server's memory high.
constexpr std::uint64_t kReturnMemoryAfter = std::uint64_t{32} << 20;

// Memory let go of by ended connections is handed back after this much: a flood of clients that
// never read their replies would otherwise leave it cached in the threads' arenas.
constexpr std::uint64_t kReturnFreedAfter = std::uint64_t{4} << 20;

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void ServerBudget::AddPartial(std::int64_t bytes) { Add(partial_, bytes); }

void ServerBudget::AddComplete(std::int64_t bytes) { Add(complete_, bytes); }

void ServerBudget::Add(std::atomic<std::uint64_t>& counter, std::int64_t bytes) {
  if (bytes == 0) return;
  counter.fetch_add(static_cast<std::uint64_t>(bytes));
  if (bytes > 0) {
    const std::uint64_t used = Used();
    if (used > highWater_.load(std::memory_order_relaxed)) highWater_.store(used, std::memory_order_relaxed);
    return;
  }
  const bool trim = Used() == 0 && highWater_.load(std::memory_order_relaxed) >= kReturnMemoryAfter &&
                    highWater_.exchange(0) >= kReturnMemoryAfter;
  if (waiting_.load()) WakeIfRoom();
  if (trim) ReturnFreeMemory();
}

void ServerBudget::Freed(std::uint64_t bytes) {
  if (freed_.fetch_add(bytes) + bytes < kReturnFreedAfter) return;
  freed_ = 0;
  ReturnFreeMemory();
}

bool ServerBudget::MayRead(const void* who, bool inFrame, std::function<void()> resume) {
  if (HasRoom()) return true;
  std::lock_guard lock(mutex_);
  if (Used() < limit_ && parked_.empty()) return true;
  if (overdraft_ == who) return true;
  if (inFrame && overdraft_ == nullptr && complete_.load() == 0) {
    overdraft_ = who;
    return true;
  }
  parked_.push_back(std::move(resume));
  waiting_ = true;
  // A release that came before `waiting_` was set did not look for parked connections.
  if (Used() < limit_) {
    parked_.pop_back();
    waiting_ = !parked_.empty();
    return true;
  }
  return false;
}

void ServerBudget::FrameEnded(const void* who) {
  // Only the connection holding the overdraft gives it back: the others need not take the lock.
  if (overdraft_.load() != who) return;
  {
    std::lock_guard lock(mutex_);
    if (overdraft_ != who) return;
    overdraft_ = nullptr;
  }
  WakeIfRoom();
}

void ServerBudget::WakeIfRoom() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t used = Used();
    const bool room = used < limit_ || (overdraft_ == nullptr && complete_.load() == 0);
    if (room && !parked_.empty()) {
      woken.assign(std::make_move_iterator(parked_.begin()), std::make_move_iterator(parked_.end()));
      parked_.clear();
      waiting_ = false;
    }
  }
  for (auto& resume : woken) resume();
}

}  // namespace quorl::ipc::stream
