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

bool ServerBudget::Charge(std::uint64_t bytes, const ProcessKey& process, Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  Account& account = accounts_[process];  // throws before anything changed, if it throws
  Waiter self(bytes, account);
  ++account.waiting;
  Link(self);
  Admit();
  if (!self.granted) {
    const auto done = [&] { return self.granted || stopped_.load(); };
    if (deadline == Deadline::max())
      self.wake.wait(lock, done);
    else
      self.wake.wait_until(lock, deadline, done);
  }
  if (self.granted) return true;
  Unlink(self);
  --account.waiting;
  ForgetIfIdle(process, account);
  // It may have held up those behind it.
  Admit();
  return false;
}

void ServerBudget::Admit() {
  if (stopped_) return;
  ++pass_;
  for (Waiter* waiter = first_; waiter != nullptr;) {
    Waiter* const next = waiter->next;
    Account& account = *waiter->account;
    // An earlier waiter of its process was held back by the share: it stays behind that one.
    if (account.heldBack != pass_) {
      const std::uint64_t used = used_.load();
      // Alone, a frame is granted whatever its size; else the oldest that does not fit stops the
      // rest, so that a large frame is not passed for ever by smaller ones.
      if (used != 0 && used + waiter->bytes > limit_) break;
      // A frame larger than the budget, granted alone, needs no share: its process holds nothing.
      if (account.used != 0 && account.used + waiter->bytes > perProcess_) {
        account.heldBack = pass_;
      } else {
        Unlink(*waiter);
        --account.waiting;
        Take(account, waiter->bytes);
        waiter->granted = true;
        waiter->wake.notify_one();
      }
    }
    waiter = next;
  }
}

void ServerBudget::Take(Account& account, std::uint64_t bytes) {
  account.used += bytes;
  const std::uint64_t used = used_.fetch_add(bytes) + bytes;
  unsettled_.store(true, std::memory_order_relaxed);
  if (used > highWater_.load(std::memory_order_relaxed)) highWater_.store(used, std::memory_order_relaxed);
}

void ServerBudget::Add(std::uint64_t bytes, const ProcessKey& process) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  Take(accounts_[process], bytes);
}

void ServerBudget::GiveBack(std::uint64_t bytes, const ProcessKey& process) {
  std::uint64_t used = 0;
  {
    std::lock_guard lock(mutex_);
    used = used_.fetch_sub(bytes) - bytes;
    if (const auto found = accounts_.find(process); found != accounts_.end()) {
      found->second.used -= bytes;
      ForgetIfIdle(process, found->second);
    }
    if (first_ != nullptr) Admit();
  }
  if (used == 0 && highWater_.load(std::memory_order_relaxed) >= kReturnMemoryAfter &&
      highWater_.exchange(0) >= kReturnMemoryAfter)
    ReturnFreeMemory();
}

void ServerBudget::ForgetIfIdle(const ProcessKey& process, const Account& account) {
  if (account.used == 0 && account.waiting == 0) accounts_.erase(process);
}

void ServerBudget::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) waiter->wake.notify_one();
}

void ServerBudget::Link(Waiter& waiter) {
  waiter.previous = last_;
  (last_ != nullptr ? last_->next : first_) = &waiter;
  last_ = &waiter;
}

void ServerBudget::Unlink(Waiter& waiter) {
  (waiter.previous != nullptr ? waiter.previous->next : first_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->previous : last_) = waiter.previous;
  waiter.next = waiter.previous = nullptr;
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

std::uint64_t ServerBudget::UsedBy(const ProcessKey& process) {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(process);
  return found != accounts_.end() ? found->second.used : 0;
}

std::size_t ServerBudget::Waiting() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) ++count;
  return count;
}

}  // namespace quorl::ipc::stream
