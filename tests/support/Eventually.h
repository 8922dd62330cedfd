#pragma once

#include <chrono>
#include <thread>

namespace mervalox::testing {

// Waits, at most `timeout`, until `condition` holds. False if it did not.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling interval
  }
  return true;
}

}  // namespace mervalox::testing
