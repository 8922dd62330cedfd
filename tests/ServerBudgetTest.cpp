// The server-wide budget against many peers at once: frames begun and then trickled cannot hold
// it from a bystander, nor for ever; replies nobody reads count in it too.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EchoProcessFixture.h"
#include "RawPeer.h"
#include "quorl/ipc/SocketWire.h"

namespace mervalox::testing {
namespace {

using namespace quorl::ipc;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

// One byte every `period` to each socket of `fds` until stopped, as a peer keeps a frame alive.
class Trickle {
 public:
  Trickle(std::vector<int> fds, std::chrono::milliseconds period)
      : fds_(std::move(fds)), thread_([this, period] {
          std::unique_lock lock(mutex_);
          while (!changed_.wait_for(lock, period, [this] { return stopped_; }))
            for (const int fd : fds_) send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }) {}
  ~Trickle() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  const std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

class ServerBudgetTest : public EchoProcessTest {
 protected:
  // A small call of a fresh connection is answered within a bound; false if it was not. A call the
  // server never answers ends at its deadline, so the test ends either way.
  bool BystanderIsServed(const char* when) {
    SCOPED_TRACE(when);
    setenv("MERVALOX_CALL_TIMEOUT_MS", std::to_string(2000 * kSlowdown).c_str(), 1);
    RemakeTransport();
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      auto connection = Connect();
      return connection ? echo::Text(connection->Send(echo::Request(0, echo::kEcho, "bystander"), true))
                        : "<not connected>";
    });
    const bool prompt = call.wait_for(1s * kSlowdown) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the bystander's call stalled";
    const std::string answer = call.get();
    EXPECT_EQ(answer, "bystander");
    std::printf("%s: the bystander was answered in %ld ms\n", when,
                static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return prompt && answer == "bystander";
  }
};

// Connections that each send most of a frame larger than their share of the budget, then a byte
// now and then so that no wait for the next byte ever times out.
TEST_F(ServerBudgetTest, TricklingFramesNeitherHoldTheBudgetFromABystanderNorLastForEver) {
  constexpr int kConnections = 8;
  constexpr std::uint32_t kFrameBytes = 4 * kMiB;
  constexpr std::uint64_t kBudgetBytes = 16 * kMiB;  // held twice over by what the frames send
  auto server = StartServer(
      {}, {"MERVALOX_SERVER_BUDGET_BYTES=" + std::to_string(kBudgetBytes), "MERVALOX_FRAME_TIMEOUT_MS=2000",
           "MERVALOX_FRAME_MIN_BYTES_PER_S=" + std::to_string(kMiB)});
  std::vector<std::unique_ptr<RawClient>> trickling;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    trickling.push_back(std::make_unique<RawClient>(SocketPath(), "MERVALOX", kEchoModules));
    ASSERT_TRUE(trickling.back()->Greeted()) << "connection " << i;
    ASSERT_TRUE(trickling.back()->SendBytes(RequestFrameHeader(kFrameBytes, 1)));
    fds.push_back(trickling.back()->Fd());
  }
  const std::vector<std::uint8_t> mostOfAFrame(kFrameBytes * 3 / 4, 'p');
  const std::size_t taken = WriteWhileTaken(fds, mostOfAFrame, false, 300ms, 30s);
  std::printf("the server took %zu bytes of %d frames of %u bytes, against a budget of %llu\n", taken,
              kConnections, kFrameBytes, static_cast<unsigned long long>(kBudgetBytes));
  {
    Trickle trickle(fds, 500ms);  // well within MERVALOX_FRAME_TIMEOUT_MS
    for (const char* when : {"with the budget held", "still held", "held a while"})
      if (!BystanderIsServed(when)) return;
    EXPECT_TRUE(AllHungUp(fds, 15s * kSlowdown)) << "connections trickling frames of " << kFrameBytes
                                                 << " bytes at 2 bytes a second were kept for 15 s";
  }
  EXPECT_TRUE(BystanderIsServed("once the trickling connections were dropped"));
  trickling.clear();
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(30s).value_or(-1), 0) << ReadFile(ServerLog());
}

// Clients that pipeline requests with large replies and never read one: what the server holds
// for them stays within its budget and a margin, and a bystander is served meanwhile.
TEST_F(ServerBudgetTest, RepliesNobodyReadsStayWithinTheBudget) {
  constexpr int kClients = 20;
  constexpr std::uint64_t kBudgetBytes = 16 * kMiB;
  constexpr std::uint64_t kMarginBytes = 64 * kMiB * (kUnderSanitizer ? 4 : 1);  // and the sanitizer's
  auto server = StartServer({}, {"MERVALOX_SERVER_BUDGET_BYTES=" + std::to_string(kBudgetBytes),
                                 "MERVALOX_REPLY_TIMEOUT_MS=120000"});
  const std::optional<long> before = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(before.has_value());
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(SocketPath(), "MERVALOX", kEchoModules));
    ASSERT_TRUE(clients.back()->Greeted()) << "client " << i;
    fds.push_back(clients.back()->Fd());
  }
  // Replies of 34 KiB to requests of a few bytes.
  const std::vector<std::uint8_t> request = Bytes(echo::Request(0, echo::kLarge, std::to_string(34 * 1024)));
  std::vector<std::uint8_t> burst;
  for (std::uint64_t callId = 1; callId <= 64; ++callId) AppendRequestFrame(burst, request, callId);
  const std::size_t written = WriteWhileTaken(fds, burst, true, 500ms, 30s);
  EXPECT_TRUE(BystanderIsServed("beside the clients that do not read"));
  const std::optional<long> after = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(after.has_value());
  std::printf("%d clients wrote %zu requests; server VmRSS %ld kB before, %ld kB with their replies\n",
              kClients, written / (wire::kFrameHeaderSize + request.size()), *before, *after);
  EXPECT_LE((*after - *before) * 1024, static_cast<long>(kBudgetBytes + kMarginBytes))
      << "the server holds more for replies nobody reads than its budget of " << kBudgetBytes << " bytes and "
      << kMarginBytes << " more";
  clients.clear();
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(30s).value_or(-1), 0) << ReadFile(ServerLog());
}

// A frame granted its room whose memory the system then refuses (the address space is limited)
// drops its channel with a record, from the handler that allocates nothing; the server goes on.
TEST_F(ServerBudgetTest, AFrameWhoseMemoryCannotBeMadeDropsOnlyItsChannel) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  auto server = StartServer({"--address-space-mib", "32"}, {"MALLOC_ARENA_MAX=1"});
  RawClient large(SocketPath(), "MERVALOX", kEchoModules);
  ASSERT_TRUE(large.Greeted());
  ASSERT_TRUE(large.SendBytes(RequestFrameHeader(48 * kMiB, 1)));
  EXPECT_TRUE(AllHungUp({large.Fd()}, 10s * kSlowdown)) << "a frame with no memory for it was kept";
  ASSERT_FALSE(server->WaitExit(0ms).has_value()) << "the server ended:\n" << ReadFile(ServerLog());
  EXPECT_TRUE(ReadFile(ServerLog()).find("has no memory left") != std::string::npos)
      << "no record says the server had no memory for it:\n"
      << ReadFile(ServerLog());
  EXPECT_TRUE(BystanderIsServed("after a frame found no memory"));
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(30s).value_or(-1), 0) << ReadFile(ServerLog());
}

}  // namespace
}  // namespace mervalox::testing
