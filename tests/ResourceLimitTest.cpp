// What one client can make the server hold: no more stubs than MERVALOX_MAX_STUBS.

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

}  // namespace
}  // namespace mervalox::testing
