// A bound on the records of one kind a peer can cause at will: so many an interval, the rest counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace quorl::ipc::stream {

// At most `perInterval` records of one kind are written an interval; the others are only counted,
// and the next one written says how many were left out. Safe to call from any thread.
class RecordRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordRate(std::size_t perInterval = 10,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : perInterval_(perInterval), interval_(interval) {}

  // Whether a record may be written now; if so, `note` is set to what the record adds at its end:
  // how many were not written since the last one that was ("" when none).
  bool Allow(std::string& note) {
    const Clock::time_point now = Clock::now();
    std::size_t leftOut = 0;
    {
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
    }
    note = leftOut == 0 ? std::string()
                        : " (" + std::to_string(leftOut) + " more like it not written since the last)";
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
