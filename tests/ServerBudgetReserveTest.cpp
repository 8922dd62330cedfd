// The server budget's reservations on their own: what fits is granted at once, what does not waits
// in turn for a release or its deadline, a process's share holds up only its own waiters, a frame
// larger than the budget is granted alone, and a stop wakes every waiter.

#include "../platform/runtime/stream/ServerBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/Eventually.h"

namespace quorl::ipc::stream {
namespace {

using mervalox::testing::Eventually;
using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 1u << 20;
const ProcessKey kOne{101, 7};
const ProcessKey kOther{202, 7};
const ProcessKey kThird{303, 9};

class ServerBudgetReserveTest : public ::testing::Test {
 protected:
  // A reservation of `bytes` for `process` waiting on a thread of its own, once it waits; its
  // future says whether it was granted.
  std::future<bool> Waiter(std::uint64_t bytes, const ProcessKey& process = kOne,
                           std::chrono::milliseconds wait = 10s) {
    const std::size_t before = budget_.Waiting();
    auto waiter = std::async(std::launch::async, [this, bytes, process, wait] {
      return budget_.Reserve(bytes, process, Clock::now() + wait);
    });
    EXPECT_TRUE(Eventually([&] {
      return budget_.Waiting() > before || waiter.wait_for(0s) == std::future_status::ready;
    })) << "the reservation of "
        << bytes << " bytes neither waited nor returned";
    return waiter;
  }

  static bool Granted(std::future<bool>& waiter) {
    return waiter.wait_for(10s) == std::future_status::ready && waiter.get();
  }
  static bool StillWaits(std::future<bool>& waiter) {
    return waiter.wait_for(50ms) == std::future_status::timeout;
  }

  ServerBudget budget_{kLimit, kLimit / 2};
};

TEST_F(ServerBudgetReserveTest, WhatDoesNotFitWaitsForARelease) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  ASSERT_TRUE(budget_.Reserve(kLimit / 2 - 10, kOther, Deadline::max()));
  auto waiting = Waiter(100, kThird);
  EXPECT_TRUE(StillWaits(waiting)) << "granted past the limit";
  budget_.Release(kLimit / 2, kOne);
  EXPECT_TRUE(Granted(waiting)) << "a release did not wake it";
  EXPECT_EQ(budget_.Used(), kLimit / 2 - 10 + 100);
  EXPECT_EQ(budget_.UsedBy(kOne), 0u);
  EXPECT_EQ(budget_.UsedBy(kThird), 100u);
}

TEST_F(ServerBudgetReserveTest, WhatFindsNoRoomGivesUpAtItsDeadlineHoldingNothing) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOther, Deadline::max()));
  const auto start = Clock::now();
  EXPECT_FALSE(budget_.Reserve(1, kOther, start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(budget_.Used(), kLimit);
  EXPECT_EQ(budget_.Waiting(), 0u);
}

// A small reservation that would fit waits behind an older one that does not, so that a large
// frame is not passed for ever by smaller ones.
TEST_F(ServerBudgetReserveTest, WaitersAreGrantedFirstInFirstOut) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  ASSERT_TRUE(budget_.Reserve(kLimit / 4, kOther, Deadline::max()));
  auto large = Waiter(kLimit / 2, kThird);
  auto small = Waiter(1, kOther);
  EXPECT_TRUE(StillWaits(small)) << "a later, smaller reservation went before an older one";
  budget_.Release(kLimit / 2, kOne);
  EXPECT_TRUE(Granted(large));
  EXPECT_TRUE(Granted(small));
  EXPECT_EQ(budget_.Used(), kLimit * 3 / 4 + 1);
}

// A waiter held back by its own process's share alone lets another process's waiter behind it go,
// and its own process's later waiters stay behind it.
TEST_F(ServerBudgetReserveTest, AProcessAtItsShareHoldsUpOnlyItself) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  auto heldBack = Waiter(kLimit / 4, kOne);
  auto sameProcess = Waiter(1, kOne);
  auto other = Waiter(kLimit / 4, kOther);
  EXPECT_TRUE(Granted(other)) << "a process at its share held up another's waiter";
  EXPECT_TRUE(StillWaits(heldBack)) << "granted past the process's share";
  EXPECT_TRUE(StillWaits(sameProcess)) << "a later waiter of the process went before its older one";
  budget_.Release(kLimit / 2, kOne);
  EXPECT_TRUE(Granted(heldBack));
  EXPECT_TRUE(Granted(sameProcess));
  EXPECT_EQ(budget_.UsedBy(kOne), kLimit / 4 + 1);
}

