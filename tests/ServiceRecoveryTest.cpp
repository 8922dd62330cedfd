// How the service comes through faults it must survive: an implementation that throws, a stop
// while a call is being served, and a flood of clients that never read their replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <regex>

#include "RawPeer.h"
#include "ServiceProcessFixture.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/SocketWire.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
namespace wire = quorl::ipc::wire;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
constexpr std::int32_t kEncodeTicketMethod = 6;

using ServiceRecoveryTest = ServiceProcessTest;

// A call the implementation fails by throwing gets no reply, and the client is told so; the
// connection itself is fine and serves the next call.
TEST_F(ServiceRecoveryTest, ThrowingImplementationIsReportedAsNoReplyAndTheConnectionGoesOn) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession("thrower");
  ASSERT_NE(session, nullptr);
  quorl::diag::RecordCapture capture;
  std::string output;
  EXPECT_FALSE(session->encodeTicket("throw", TicketSettings{}, output));
  std::string records;
  bool named = false;
  const std::regex noReply("the service sent no reply to method " + std::to_string(kEncodeTicketMethod) +
                           " of object [0-9]+");
  for (const auto& record : capture.Records()) {
    records += record.text + "\n";
    named = named || std::regex_search(record.text, noReply);
  }
  EXPECT_TRUE(named) << "records of the call:\n" << records;
  EXPECT_TRUE(EchoesItsOwnTicket(*session, "after the throw")) << "records:\n" << records;
  EXPECT_EQ(LiveSessions(*session), 1);
  ExpectCleanStop(*server);
}

// Stopping the server lets the call it is serving finish, and its reply reaches the client.
TEST_F(ServiceRecoveryTest, StopBySigtermDeliversTheReplyOfTheCallInFlight) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession("waiting");
  ASSERT_NE(session, nullptr);
  auto call = std::async(std::launch::async, [&] {
    std::string output;
    return session->encodeTicket("slow:1500", TicketSettings{}, output) ? output : "<failed>";
  });
  ASSERT_TRUE(server->WaitForLines("slow", 1, 20s)) << ReadFile(ServerLog());
  server->Signal(SIGTERM);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "the call outlived the stop";
  EXPECT_EQ(call.get(), "slow:1500") << ReadFile(ServerLog());
  const std::optional<int> status = server->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the server did not stop within 20 s";
  EXPECT_EQ(*status, 0) << ReadFile(ServerLog());
}

// Clients that write large requests and never read the replies are dropped once their replies
// have waited too long; the memory they made the server take is given back.
TEST_F(ServiceRecoveryTest, MemoryOfDroppedFloodingClientsIsGivenBack) {
  constexpr int kClients = 50;
  constexpr std::size_t kTicketBytes = 256 << 10;
  // Its arenas capped, as a server's own program does: glibc keeps up to a MiB in each arena a
  // thread ever used, which would measure how many threads happened to serve the flood.
  auto server = StartServer({"MERVALOX_REPLY_TIMEOUT_MS=1000", "MALLOC_ARENA_MAX=2"});
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  ASSERT_TRUE(EchoesItsOwnTicket(*bystander, "before the flood"));
  const std::optional<long> baseline = ResidentKilobytes(server->Pid());
  ASSERT_TRUE(baseline.has_value());

  // Every client registers a session and then writes echo tickets of its own until the server
  // stops taking them from any client for a while.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(SocketPath(), "MERVALOX", kModules));
    RawClient& client = *clients.back();
    ASSERT_TRUE(client.Greeted());
    const auto connected = client.Call(CallMessage(0, 0, 0));
    ASSERT_TRUE(connected.has_value());
    const auto registered = client.Call(
        CallMessage(IdAtFront(connected->payload), 1, 3, TextBytes("flood " + std::to_string(i))));
    ASSERT_TRUE(registered.has_value());
    std::vector<std::uint8_t> body = TextBytes(std::string(kTicketBytes, 'f'));
    const std::vector<std::uint8_t> settings = SettingsBytes({});
    body.insert(body.end(), settings.begin(), settings.end());
    const std::vector<std::uint8_t> message =
        CallMessage(IdAtFront(registered->payload), 1, kEncodeTicketMethod, body);
    const auto head =
        wire::EncodeFrameHeader({static_cast<std::uint32_t>(message.size()), wire::FrameKind::Request,
                                 static_cast<std::uint64_t>(100 + i)});
    frames.emplace_back(head.begin(), head.end());
    frames.back().insert(frames.back().end(), message.begin(), message.end());
    ASSERT_EQ(fcntl(client.Fd(), F_SETFL, fcntl(client.Fd(), F_GETFL) | O_NONBLOCK), 0);
  }
  std::vector<std::size_t> offsets(kClients, 0);
  long long written = 0;
  Clock::time_point lastProgress = Clock::now();
  const Clock::time_point giveUp = Clock::now() + 30s;
  while (Clock::now() - lastProgress < 500ms && Clock::now() < giveUp) {
    bool progress = false;
    for (int i = 0; i < kClients; ++i) {
      // The same call id again and again: nobody reads the replies to tell them apart.
      const ssize_t n =
          send(clients[i]->Fd(), frames[i].data() + offsets[i], frames[i].size() - offsets[i], MSG_NOSIGNAL);
      if (n > 0) {
        written += n;
        offsets[i] = (offsets[i] + static_cast<std::size_t>(n)) % frames[i].size();
        progress = true;
      }
    }
    if (progress)
      lastProgress = Clock::now();
    else
      std::this_thread::sleep_for(1ms);  // every socket is full; try again shortly
  }
  const std::optional<long> flooded = ResidentKilobytes(server->Pid());
  std::printf("%d clients wrote %lld MiB of requests; server VmRSS %ld kB before, %ld kB with them\n",
              kClients, written >> 20, *baseline, flooded.value_or(-1));

  std::vector<int> fds;
  for (const auto& client : clients) fds.push_back(client->Fd());
  EXPECT_TRUE(AllHungUp(fds, 60s)) << "not every flooding client was dropped for leaving its replies unread";
  clients.clear();
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "after the flood"));

  if (kSanitizerMemoryFactor > 1) {
    std::printf("resident memory not compared: the sanitizer's allocator keeps freed memory for itself\n");
  } else {
    // A margin for thread stacks and allocator caches a started server touches, far below the
    // flood's own hundreds of megabytes: what the dropped clients made it take must be given back.
    constexpr long kMarginKilobytes = 16 * 1024;
    std::optional<long> resident;
    EXPECT_TRUE(Eventually(
        [&] {
          resident = ResidentKilobytes(server->Pid());
          return resident && *resident - *baseline <= kMarginKilobytes;
        },
        10s))
        << "server VmRSS " << resident.value_or(-1) << " kB after the flooding clients were dropped, "
        << *baseline << " kB before them";
  }
  ExpectCleanStop(*server);
}

}  // namespace
}  // namespace mervalox::testing
