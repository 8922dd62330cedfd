// The server budget as a server of one's own uses it: large requests and replies served and given
// back, a frame larger than the budget served alone, requests that each fit all answered, the
// budget back at zero after every kind of drop, and a stop that wakes a thread waiting for room.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../platform/runtime/stream/StreamServer.h"
#include "EchoService.h"
#include "RawPeer.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "support/Eventually.h"

namespace quorl::ipc::stream {
namespace {

using mervalox::testing::Eventually;
using mervalox::testing::RawClient;
using mervalox::testing::RequestFrameHeader;
using namespace std::chrono_literals;
namespace echo = mervalox::testing::echo;

constexpr std::uint32_t kMiB = 1u << 20;
const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif

std::vector<std::uint8_t> EchoRequest(std::size_t bodyBytes) {
  const auto stream = echo::Request(0, echo::kEcho, std::string(bodyBytes, 'q'));
  return {stream->Data(), stream->Data() + stream->Size()};
}

class ServerBudgetServeTest : public ::testing::Test {
 public:  // for the cases of a table, which are not members
  void SetUp() override { mervalox::testing::UseRuntimeDirectoryWithDefaults(directory_.Path()); }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Serves the echo service with `budgetBytes` and the other settings as `adjust` leaves them.
  // Every channel here is of this process: its share is the whole budget unless `adjust` says.
  void Serve(std::uint64_t budgetBytes, const std::function<void(Settings&)>& adjust = {}) {
    Settings settings;
    settings.serverBudgetBytes = budgetBytes;
    settings.budgetPercentPerProcess = 100;
    if (adjust) adjust(settings);
    ServiceRegistration registration;
    registration.serviceName = "MERVALOX";
    registration.interfaceName = "Echo";
    registration.moduleList = kModules;
    registration.rootStubFactory = echo::RootFactory();
    server_ = StreamServer::Start(std::move(registration), settings);
    ASSERT_NE(server_, nullptr);
  }

  std::unique_ptr<RawClient> Client() {
    auto client = std::make_unique<RawClient>(directory_.Path() + "/MERVALOX.sock", "MERVALOX", kModules);
    EXPECT_TRUE(client->Greeted());
    return client;
  }

  // Whether the reply to a request echoing `bodyBytes` came whole.
  static bool EchoedWhole(RawClient& client, std::size_t bodyBytes) {
    const auto reply = client.Read(30s * kSlowdown);
    return reply && reply->payload.size() == bodyBytes;
  }

  bool BudgetEmpties() {
    return Eventually([&] { return server_->Budget().Used() == 0 && server_->Budget().Waiting() == 0; },
                      20s * kSlowdown);
  }
  bool SomeoneWaitsForRoom(std::size_t count = 1) {
    return Eventually([&] { return server_->Budget().Waiting() >= count; });
  }
  bool FrameHasRoom() {
    return Eventually([&] { return server_->Budget().Used() > 0; });
  }

