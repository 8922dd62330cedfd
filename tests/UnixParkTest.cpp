// The POSIX park: a parked channel is woken once, readable when bytes come (those that came before
// it was parked among them), closed when its peer hangs up, when it is shut down or when the park
// closes; and a closed park parks nothing more.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "../platform/runtime/unix/UnixChannel.h"

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

// A channel on one end of a socket pair, the other end left raw, and its wake as a future.
struct Parked {
  Parked() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    channel = std::make_shared<UnixChannel>(fds[0]);
    peer = fds[1];
  }
  ~Parked() { HangUp(); }

  bool Into(Park& park) {
    auto woken = std::make_shared<std::promise<Park::Event>>();
    wake = woken->get_future();
    std::string error;
    const bool added = park.Add(
        channel, [woken](Park::Event event) { woken->set_value(event); }, error);
    EXPECT_TRUE(added || !error.empty());
    return added;
  }
  void Send() { ASSERT_EQ(write(peer, "x", 1), 1); }
  void HangUp() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // The event it was woken with, if within `timeout`.
  std::optional<Park::Event> Woken(std::chrono::milliseconds timeout = 5s) {
    if (wake.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return wake.get();
  }

  std::shared_ptr<UnixChannel> channel;
  int peer = -1;
  std::future<Park::Event> wake;
};

std::unique_ptr<Park> OpenPark() {
  std::string error;
  std::unique_ptr<Park> park = Park::Open(error);
  EXPECT_NE(park, nullptr) << error;
  return park;
}

TEST(UnixParkTest, AChannelIsWokenOnceForWhatHappensToIt) {
  struct Case {
    const char* name;
    bool bytesBefore;  // bytes come before it is parked
    void (*after)(Parked&);
    Park::Event expected;
  };
  const Case cases[] = {
      {"bytes after", false, [](Parked& p) { p.Send(); }, Park::Event::kReadable},
      {"bytes before", true, [](Parked&) {}, Park::Event::kReadable},
      {"the peer hangs up", false, [](Parked& p) { p.HangUp(); }, Park::Event::kClosed},
      {"shut down here", false, [](Parked& p) { p.channel->Shutdown(); }, Park::Event::kClosed},
  };
  const std::unique_ptr<Park> park = OpenPark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parked parked;
    if (c.bytesBefore) parked.Send();
    ASSERT_TRUE(parked.Into(*park));
    if (!c.bytesBefore) EXPECT_FALSE(parked.Woken(50ms).has_value()) << "woken with nothing to say";
    c.after(parked);
    EXPECT_EQ(parked.Woken(), c.expected);
  }
}

TEST(UnixParkTest, ReadableChannelCanBeParkedAgainOnceItsBytesAreRead) {
  const std::unique_ptr<Park> park = OpenPark();
  Parked parked;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(parked.Into(*park));
    parked.Send();
    ASSERT_EQ(parked.Woken(), Park::Event::kReadable);
    char byte = 0;
    ASSERT_EQ(parked.channel->ReadSome(&byte, 1, Clock::now() + 1s).status, IoStatus::kDone);
  }
}

TEST(UnixParkTest, ClosingWakesEveryParkedChannelClosedAndParksNoMore) {
  std::unique_ptr<Park> park = OpenPark();
  std::vector<std::unique_ptr<Parked>> parked;
  for (int i = 0; i < 20; ++i) {
    parked.push_back(std::make_unique<Parked>());
    ASSERT_TRUE(parked.back()->Into(*park));
  }
  park->Close();
  for (auto& one : parked)
    EXPECT_EQ(one->Woken(0ms), Park::Event::kClosed) << "not woken by the time Close returned";
  Parked late;
  EXPECT_FALSE(late.Into(*park)) << "a closed park took a channel";
  park.reset();
}

}  // namespace
}  // namespace quorl::ipc::stream
