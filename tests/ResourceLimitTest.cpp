// What one client can make the server hold: no more stubs than MERVALOX_MAX_STUBS, and no more
// memory for requests it sends faster than it reads their replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "RawPeer.h"
#include "ServiceProcessFixture.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/SocketWire.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
namespace wire = quorl::ipc::wire;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

// Writes requests without reading a reply until the server has stopped taking them for a while:
// its replies have filled the client's side.
long long FloodUntilTheServerStopsReading(RawClient& flood) {
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(fcntl(flood.Fd(), F_SETFL, fcntl(flood.Fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::vector<std::uint8_t> connect = CallMessage(0, 0, 0);
  std::vector<std::uint8_t> burst;
  for (std::uint64_t callId = 1; callId <= 256; ++callId) {
    const auto head = wire::EncodeFrameHeader(
        {static_cast<std::uint32_t>(connect.size()), wire::FrameKind::Request, callId});
    burst.insert(burst.end(), head.begin(), head.end());
    burst.insert(burst.end(), connect.begin(), connect.end());
  }
  long long written = 0;
  Clock::time_point lastProgress = Clock::now();
  const Clock::time_point giveUp = Clock::now() + 20s;
  std::size_t offset = 0;
  while (Clock::now() - lastProgress < 500ms && Clock::now() < giveUp) {
    const ssize_t n = send(flood.Fd(), burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      written += n;
      offset = (offset + static_cast<std::size_t>(n)) % burst.size();
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);  // the socket is full; try again shortly
    }
  }
  const long long requests = written / static_cast<long long>(wire::kFrameHeaderSize + connect.size());
  std::printf("the flooding client wrote %lld requests (%lld bytes) before the server stopped reading\n",
              requests, written);
  EXPECT_LT(Clock::now(), giveUp) << "the server kept taking requests whose replies nobody reads";
  return requests;
}

using ResourceLimitTest = ServiceProcessTest;

TEST_F(ResourceLimitTest, SessionsPastTheStubLimitAreRefusedAndTheServerStaysHealthy) {
  constexpr int kMaxStubs = 8;  // the server object's stub and seven sessions
  auto server = StartServer({"MERVALOX_MAX_STUBS=" + std::to_string(kMaxStubs)});
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);

  const std::shared_ptr<IJdfEncoderServer> greedy = IJdfEncoderServer::Connect();
  ASSERT_NE(greedy, nullptr);
  std::vector<std::shared_ptr<IJdfEncoderSession>> sessions;
  for (int i = 0; i < kMaxStubs - 1; ++i) {
    sessions.push_back(greedy->registerEncoderClient("greedy " + std::to_string(i)));
    ASSERT_NE(sessions.back(), nullptr) << "session " << i;
  }
  {
    quorl::diag::RecordCapture capture;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(greedy->registerEncoderClient("one too many"), nullptr);
    int refused = 0;
    for (const auto& record : capture.Fatals())
      refused += record.text == "Failed to decode JdfEncoderSession" ? 1 : 0;
    EXPECT_EQ(refused, 20);
  }
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(ServerLog())
               .find("connection holds 8 stubs, its limit; a JdfEncoderSession reference is refused") !=
           std::string::npos;
  }));
  // The refused sessions were released at once; the connection and everyone else go on.
  EXPECT_EQ(LiveSessions(*observer), 1 + kMaxStubs - 1);
  for (const auto& session : sessions) EXPECT_TRUE(EchoesItsOwnTicket(*session, "within the limit"));
  EXPECT_TRUE(EchoesItsOwnTicket(*observer, "others are served"));
  sessions.pop_back();  // gives one back, so one more fits
  EXPECT_NE(greedy->registerEncoderClient("fits again"), nullptr);
  ExpectCleanStop(*server);
}

// A client that writes requests as fast as it can and never reads a reply.
TEST_F(ResourceLimitTest, ClientThatNeverReadsRepliesNeitherGrowsTheServerNorStallsOthers) {
  // Flooding takes long under sanitizers and load; the clients must not be dropped for it meanwhile.
  auto server = StartServer({"MERVALOX_REPLY_TIMEOUT_MS=300000"});
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  const std::optional<long> residentBefore = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(residentBefore.has_value());

  RawClient flood(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(flood.Greeted());
  FloodUntilTheServerStopsReading(flood);

  // Its connection waits, paused, with replies nobody takes: that costs the server no CPU.
  const long ticksBefore = CpuTicks(server->Pid());
  std::this_thread::sleep_for(1s);  // the span over which the server is watched, not a wait for it
  EXPECT_LE(CpuTicks(server->Pid()) - ticksBefore, 20);  // of 100 a second

  // While the flood's replies wait, the others are served without delay.
  for (int i = 0; i < 20; ++i) {
    auto call =
        std::async(std::launch::async, [&] { return EchoesItsOwnTicket(*bystander, "beside the flood"); });
    ASSERT_EQ(call.wait_for(2s * kSanitizerSlowdown), std::future_status::ready)
        << "call " << i << " stalled";
    EXPECT_TRUE(call.get());
  }
  const std::optional<long> residentAfter = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(residentAfter.has_value());
  std::printf("server VmRSS %ld kB before the flood, %ld kB with it\n", *residentBefore, *residentAfter);
  EXPECT_LE(*residentAfter - *residentBefore, 32 * 1024 * kSanitizerMemoryFactor);
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "beside the flood"));
  // A client that reads again gets a reply to every request it wrote: none was lost on the way.
  RawClient reading(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(reading.Greeted());
  const long long written = FloodUntilTheServerStopsReading(reading);
  long long replies = 0;
  for (std::optional<RawFrame> frame; replies < written && (frame = reading.Read(10s)); ++replies)
    EXPECT_EQ(frame->payload.size(), 13u);
  EXPECT_EQ(replies, written);

  // Replies still waiting for the first flooding client do not hold up the server's stop.
  ExpectCleanStop(*server);
}

