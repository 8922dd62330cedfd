// The POSIX channel over a socket pair: every read and write ends by its deadline or when the
// channel is shut down from another thread, whatever receive timeout an earlier read left set.

#include "../platform/runtime/unix/UnixChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

// A channel on one end of a socket pair, the other end left raw.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    channel = std::make_unique<UnixChannel>(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  std::unique_ptr<UnixChannel> channel;
  int peer = -1;
};

IoStatus ReadOnce(Channel& channel, Deadline deadline) {
  char byte;
  return channel.ReadSome(&byte, 1, deadline).status;
}

TEST(UnixChannelTest, MorePartsThanOneSystemCallGathersAllArriveInOrder) {
  Pair pair;
  std::string text;
  for (int i = 0; i < 20; ++i) text += static_cast<char>('a' + i);
  std::vector<ConstBuffer> parts;
  for (const char& c : text) parts.push_back({&c, 1});
  const IoResult written = pair.channel->WriteAll(parts, Clock::now() + 1s);
  EXPECT_EQ(written.status, IoStatus::kDone);
  EXPECT_EQ(written.bytes, text.size());
  std::string got(text.size(), '\0');
  ASSERT_EQ(read(pair.peer, got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, text);
}

TEST(UnixChannelTest, AReadWhoseDeadlineHasPassedTakesWhatHasArrivedWithoutWaiting) {
  Pair pair;
  const auto start = Clock::now();
  EXPECT_EQ(ReadOnce(*pair.channel, start - 1s), IoStatus::kTimedOut);
  ASSERT_EQ(write(pair.peer, "x", 1), 1);
  EXPECT_EQ(ReadOnce(*pair.channel, start - 1s), IoStatus::kDone);
  EXPECT_LT(Clock::now() - start, 100ms) << "a read past its deadline waited";
}

TEST(UnixChannelTest, ReadsEndAtTheirOwnDeadlineWhateverTimeoutAnEarlierReadSet) {
  Pair pair;
  // A long deadline first, so that the channel keeps a long receive timeout; each shorter one
  // after it must still end on time, and a read with no deadline must wait for the bytes.
  for (const auto wait : {2000ms, 100ms, 300ms, 50ms}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    if (wait == 2000ms) {
      ASSERT_EQ(write(pair.peer, "x", 1), 1);
      EXPECT_EQ(ReadOnce(*pair.channel, Clock::now() + wait), IoStatus::kDone);
      continue;
    }
    const auto start = Clock::now();
    EXPECT_EQ(ReadOnce(*pair.channel, start + wait), IoStatus::kTimedOut);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, wait);
    EXPECT_LT(took, wait + 500ms);
  }
  auto unbounded = std::async(std::launch::async, [&] { return ReadOnce(*pair.channel, Deadline::max()); });
  EXPECT_EQ(unbounded.wait_for(200ms), std::future_status::timeout) << "a read with no deadline timed out";
  ASSERT_EQ(write(pair.peer, "y", 1), 1);
  ASSERT_EQ(unbounded.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(unbounded.get(), IoStatus::kDone);
}

TEST(UnixChannelTest, ShutdownEndsAReadOrAWriteUnderWayAndEveryLaterOne) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case c : {Case{"read", false}, Case{"write to a full socket", true}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::vector<char> big(std::size_t{8} << 20, 'b');
    const ConstBuffer part{big.data(), big.size()};
    auto blocked = std::async(std::launch::async, [&] {
      return c.write ? pair.channel->WriteAll(std::span(&part, 1), Deadline::max()).status
                     : ReadOnce(*pair.channel, Deadline::max());
    });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    pair.channel->Shutdown();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the shutdown did not wake it";
    EXPECT_EQ(blocked.get(), IoStatus::kClosed);
    EXPECT_EQ(ReadOnce(*pair.channel, Deadline::max()), IoStatus::kClosed);
    EXPECT_EQ(pair.channel->WriteAll(std::span(&part, 1), Deadline::max()).status, IoStatus::kClosed);
    char byte;
    EXPECT_EQ(read(pair.peer, &byte, 0), 0);  // the peer is not left waiting either
  }
}

TEST(UnixChannelTest, WriteToASocketNobodyReadsEndsAtItsDeadlineHavingWrittenPart) {
  Pair pair;
  std::vector<char> big(std::size_t{8} << 20, 'w');
  const ConstBuffer parts[] = {{big.data(), 16}, {big.data() + 16, big.size() - 16}};
  const auto start = Clock::now();
  const IoResult written = pair.channel->WriteAll(parts, start + 200ms);
  EXPECT_EQ(written.status, IoStatus::kTimedOut);
  EXPECT_GT(written.bytes, 0u);
  EXPECT_LT(written.bytes, big.size());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(UnixChannelTest, PeerClosingEndsReadsAndWritesAsClosed) {
  Pair pair;
  close(std::exchange(pair.peer, -1));
  EXPECT_EQ(ReadOnce(*pair.channel, Clock::now() + 5s), IoStatus::kClosed);
  const char byte = 'z';
  const ConstBuffer part{&byte, 1};
  EXPECT_EQ(pair.channel->WriteAll(std::span(&part, 1), Clock::now() + 5s).status, IoStatus::kClosed);
}

TEST(UnixChannelTest, PeerOfTheSameUserIsAcceptedAndNamedByItsPid) {
  Pair pair;
  std::string peer;
  EXPECT_EQ(pair.channel->CheckPeer(Side::kServer, peer), std::nullopt);
  EXPECT_EQ(peer, "pid " + std::to_string(getpid()));
}

}  // namespace
}  // namespace quorl::ipc::stream
