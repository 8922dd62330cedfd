// One bound on the bytes of all the frames a server is receiving, running or answering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Channel.h"

namespace quorl::ipc::stream {

// The first kFree bytes of every frame are never charged: a small call is read, run and answered
// whatever the budget, so a service at its budget still serves its bystanders. Beyond that a
// channel's thread reserves what it will hold before it holds it (what its next read may make the
// frame reader hold, a reply about to be written) and gives it back when done; a reservation that
// does not fit waits for room by a deadline. Should nothing else be charged, one reservation is
// granted whatever its size, so that a frame larger than the budget is still served alone. All
// functions are safe to call from any thread; a channel whose frames stay small never takes the lock.
class ServerBudget {
 public:
  static constexpr std::uint64_t kFree = 64 * 1024;

  explicit ServerBudget(std::uint64_t limit) : limit_(limit) {}

  // Charges `bytes`, waiting for room until `deadline`. False, with nothing charged, at the deadline.
  bool Reserve(std::uint64_t bytes, Deadline deadline) { return bytes == 0 || Charge(bytes, deadline); }
  // Gives back `bytes` charged by `Reserve`.
  void Release(std::uint64_t bytes) {
    if (bytes > 0) GiveBack(bytes);
  }

  // A channel that ended let go of `bytes` (a frame never finished, a reply never taken): once
  // enough has been let go, the allocator's caches are handed back to the system.
  void Freed(std::uint64_t bytes);
  // No channel of the service is busy: if frames were charged or let go of since the memory was
  // last handed back, the allocator's caches go back to the system now.
  void Settle();

  std::uint64_t Used() const { return used_.load(); }
  std::uint64_t Limit() const { return limit_; }

 private:
  bool Charge(std::uint64_t bytes, Deadline deadline);
  void GiveBack(std::uint64_t bytes);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> highWater_{0};  // the most used since the budget was last empty
  std::atomic<std::uint64_t> freed_{0};      // let go of by ended channels since the last return
  std::atomic<bool> unsettled_{false};       // charged or let go of since the last return

  std::mutex mutex_;  // guards the waiting; `used_` changes under it once anyone waits
  std::condition_variable room_;
  std::atomic<int> waiting_{0};
};

}  // namespace quorl::ipc::stream