  mervalox::testing::TemporaryDirectory directory_;
  std::shared_ptr<StreamServer> server_;
};

TEST_F(ServerBudgetServeTest, LargeRequestsAndRepliesGiveTheirRoomBack) {
  Serve(8 * kMiB);
  auto client = Client();
  client->Send(EchoRequest(3 * kMiB));
  EXPECT_TRUE(EchoedWhole(*client, 3 * kMiB));
  EXPECT_TRUE(BudgetEmpties()) << "a large request and its reply left " << server_->Budget().Used()
                               << " bytes";
  // A small request with a large reply: the reply is charged once it is made.
  const auto large = echo::Request(0, echo::kLarge, std::to_string(5 * kMiB));
  client->Send({large->Data(), large->Data() + large->Size()});
  EXPECT_TRUE(EchoedWhole(*client, 5 * kMiB));
  EXPECT_TRUE(BudgetEmpties()) << "a large reply left " << server_->Budget().Used() << " bytes";
}

TEST_F(ServerBudgetServeTest, AFrameLargerThanTheBudgetIsServedAlone) {
  Serve(1 * kMiB);
  auto client = Client();
  client->Send(EchoRequest(2 * kMiB));
  EXPECT_TRUE(EchoedWhole(*client, 2 * kMiB))
      << "a 2 MiB request with a 1 MiB budget, alone, was not answered";
  EXPECT_TRUE(BudgetEmpties());
}

// Each fits the budget, not all together: they are served in turn and none is dropped.
TEST_F(ServerBudgetServeTest, RequestsThatEachFitAreAllAnswered) {
  constexpr int kClients = 8;
  constexpr std::size_t kBody = 3 * kMiB;
  Serve(8 * kMiB);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client());
  const std::vector<std::uint8_t> request = EchoRequest(kBody);
  std::vector<std::future<bool>> answered;
  for (auto& client : clients)
    answered.push_back(std::async(std::launch::async, [&client, &request] {
      client->Send(request);
      return EchoedWhole(*client, kBody);
    }));
  int whole = 0;
  for (auto& answer : answered) whole += answer.get() ? 1 : 0;
  EXPECT_EQ(whole, kClients) << "of " << kClients << " requests of " << kBody
                             << " bytes each, with room for two at once, only " << whole << " were answered";
  EXPECT_TRUE(BudgetEmpties());
}

// Every way a frame that holds room, or waits for it, can end its channel gives the room back.
TEST_F(ServerBudgetServeTest, EveryDropGivesTheRoomBack) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> adjust;
    std::function<void(ServerBudgetServeTest&)> drop;  // returns once the drop is under way
  };
  const std::vector<Case> cases{
      {"the client hangs up halfway through its frame",
       {},
       [](ServerBudgetServeTest& test) {
         auto client = test.Client();
         ASSERT_TRUE(client->SendBytes(RequestFrameHeader(2 * kMiB, 1)));
         ASSERT_TRUE(test.FrameHasRoom());
         ASSERT_TRUE(client->SendBytes(std::vector<std::uint8_t>(kMiB, 'h')));
       }},
      {"the frame stops coming",
       {},
       [](ServerBudgetServeTest& test) {
         auto client = test.Client();
         ASSERT_TRUE(client->SendBytes(RequestFrameHeader(2 * kMiB, 1)));
         ASSERT_TRUE(test.FrameHasRoom());
         ASSERT_TRUE(client->SendBytes(std::vector<std::uint8_t>(100 * 1024, 's')));
         EXPECT_TRUE(mervalox::testing::AllHungUp({client->Fd()}, 10s * kSlowdown))
             << "a frame that stopped coming still held its room";
       }},
      {"no room comes within the wait for it", [](Settings& settings) { settings.budgetWait = 200ms; },
       [](ServerBudgetServeTest& test) {
         auto holder = test.Client();
         ASSERT_TRUE(holder->SendBytes(RequestFrameHeader(2 * kMiB, 1)));
         ASSERT_TRUE(test.FrameHasRoom());
         auto waiter = test.Client();
         ASSERT_TRUE(waiter->SendBytes(RequestFrameHeader(2 * kMiB, 2)));
         EXPECT_TRUE(mervalox::testing::AllHungUp({waiter->Fd()}, 10s * kSlowdown))
             << "a frame that found no room was kept past its wait";
       }},
      {"the client takes no reply", [](Settings& settings) { settings.replyTimeout = 300ms; },
       [](ServerBudgetServeTest& test) {
         auto client = test.Client();
         client->Send(EchoRequest(3 * kMiB));
         EXPECT_TRUE(mervalox::testing::AllHungUp({client->Fd()}, 10s * kSlowdown))
             << "a client that took no reply was kept past the reply timeout";
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    Serve(1 * kMiB, each.adjust);
    each.drop(*this);
    EXPECT_TRUE(BudgetEmpties()) << server_->Budget().Used() << " bytes still charged, "
                                 << server_->Budget().Waiting() << " waiting";
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerBudgetServeTest, StopWakesAThreadWaitingForRoom) {
  Serve(1 * kMiB, [](Settings& settings) { settings.budgetWait = 60s; });
  auto holder = Client();
  ASSERT_TRUE(holder->SendBytes(RequestFrameHeader(2 * kMiB, 1)));
  ASSERT_TRUE(FrameHasRoom());
  auto waiter = Client();
  ASSERT_TRUE(waiter->SendBytes(RequestFrameHeader(2 * kMiB, 2)));
  ASSERT_TRUE(SomeoneWaitsForRoom());
  const auto start = Clock::now();
  server_->Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("a stop with a thread waiting for room and no request running took %lld ms\n",
              static_cast<long long>(took.count()));
  // Far below the drain timeout (5 s) and the wait for room (60 s).
  EXPECT_LT(took, 1s * kSlowdown) << "the stop waited for a thread waiting for room";
  EXPECT_EQ(server_->Budget().Used(), 0u);
  EXPECT_EQ(server_->Budget().Waiting(), 0u);
}

}  // namespace
}  // namespace quorl::ipc::stream
