// How a lane passes between threads: a request that runs long gives its lane to a pool thread,
// and the thread that ran it learns, when it returns, that the lane is no longer its own.
#include "Lane.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

struct Told final : Lane::Hook {
  int times = 0;  // written under the lane's lock, read after the threads are joined
  void LaneTakenOver() override { ++times; }
};

// Runs `pool` on the calling thread until that thread serves `lane`, at most 2 s.
bool TakeOverOnThisThread(asio::io_context& pool, Lane& lane) {
  const Deadline giveUp = Clock::now() + 2s;
  while (Lane::Served() != &lane && Clock::now() < giveUp) pool.run_one_for(50ms);
  return Lane::Served() == &lane;
}

class LaneTest : public ::testing::Test {
 protected:
  ~LaneTest() override { lane_.Stop(); }

  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{pool_.get_executor()};
  Lane lane_{pool_};
};

TEST_F(LaneTest, ARequestDoneInTimeKeepsItsLane) {
  Told hook;
  Lane::Serve(&lane_);
  const std::uint64_t turn = lane_.Leave(&hook);
  EXPECT_TRUE(lane_.Return(turn));
  EXPECT_EQ(Lane::Served(), &lane_);
  EXPECT_EQ(hook.times, 0);
  Lane::Serve(nullptr);
}

// The thread taken over returns while the thread that took the lane over runs a request of its
// own: the lane stays with the latter, whose request is the one whose connection reads on.
TEST_F(LaneTest, AThreadTakenOverDoesNotTakeTheLaneBackFromTheRequestRunningOnIt) {
  Told first, second;
  std::promise<void> firstLeft, secondLeft, firstReturned;
  bool firstKept = true, secondKept = false, tookOver = false;
  const Lane* servedByFirst = &lane_;
  std::thread lanes([&] {
    Lane::Serve(&lane_);
    const std::uint64_t turn = lane_.Leave(&first);
    firstLeft.set_value();
    secondLeft.get_future().wait();
    firstKept = lane_.Return(turn);
    servedByFirst = Lane::Served();
    firstReturned.set_value();
  });
  std::thread pool([&] {
    firstLeft.get_future().wait();
    tookOver = TakeOverOnThisThread(pool_, lane_);
    const std::uint64_t turn = lane_.Leave(&second);
    secondLeft.set_value();
    firstReturned.get_future().wait();
    secondKept = lane_.Return(turn);
  });
  lanes.join();
  pool.join();
  ASSERT_TRUE(tookOver);
  EXPECT_EQ(first.times, 1);
  EXPECT_FALSE(firstKept);
  EXPECT_EQ(servedByFirst, nullptr);
  EXPECT_TRUE(secondKept);
  EXPECT_EQ(second.times, 0);
}

}  // namespace
}  // namespace quorl::ipc::stream