// One frame larger than a process's share is granted to a process that holds nothing else.
TEST_F(ServerBudgetReserveTest, AProcessHoldingNothingGetsAFrameLargerThanItsShare) {
  EXPECT_TRUE(budget_.Reserve(kLimit * 3 / 4, kOne, Clock::now()));
  EXPECT_FALSE(budget_.Reserve(1, kOne, Clock::now() + 10ms));
  EXPECT_TRUE(budget_.Reserve(kLimit / 4, kOther, Clock::now()));
}

// A frame larger than the budget waits until nothing is charged, then is granted whatever its
// size and its share; nothing is granted behind it meanwhile.
TEST_F(ServerBudgetReserveTest, AFrameLargerThanTheBudgetIsServedAlone) {
  ASSERT_TRUE(budget_.Reserve(10, kOther, Deadline::max()));
  auto oversized = Waiter(4 * kLimit, kOne);
  auto behind = Waiter(10, kOther);
  EXPECT_TRUE(StillWaits(oversized)) << "granted while something else was charged";
  EXPECT_TRUE(StillWaits(behind)) << "granted behind an oversized frame waiting";
  budget_.Release(10, kOther);
  EXPECT_TRUE(Granted(oversized));
  EXPECT_TRUE(StillWaits(behind)) << "granted beside an oversized frame";
  budget_.Release(4 * kLimit, kOne);
  EXPECT_TRUE(Granted(behind));
  budget_.Release(10, kOther);
  EXPECT_TRUE(budget_.Reserve(0, kOne, Clock::now()));  // nothing to charge is always granted
  EXPECT_EQ(budget_.Used(), 0u);
}

// What `Add` charges (a reply larger than its request) is granted past the limit at once, and
// nothing new is granted until it is back.
TEST_F(ServerBudgetReserveTest, AReplyIsChargedAtOnceAndHoldsUpNewFrames) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  budget_.Add(kLimit, kOther);
  EXPECT_EQ(budget_.Used(), kLimit * 3 / 2);
  auto waiting = Waiter(1, kThird);
  EXPECT_TRUE(StillWaits(waiting)) << "granted while a reply held the budget past its limit";
  budget_.Release(kLimit, kOther);
  EXPECT_TRUE(Granted(waiting));
  budget_.Release(kLimit / 2, kOne);
  budget_.Release(1, kThird);
  EXPECT_EQ(budget_.Used(), 0u);
  EXPECT_EQ(budget_.UsedBy(kOther), 0u);
}

TEST_F(ServerBudgetReserveTest, StopWakesEveryWaiterAndRefusesLaterOnes) {
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOne, Deadline::max()));
  ASSERT_TRUE(budget_.Reserve(kLimit / 2, kOther, Deadline::max()));
  auto forEver = std::async(std::launch::async, [this] { return budget_.Reserve(1, kOne, Deadline::max()); });
  ASSERT_TRUE(Eventually([&] { return budget_.Waiting() == 1; }));
  auto bounded = Waiter(1, kOther, 60s);
  const auto start = Clock::now();
  budget_.Stop();
  ASSERT_EQ(forEver.wait_for(1s), std::future_status::ready) << "a stop did not wake a waiter";
  ASSERT_EQ(bounded.wait_for(1s), std::future_status::ready) << "a stop did not wake a waiter";
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_FALSE(forEver.get());
  EXPECT_FALSE(bounded.get());
  EXPECT_FALSE(budget_.Reserve(1, kOne, Clock::now() + 10s));
  EXPECT_EQ(budget_.Waiting(), 0u);
  budget_.Release(kLimit / 2, kOne);
  budget_.Release(kLimit / 2, kOther);
  EXPECT_EQ(budget_.Used(), 0u);
}

}  // namespace
}  // namespace quorl::ipc::stream
