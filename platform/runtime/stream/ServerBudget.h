// One bound on the bytes of all the frames a server is receiving, running or answering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Channel.h"

namespace quorl::ipc::stream {

// The first kFree bytes of every frame are never charged: a small call is read, run and answered
// whatever the budget, so a service at its budget still serves its bystanders. Beyond that a frame
// is charged whole, before any memory is made for it, and holds nothing while it waits: waiters
// are granted first in, first out, so requests that each fit are all served in turn and none waits
// on another that waits. Two exceptions to the order:
//   - one process may hold at most `perProcess` bytes (or a single frame of any size, when it holds
//     nothing else); a waiter held back by its own process's share alone does not hold up the
//     waiters of other processes behind it, while its own process's later waiters stay behind it;
//   - a frame larger than the whole budget is granted once it is the oldest waiter and nothing is
//     charged, and nothing is granted behind it meanwhile: it is served alone.
// What `Add` charges is granted at once, past the limit if need be; nothing new is granted until
// it is given back. All functions are safe to call from any thread; a channel whose frames stay
// small never takes the lock.
class ServerBudget {
 public:
  static constexpr std::uint64_t kFree = 64 * 1024;

  ServerBudget(std::uint64_t limit, std::uint64_t perProcess) : limit_(limit), perProcess_(perProcess) {}

  // Charges `bytes` to `process`, waiting in turn for room until `deadline`. False, with nothing
  // charged, at the deadline or once the budget is stopped. May throw std::bad_alloc (with nothing
  // charged) for the first charge of a process.
  bool Reserve(std::uint64_t bytes, const ProcessKey& process, Deadline deadline) {
    return bytes == 0 || Charge(bytes, process, deadline);
  }
  // Charges `bytes` to `process` at once, whatever the room: the reply of a request that has run.
  // May throw std::bad_alloc (with nothing charged) for the first charge of a process.
  void Add(std::uint64_t bytes, const ProcessKey& process);
  // Gives back `bytes` charged to `process` by `Reserve` or `Add`. Never throws.
  void Release(std::uint64_t bytes, const ProcessKey& process) {
    if (bytes > 0) GiveBack(bytes, process);
  }

  // Every waiter, and every later `Reserve` that would wait, returns false at once: the service
  // stops. Safe to call more than once.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // A channel that ended let go of `bytes` (a frame never finished, a reply never taken): once
  // enough has been let go, the allocator's caches are handed back to the system.
  void Freed(std::uint64_t bytes);
  // No channel of the service is busy: if frames were charged or let go of since the memory was
  // last handed back, the allocator's caches go back to the system now.
  void Settle();

  std::uint64_t Used() const { return used_.load(); }
  std::uint64_t Limit() const { return limit_; }
  std::uint64_t PerProcess() const { return perProcess_; }
  // What `process` is charged, and how many reservations wait: for tests.
  std::uint64_t UsedBy(const ProcessKey& process);
  std::size_t Waiting();

 private:
  // What one process holds, and how many of its reservations wait.
  struct Account {
    std::uint64_t used = 0;
    std::size_t waiting = 0;
    std::uint64_t heldBack = 0;  // the pass of `Admit` that held back one of its waiters
  };
  // A reservation waiting, on its thread's stack, in the queue of waiters.
  struct Waiter {
    Waiter(std::uint64_t size, Account& holder) : bytes(size), account(&holder) {}
    const std::uint64_t bytes;
    Account* const account;
    bool granted = false;
    std::condition_variable wake;
    Waiter* next = nullptr;
    Waiter* previous = nullptr;
  };

  bool Charge(std::uint64_t bytes, const ProcessKey& process, Deadline deadline);
  void GiveBack(std::uint64_t bytes, const ProcessKey& process);
  // Grants the waiters that may go now, in order; with `mutex_` held.
  void Admit();
  void Link(Waiter& waiter);
  void Unlink(Waiter& waiter);
  // Charges `bytes` to `account`; with `mutex_` held.
  void Take(Account& account, std::uint64_t bytes);
  // Drops the account of `process` if it holds and awaits nothing; with `mutex_` held.
  void ForgetIfIdle(const ProcessKey& process, const Account& account);

  const std::uint64_t limit_;
  const std::uint64_t perProcess_;
  std::atomic<std::uint64_t> used_{0};       // changes under `mutex_`
  std::atomic<std::uint64_t> highWater_{0};  // the most used since the budget was last empty
  std::atomic<std::uint64_t> freed_{0};      // let go of by ended channels since the last return
  std::atomic<bool> unsettled_{false};       // charged or let go of since the last return
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;  // guards what follows
  std::unordered_map<ProcessKey, Account, ProcessKeyHash> accounts_;
  Waiter* first_ = nullptr;  // the oldest waiter
  Waiter* last_ = nullptr;
  std::uint64_t pass_ = 0;
};

}  // namespace quorl::ipc::stream