// Once a reply has not been taken within MERVALOX_REPLY_TIMEOUT_MS, its client is dropped, and
// what it held with it.
TEST_F(ResourceLimitTest, ClientThatStopsReadingIsDroppedOnceItsRepliesHaveWaitedTooLong) {
  auto server = StartServer({"MERVALOX_REPLY_TIMEOUT_MS=2000"});
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  RawClient flood(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(flood.Greeted());
  const auto registered =
      flood.Call(CallMessage(IdAtFront(flood.Call(CallMessage(0, 0, 0))->payload), 1, 3, TextBytes("stuck")));
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(LiveSessions(*bystander), 2);
  FloodUntilTheServerStopsReading(flood);
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(ServerLog())
                   .find("it has not taken a reply within MERVALOX_REPLY_TIMEOUT_MS=2000 ms") !=
               std::string::npos;
      },
      30s));
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*bystander) == 1; }));
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "after the stuck client"));
  ExpectCleanStop(*server);
}

// A client that sends large requests to a slow object: what the server holds for them is bounded,
// since its channel runs one request at a time and reads the next only once that is answered.
TEST_F(ResourceLimitTest, LargeRequestsToASlowObjectHoldBoundedMemory) {
  constexpr std::size_t kRequestBytes = 1 << 20;
  auto server = StartServer({"MERVALOX_MAX_FRAME_BYTES=" + std::to_string(2 * kRequestBytes)});
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  const std::optional<long> residentBefore = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(residentBefore.has_value());

  RawClient flood(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(flood.Greeted());
  const auto connected = flood.Call(CallMessage(0, 0, 0));
  ASSERT_TRUE(connected.has_value());
  const auto registered = flood.Call(CallMessage(IdAtFront(connected->payload), 1, 3, TextBytes("flood")));
  ASSERT_TRUE(registered.has_value());
  const std::int32_t session = IdAtFront(registered->payload);
  // Each ticket sleeps a second in the server and is echoed in full.
  std::string input = "sleep:1000:";
  input.resize(kRequestBytes, 'x');
  std::vector<std::uint8_t> body = TextBytes(input);
  const std::vector<std::uint8_t> settings = SettingsBytes({});
  body.insert(body.end(), settings.begin(), settings.end());
  ASSERT_EQ(fcntl(flood.Fd(), F_SETFL, fcntl(flood.Fd(), F_GETFL) | O_NONBLOCK), 0);

  // As many as the server takes within a second; with no bound that would be 256 of them.
  const Clock::time_point until = Clock::now() + 1s;
  long long written = 0;
  std::vector<std::uint8_t> frame;
  std::size_t offset = 0;
  for (std::uint64_t callId = 10; Clock::now() < until;) {
    if (offset == frame.size()) {
      const std::vector<std::uint8_t> message = CallMessage(session, 1, 6, body);
      const auto head = wire::EncodeFrameHeader(
          {static_cast<std::uint32_t>(message.size()), wire::FrameKind::Request, callId++});
      frame.assign(head.begin(), head.end());
      frame.insert(frame.end(), message.begin(), message.end());
      offset = 0;
    }
    const ssize_t n = send(flood.Fd(), frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      written += n;
    } else {
      std::this_thread::sleep_for(1ms);  // the socket is full; try again shortly
    }
  }
  const std::optional<long> residentAfter = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(residentAfter.has_value());
  std::printf(
      "the client wrote %lld MiB of requests in a second; server VmRSS %ld kB before, %ld kB with them\n",
      written >> 20, *residentBefore, *residentAfter);
  EXPECT_LE(*residentAfter - *residentBefore, 32 * 1024 * kSanitizerMemoryFactor);
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "beside the large requests"));
  flood.Close();
  ExpectCleanStop(*server);
}

}  // namespace
}  // namespace mervalox::testing
