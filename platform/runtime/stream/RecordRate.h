// A bound on the records of one kind a peer can cause at will: so many an interval, the rest counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace quorl::ipc::stream {

// At most `perInterval` records of one kind are written an interval; the others are only counted,
// and the next one written says how many were left out. Safe to call from any thread.
class RecordRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordRate(std::size_t perInterval = 10,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : perInterval_(perInterval), interval_(interval) {}

  // Whether a record may be written now; if so, `leftOut` is set to the records not written since
  // the last one that was.
  bool Allow(std::size_t& leftOut) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (now - start_ >= interval_) {
      start_ = now;
      written_ = 0;
    }
    if (written_ >= perInterval_) {
      ++leftOut_;
      return false;
    }
    ++written_;
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
  }

 private:
  const std::size_t perInterval_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards what follows
  Clock::time_point start_{};
  std::size_t written_ = 0;
  std::size_t leftOut_ = 0;
};

}  // namespace quorl::ipc::stream
