// One of a service's event loops on which connections live: run by one thread at a time.
#include "Lane.h"

namespace quorl::ipc::stream {
namespace {

thread_local Lane* servedLane = nullptr;

}  // namespace

// Not concurrency hint 1: a thread running a request of the lane may post to it while another
// serves it, and such a post must wake that one rather than wait for the request to end.
Lane::Lane(asio::io_context& pool) : takeOver_(pool) {
  // Makes the loop's event machinery (its descriptors to wait on, to be woken and for timers) now
  // rather than with its first connection, so that what a service holds does not grow with load.
  asio::steady_timer prepare(io_);
}

Lane* Lane::Served() { return servedLane; }

void Lane::Serve(Lane* lane) { servedLane = lane; }

std::uint64_t Lane::Leave(Hook* hook) {
  std::lock_guard lock(mutex_);
  served_ = false;
  hook_ = hook;
  left_ = Clock::now();
  // Armed once for a run of requests and not cancelled, since a cancelled wait still completes on
  // the pool and wakes one of its threads: it checks, when it fires, whether a request still runs.
  if (!armed_ && !stopped_) ArmLocked(left_ + kTakeOverAfter);
  return ++turn_;
}

bool Lane::Return(std::uint64_t turn) {
  std::lock_guard lock(mutex_);
  if (turn != turn_) {  // a takeover counts a turn
    servedLane = nullptr;
    return false;
  }
  served_ = true;
  hook_ = nullptr;
  return true;
}

void Lane::ArmLocked(Deadline when) {
  armed_ = true;
  takeOver_.expires_at(when);
  takeOver_.async_wait([this](const std::error_code& error) { TakeOver(error); });
}

void Lane::TakeOver(const std::error_code& error) {
  std::lock_guard lock(mutex_);
  armed_ = false;
  if (error || served_ || stopped_) return;
  if (Clock::now() < left_ + kTakeOverAfter) return ArmLocked(left_ + kTakeOverAfter);
  served_ = true;
  ++turn_;
  // The pool thread running this handler serves the lane once the handler returns.
  servedLane = this;
  // The request holds what it left to tell until it returns, which waits for this lock.
  if (hook_ != nullptr) hook_->LaneTakenOver();
  hook_ = nullptr;
}

void Lane::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  takeOver_.cancel();
  work_.reset();
}

}  // namespace quorl::ipc::stream
