// One of a service's event loops on which connections live: run by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Stream.h"

namespace quorl::ipc::stream {

// Whether an accepted stream can move to another event loop: not on Windows, where a pipe handle
// stays with the completion port it was first bound to.
#if defined(_WIN32)
inline constexpr bool kStreamsMove = false;
#else
inline constexpr bool kStreamsMove = true;
#endif
inline constexpr std::size_t kMaxLanes = 64;

// The thread serving a lane waits for its connections' bytes and runs a request it reads right
// there: no other thread is woken for a call. While that request runs, nobody waits on the lane;
// should it run longer than kTakeOverAfter, a thread of the service's pool takes the lane over
// (a timer on the pool, armed only while requests run), and the thread that ran the request
// joins the pool when it is done. So an idle service has no timer running, a short call costs no
// hand-over, and a call that blocks holds its thread, not its lane's other connections.
class Lane {
 public:
  static constexpr std::chrono::milliseconds kTakeOverAfter{10};

  // Its timer runs on `pool`, which must outlive it.
  explicit Lane(asio::io_context& pool);

  asio::io_context& Io() { return io_; }
  // The lane the calling thread serves, if any.
  static Lane* Served();
  // Makes the calling thread serve `lane` (or none).
  static void Serve(Lane* lane);

  // What is told, on the pool, when the lane is taken over from the request it was left for.
  class Hook {
   public:
    virtual void LaneTakenOver() = 0;

   protected:
    ~Hook() = default;
  };

  // Called by the thread serving the lane before it runs a request on it, `Return` with what it
  // gave after. False from `Return`: the lane was taken over meanwhile (and `hook` told), and the
  // thread no longer serves it. The turn tells a thread taken over from the one serving now, which
  // may have left the lane for a request of its own.
  std::uint64_t Leave(Hook* hook = nullptr);
  bool Return(std::uint64_t turn);

  // Connections placed here, to place the next one on the emptiest lane.
  std::atomic<std::size_t> connections{0};

  // Before the loops stop: no more takeovers.
  void Stop();

 private:
  void ArmLocked(Deadline when);
  void TakeOver(const std::error_code& error);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};

  std::mutex mutex_;    // guards what follows
  bool served_ = true;  // a thread waits on the lane (it is not running a request of it)
  bool stopped_ = false;
  Deadline left_{};         // when the request running now, if any, began
  Hook* hook_ = nullptr;    // what that request left to tell
  std::uint64_t turn_ = 0;  // counts the requests left for and the takeovers
  bool armed_ = false;
  asio::steady_timer takeOver_;
};

}  // namespace quorl::ipc::stream
