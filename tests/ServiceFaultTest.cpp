// The library's service when processes die or peers stall: client processes killed under load,
// peers that connect and then stop short.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <sstream>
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

TEST_F(ServiceFaultTest, ClientProcessesKilledUnderLoadLeaveNoTraceAndDisturbNoOne) {
  constexpr int kClients = 20;
  const int rounds = kSanitizerSlowdown > 1 ? 3 : 10;
  // Two allocator arenas rather than one per thread: what stays resident then follows what the
  // server holds, not which of its threads happened to allocate.
  auto server = StartServer({"MALLOC_ARENA_MAX=2"});
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);
  const long before = LiveSessions(*observer);
  ASSERT_EQ(before, 1);
  const int descriptorsBefore = OpenDescriptors(server->Pid());
  // A client that stays through every round: the killing must not cost it a single reply.
  auto bystander = StartClient({"--tag", "bystander", "--threads", "2", "--calls", "0"});
  ASSERT_EQ(bystander->ReadLine(30s).value_or("(nothing)"), "ready") << ReadFile(ClientLog());
  const long bystanderSessions = 2;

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
      EXPECT_EQ(*status, 128 + SIGKILL);
      killedReady += client->LineStartingWith("ready", 1s) == "ready" ? 1 : 0;
    }
    EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == before + bystanderSessions; }, 30s))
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
  bystander->CloseInput();
  const std::string totals = bystander->LineStartingWith("calls ", 30s).value_or("");
  long made = 0, ok = 0, wrong = 0, lost = 0;
  ASSERT_EQ(std::sscanf(totals.c_str(), "calls %ld ok %ld wrong %ld lost %ld", &made, &ok, &wrong, &lost), 4)
      << "the bystander said '" << totals << "'";
  std::printf("the bystander made %ld calls meanwhile: %ld ok, %ld wrong, %ld lost\n", made, ok, wrong, lost);
  EXPECT_GT(made, 0);
  EXPECT_EQ(ok, made);
  ASSERT_TRUE(bystander->WaitExit(10s).has_value());
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == before; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server->Pid()) == descriptorsBefore; }))
      << OpenDescriptors(server->Pid()) << " descriptors open, " << descriptorsBefore << " before";
#if !defined(MERVALOX_UNDER_SANITIZER)
  // The allocator's pools fill over the first half dozen rounds; the later ones must not add to
  // them. (Under ASan freed memory sits in quarantine, so there the clean stop below checks for
  // leaks.)
  const long last = residentKb.back();
  const long earlier = residentKb[residentKb.size() - 5];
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
  // Waiting on them costs the server nothing.
  const long ticksBefore = CpuTicks(server->Pid());
  std::this_thread::sleep_for(1s);  // the span over which the server is watched, not a wait for it
  EXPECT_LE(CpuTicks(server->Pid()) - ticksBefore, 20);  // of 100 a second
  const Clock::time_point asked = Clock::now();
  ExpectCleanStop(*server);
  EXPECT_LE(Clock::now() - asked, 10s);
  for (int fd : held) {
    EXPECT_TRUE(ReadsToEnd(fd));  // the server closed every one of them
    close(fd);
  }
}

// A peer that connects and does not finish its hello is dropped at the handshake deadline; one
// past its hello may stay idle as long as it likes.
TEST_F(ServiceFaultTest, NewcomersThatSendNoHelloAreDroppedAtTheHandshakeDeadline) {
  auto server = StartServer({"MERVALOX_HANDSHAKE_TIMEOUT_MS=300"});
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, "MERVALOX", kModules}, nullptr);
  const int silent = RawConnect(SocketPath());
  const int halfway = RawConnect(SocketPath());
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfway, 0);
  ASSERT_TRUE(SendAll(halfway, std::vector<std::uint8_t>(hello.begin(), hello.begin() + 5)));
  RawClient greeted(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(greeted.Greeted());

  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(ReadsToEnd(silent));
  EXPECT_TRUE(ReadsToEnd(halfway));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LE(waited, 5s);
  // The record follows the close.
  constexpr char kDropped[] = "it sent no complete hello within MERVALOX_HANDSHAKE_TIMEOUT_MS=300 ms";
  EXPECT_TRUE(Eventually([&] { return Occurrences(ReadFile(ServerLog()), kDropped) == 2; }))
      << ReadFile(ServerLog());
  // Well past the deadline, the greeted peer is still served.
  const auto answer = greeted.Call(CallMessage(0, 0, 0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload.size(), 13u);
  close(silent);
  close(halfway);
  ExpectCleanStop(*server);
}

// More clients than the server has descriptors for: the ones past it are turned away, the server
// neither spins nor floods its log meanwhile, and serves again once descriptors are free. Two
// limits, since whether the last descriptor goes to an accept or to the rest of a connection
// depends on how many are left.
TEST_F(ServiceFaultTest, ClientsPastTheDescriptorLimitAreTurnedAwayWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "UBSan's vptr check probes memory through a pipe, and reports any object as invalid once the "
         "process has no descriptor left for it";
#endif
  // What an idle server holds of its own is measured first, rather than assumed.
  auto start = [&](const std::string& limit) {
    return std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", (limit.empty() ? "" : "ulimit -n " + limit + " && ") + "exec \"$0\"",
                                 MERVALOX_ENCODER_TEST_SERVER},
        std::vector<std::string>{}, ServerLog());
  };
  auto probe = start("");
  ASSERT_EQ(probe->ReadLine(30s).value_or("(nothing)"), "ready") << ReadFile(ServerLog());
  const int own = OpenDescriptors(probe->Pid());
  ExpectCleanStop(*probe);
  for (const int limit : {own + 22, own + 23}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", " + std::to_string(own) + " of the server's own");
    auto server = start(std::to_string(limit));
    ASSERT_EQ(server->ReadLine(30s).value_or("(nothing)"), "ready") << ReadFile(ServerLog());
    std::vector<int> crowd;
    for (int i = 0; i < 60; ++i) {
      const int fd = RawConnect(SocketPath());
      if (fd >= 0) crowd.push_back(fd);
    }
    const long ticksBefore = CpuTicks(server->Pid());
    const int recordsBefore = Occurrences(ReadFile(ServerLog()), "FATAL");
    std::this_thread::sleep_for(1s);  // the span over which the server is watched, not a wait for it
    const long ticks = CpuTicks(server->Pid()) - ticksBefore;
    const int records = Occurrences(ReadFile(ServerLog()), "FATAL") - recordsBefore;
    std::printf("%zu clients crowding %d descriptors: %ld ticks of CPU and %d records in a second\n",
                crowd.size(), limit, ticks, records);
    EXPECT_LE(ticks, 20);  // of 100 a second
    EXPECT_LE(records, 60);
    EXPECT_NE(ReadFile(ServerLog()).find("the server has no file descriptor left for another connection"),
              std::string::npos);
    for (int fd : crowd) close(fd);
    // The server frees the crowd's descriptors as it sees them close.
    std::shared_ptr<IJdfEncoderSession> session;
    EXPECT_TRUE(Eventually([&] { return (session = OpenSession()) != nullptr; }));
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(EchoesItsOwnTicket(*session, "once descriptors are free"));
    session.reset();
    ExpectCleanStop(*server);
  }
}

}  // namespace
}  // namespace mervalox::testing
