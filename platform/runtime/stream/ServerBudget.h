// One bound on the bytes of all the requests a server is receiving or running.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quorl::ipc::stream {

// Connections charge what has arrived of the frames they are reading (partial) and the requests
// they have read whole until they are run (complete). A connection asks `MayRead` before each read:
// while the total is at the limit it waits, and is resumed once requests finish. Should partial
// frames alone fill the budget, with nothing running that could free it, one of them at a time
// may read on past the limit (the overdraft), so that the budget never locks itself. All functions
// are safe to call from any thread.
class ServerBudget {
 public:
  explicit ServerBudget(std::uint64_t limit) : limit_(limit) {}

  void AddPartial(std::int64_t bytes);
  void AddComplete(std::int64_t bytes);

  // True when any connection may read on: asked first, since it needs neither the lock nor a
  // `resume` to be made.
  bool HasRoom() const { return Used() < limit_ && !waiting_.load(std::memory_order_relaxed); }
  // True when connection `who` may read on. Otherwise `resume` is kept and called once, on a
  // thread that frees part of the budget; `who` then asks again.
  bool MayRead(const void* who, bool inFrame, std::function<void()> resume);
  // `who` has no frame begun any more (it finished it or closed): it gives back the overdraft.
  void FrameEnded(const void* who);

  // A connection that ended let go of `bytes` (replies it never took, a frame never finished):
  // once enough has been let go, the allocator's caches are handed back to the system.
  void Freed(std::uint64_t bytes);

  std::uint64_t Used() const { return partial_.load() + complete_.load(); }
  std::uint64_t Limit() const { return limit_; }

 private:
  void Add(std::atomic<std::uint64_t>& counter, std::int64_t bytes);
  void WakeIfRoom();

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> partial_{0};
  std::atomic<std::uint64_t> complete_{0};
  std::atomic<bool> waiting_{false};         // someone is parked
  std::atomic<std::uint64_t> highWater_{0};  // the most used since the budget was last empty
  std::atomic<std::uint64_t> freed_{0};      // let go of by ended connections since the last return

  std::mutex mutex_;  // guards what follows; `overdraft_` is read without it, written with it
  std::deque<std::function<void()>> parked_;
  std::atomic<const void*> overdraft_{nullptr};
};

}  // namespace quorl::ipc::stream
