// The server budget's reservations on their own: what fits is granted at once, what does not waits
// for a release or its deadline, and a reservation alone is granted whatever its size.

#include "../platform/runtime/stream/ServerBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 1u << 20;

TEST(ServerBudgetReserveTest, WhatDoesNotFitWaitsForARelease) {
  ServerBudget budget(kLimit);
  ASSERT_TRUE(budget.Reserve(kLimit - 10, Deadline::max()));
  auto waiting = std::async(std::launch::async, [&] { return budget.Reserve(100, Clock::now() + 10s); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "granted past the limit";
  budget.Release(kLimit - 10);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "a release did not wake it";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(budget.Used(), 100u);
}

TEST(ServerBudgetReserveTest, WhatFindsNoRoomGivesUpAtItsDeadlineHoldingNothing) {
  ServerBudget budget(kLimit);
  ASSERT_TRUE(budget.Reserve(kLimit, Deadline::max()));
  const auto start = Clock::now();
  EXPECT_FALSE(budget.Reserve(1, start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(budget.Used(), kLimit);
}

TEST(ServerBudgetReserveTest, AReservationAloneIsGrantedWhateverItsSize) {
  ServerBudget budget(kLimit);
  EXPECT_TRUE(budget.Reserve(4 * kLimit, Clock::now()));
  EXPECT_FALSE(budget.Reserve(1, Clock::now() + 10ms));
  budget.Release(4 * kLimit);
  EXPECT_TRUE(budget.Reserve(0, Clock::now()));  // nothing to charge is always granted
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace quorl::ipc::stream
