// The library's service when processes die or peers stall: a server killed in mid-call, client
// processes killed under load, clients that connect and then say nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "RawPeer.h"
#include "ServiceProcessFixture.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/SocketWire.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
namespace wire = quorl::ipc::wire;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
constexpr char kLostText[] =
    "The connection was lost unexpectedly during method call but 'JdfEncoderSession.encodeTicket' has a "
    "return "
    "value or out params!";

using ServiceFaultTest = ServiceProcessTest;

TEST_F(ServiceFaultTest, ServerKilledInMidCallEndsEveryCallPromptlyAndAFreshConnectWorks) {
  constexpr int kCallers = 8;
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderServer> proxy = IJdfEncoderServer::Connect();
  ASSERT_NE(proxy, nullptr);
  std::vector<std::shared_ptr<IJdfEncoderSession>> sessions;
  for (int i = 0; i < kCallers; ++i)
    sessions.push_back(proxy->registerEncoderClient("caller " + std::to_string(i)));
  for (const auto& session : sessions) ASSERT_NE(session, nullptr);

  quorl::diag::RecordCapture capture;
  struct Outcome {
    bool succeeded = true;
    std::string output = "unset";
    Clock::time_point returned;
  };
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < kCallers; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      Outcome outcome;
      outcome.succeeded = sessions[static_cast<std::size_t>(i)]->encodeTicket(
          jdf_echo::kHold, TicketSettings{}, outcome.output);
      outcome.returned = Clock::now();
      return outcome;
    }));
  ASSERT_TRUE(server->WaitForLines("held", kCallers, 20s));
  const Clock::time_point killed = Clock::now();
  server->Signal(SIGKILL);

  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    const Outcome outcome = call.get();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.output, "");
    EXPECT_LE(outcome.returned - killed, 200ms * kSanitizerSlowdown);
  }
  int lost = 0;
  for (const auto& record : capture.Fatals())
    if (record.text == kLostText) {
      ++lost;
      EXPECT_EQ(record.function, "quorl::iface::mervalox::JdfEncoderSessionProxy::encodeTicket");
      EXPECT_EQ(record.messageNumber, 11504);
    }
  EXPECT_EQ(lost, kCallers);
  ASSERT_TRUE(server->WaitExit(10s).has_value());

  // The old proxies release into the lost connection without waiting; a restarted server is
  // reached by a new Connect.
  sessions.clear();
  auto restarted = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(EchoesItsOwnTicket(*session, "after the restart"));
  EXPECT_EQ(LiveSessions(*session), 1);
}

TEST_F(ServiceFaultTest, ClientProcessesKilledUnderLoadLeaveNoSessionsAndNoGrowingMemory) {
  constexpr int kClients = 20;
  const int rounds = kSanitizerSlowdown > 1 ? 3 : 6;
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);
  const long before = LiveSessions(*observer);
  ASSERT_EQ(before, 1);

  std::mt19937 random(20261222);  // fixed: the same kill moments on every run
  std::vector<long> residentKb;
  long killedReady = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> schedule;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(StartClient({"--tag", "r" + std::to_string(round) + "c" + std::to_string(i),
                                     "--threads", "2", "--sessions", "3", "--calls", "0"}));
      schedule.emplace_back(std::chrono::milliseconds(random() % (400 * kSanitizerSlowdown)),
                            clients.size() - 1);
    }
    std::sort(schedule.begin(), schedule.end());
    // Kill moments spread from before a client's handshake to well into its calls.
    for (const auto& [after, index] : schedule) {
      std::this_thread::sleep_until(start + after);
      clients[index]->Signal(SIGKILL);
    }
    for (auto& client : clients) {
      const std::optional<int> status = client->WaitExit(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status;
      killedReady += client->LineStartingWith("ready", 1s) == "ready" ? 1 : 0;
    }
    EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == before; }, 30s))
        << "live sessions: " << LiveSessions(*observer);
    EXPECT_TRUE(EchoesItsOwnTicket(*observer, "round " + std::to_string(round)));
    const std::optional<long> resident = ResidentKilobytes(server->Pid());
    ASSERT_TRUE(resident.has_value());
    residentKb.push_back(*resident);
  }
  std::string rss;
  for (long kb : residentKb) rss += std::to_string(kb) + " kB ";
  std::printf("server VmRSS after each round: %s; %ld of %d clients were killed in mid-load\n", rss.c_str(),
              killedReady, rounds * kClients);
  EXPECT_GT(killedReady, 0) << "no client was killed after it had started its calls";
#if !defined(MERVALOX_UNDER_SANITIZER)
  // Allocator arenas settle in the first rounds; later rounds must not add to them. (Under
  // ASan freed memory sits in quarantine, so there the clean stop below checks for leaks.)
  const long last = residentKb.back();
  const long earlier = residentKb[residentKb.size() - 3];
  EXPECT_LE(last - earlier, 2048) << "VmRSS per round: " << rss;
#endif
  ExpectCleanStop(*server);
}

// Peers that connect and then stop short: at each layer, before and inside a frame.
TEST_F(ServiceFaultTest, SilentAndHalfFinishedPeersNeitherStallOthersNorStopShutdown) {
  auto server = StartServer();
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, "MERVALOX", kModules}, nullptr);
  const std::vector<std::uint8_t> call = CallMessage(0, 0, 0);
  const auto header =
      wire::EncodeFrameHeader({static_cast<std::uint32_t>(call.size()), wire::FrameKind::Request, 1});
  auto concat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b, std::size_t bTake) {
    a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(bTake));
    return a;
  };
  const std::vector<std::uint8_t> fullHeader(header.begin(), header.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"nothing at all", {}},
      {"half a hello", concat({}, hello, hello.size() / 2)},
      {"a hello and nothing more", hello},
      {"half a frame header", concat(hello, fullHeader, 8)},
      {"a frame header without its payload", concat(hello, fullHeader, fullHeader.size())},
      {"half a payload", concat(concat(hello, fullHeader, fullHeader.size()), call, call.size() / 2)},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = RawConnect(SocketPath());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(SendAll(fd, c.bytes));
    const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(EchoesItsOwnTicket(*session, std::string(c.name) + std::to_string(i)));
  }
  const Clock::time_point asked = Clock::now();
  ExpectCleanStop(*server);
  EXPECT_LE(Clock::now() - asked, 10s);
  EXPECT_TRUE(server->WaitForLines("stopped", 1, 1s));
  for (int fd : held) {
    EXPECT_TRUE(ReadsToEnd(fd));  // the server closed every one of them
    close(fd);
  }
}

}  // namespace
}  // namespace mervalox::testing
