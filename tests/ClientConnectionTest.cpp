// A client connection's channels against a service over real sockets in this process: callers
// that find no channel wait in line and are served in the order they came, and a channel the
// server refused is not asked for again until the back-off has passed.

#include "../platform/runtime/stream/ClientConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/runtime/stream/StreamServer.h"
#include "EchoService.h"
#include "Eventually.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "quorl/diag/RecordCapture.h"

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;
namespace echo = mervalox::testing::echo;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

// Requests held in the service until the test lets them go (at most 30 s).
class Gate {
 public:
  void Pass(const std::string& body) {
    std::unique_lock lock(mutex_);
    ++held_;
    passed_.push_back(body);
    open_.wait_for(lock, 30s, [&] { return opened_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }
  int Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // The bodies of the requests that came to the gate, in the order they came.
  std::vector<std::string> Passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
  int held_ = 0;
  std::vector<std::string> passed_;
};

// A service of the echo stubs in this process, on a runtime directory of the test's own, whose
// kHook requests wait at the test's gate, and the client connections to it.
class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { mervalox::testing::UseRuntimeDirectoryWithDefaults(directory_.Path()); }
  void TearDown() override {
    gate_->Open();
    if (server_) server_->Stop();
  }

  void Serve(const Settings& settings) {
    ServiceRegistration registration;
    registration.serviceName = "MERVALOX";
    registration.interfaceName = "Echo";
    registration.moduleList = kModules;
    registration.rootStubFactory = echo::RootFactory({}, [gate = gate_](const std::string& body) {
      gate->Pass(body);
      return body;
    });
    server_ = StreamServer::Start(std::move(registration), settings);
    ASSERT_NE(server_, nullptr);
  }
  std::shared_ptr<ClientConnection> Connect(const Settings& settings) {
    Failure failure;
    auto connection = ClientConnection::Open("MERVALOX", kModules, settings, failure);
    EXPECT_NE(connection, nullptr) << failure.reason;
    return connection;
  }
  // A call of `connection` held at the gate, on a thread of its own.
  std::future<std::shared_ptr<ByteStream>> Hold(const std::shared_ptr<ClientConnection>& connection) {
    const int before = gate_->Held();
    auto held = std::async(std::launch::async, [connection] {
      return connection->Send(echo::Request(0, echo::kHook, "held"), true);
    });
    EXPECT_TRUE(mervalox::testing::Eventually([&] { return gate_->Held() > before; }));
    return held;
  }

  mervalox::testing::TemporaryDirectory directory_;
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<StreamServer> server_;
};

// At the cap, callers wait for the channel to come free and get it in the order they began to
// wait, each the moment the call before it ends; none is written behind the held call.
TEST_F(ClientConnectionTest, CallersWaitingForAChannelAreServedInTheOrderTheyCame) {
  Serve(Settings{});
  Settings settings;
  settings.channelsPerConnection = 1;
  auto connection = Connect(settings);
  ASSERT_NE(connection, nullptr);
  auto holder = Hold(connection);
  constexpr int kWaiters = 6;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each call comes to the gate (open by then) as the service takes it: the order it is served.
    waiters.emplace_back([&, i] {
      const std::string body = std::to_string(i);
      EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kHook, body), true)), body);
    });
    // The next begins to wait only once this one waits.
    ASSERT_TRUE(mervalox::testing::Eventually([&] { return connection->Waiting() == std::size_t(i) + 1; }))
        << connection->Waiting() << " callers wait";
  }
  gate_->Open();
  EXPECT_EQ(echo::Text(holder.get()), "held");
  for (auto& waiter : waiters) waiter.join();
  const std::vector<std::string> passed = gate_->Passed();
  ASSERT_EQ(passed.size(), std::size_t(kWaiters) + 1);
  EXPECT_EQ(std::vector<std::string>(passed.begin() + 1, passed.end()),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// A channel whose call gave up is handed on only once its late reply has come; when it is the
// only one, the next caller reads for that reply itself, by its own deadline, and then calls.
TEST_F(ClientConnectionTest, ChannelOwingALateReplyServesTheNextCallOnceThatReplyHasCome) {
  Serve(Settings{});
  Settings settings;
  settings.channelsPerConnection = 1;
  settings.callTimeout = 1000ms;
  auto connection = Connect(settings);
  ASSERT_NE(connection, nullptr);
  diag::RecordCapture capture;
  const auto start = Clock::now();
  EXPECT_EQ(connection->Send(echo::Request(0, echo::kSleep, "1400"), true), nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "next"), true)), "next");
  EXPECT_GE(Clock::now() - start, 1400ms) << "the next call did not wait for the late reply";
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "then"), true)), "then");
  for (const auto& record : capture.Fatals())
    EXPECT_EQ(record.text.find("lost"), std::string::npos) << record.text;
}

// A connection lost while callers wait in line fails them all at once, and every later call.
TEST_F(ClientConnectionTest, LostConnectionFailsEveryCallerWaitingInLineAtOnce) {
  Settings serverSettings;
  serverSettings.drainTimeout = 100ms;
  Serve(serverSettings);
  Settings settings;
  settings.channelsPerConnection = 1;
  auto connection = Connect(settings);
  ASSERT_NE(connection, nullptr);
  auto holder = Hold(connection);
  std::vector<std::future<std::shared_ptr<ByteStream>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async,
                                 [&] { return connection->Send(echo::Request(0, echo::kEcho, "x"), true); }));
    ASSERT_TRUE(mervalox::testing::Eventually([&] { return connection->Waiting() == std::size_t(i) + 1; }));
  }
  diag::RecordCapture capture;
  server_->Stop();  // the held call's channel closes after the drain deadline
  const auto stopped = Clock::now();
  EXPECT_EQ(holder.get(), nullptr);
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready) << "a caller in line outlived the connection";
    EXPECT_EQ(waiter.get(), nullptr);
  }
  EXPECT_LT(Clock::now() - stopped, 2s);
  EXPECT_EQ(connection->Send(echo::Request(0, echo::kEcho, "after"), true), nullptr);
  std::string all;
  for (const auto& record : capture.Fatals()) all += record.text + "\n";
  EXPECT_NE(all.find("connection to service MERVALOX lost"), std::string::npos) << all;
  EXPECT_NE(all.find("4 pending call(s) return no reply"), std::string::npos) << all;
}

// A server that refuses a further channel is not asked again for kRefusalBackoff: the callers
// meanwhile wait for the channel there is, and are answered; after it, a caller asks again.
TEST_F(ClientConnectionTest, RefusedChannelIsNotAskedForAgainUntilTheBackOffHasPassed) {
  Settings serverSettings;
  serverSettings.maxChannels = 1;
  Serve(serverSettings);
  Settings settings;
  settings.callTimeout = 20s;
  auto connection = Connect(settings);
  ASSERT_NE(connection, nullptr);
  diag::RecordCapture capture;
  // The server's refusals, as it records them (the client's records come from its own source).
  const auto refusals = [&] {
    int count = 0;
    for (const auto& record : capture.Fatals())
      if (record.sourceFile.find("ClientConnection") == std::string::npos &&
          record.text.find("MERVALOX_MAX_CHANNELS") != std::string::npos)
        ++count;
    return count;
  };
  const auto clientRecords = [&] {
    int count = 0;
    for (const auto& record : capture.Fatals())
      count += record.text.find("gave no further channel to a connection") != std::string::npos;
    return count;
  };

  // One call holds the channel; the first caller beside it asks for a channel and is refused,
  // the others come within the back-off and only wait.
  auto holder = Hold(connection);
  std::vector<std::future<std::string>> callers;
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      const std::string body = "beside " + std::to_string(i);
      return echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true));
    }));
    ASSERT_TRUE(mervalox::testing::Eventually([&] {
      return connection->Waiting() == std::size_t(i) + 1 && refusals() == 1;
    })) << connection->Waiting()
        << " callers wait, " << refusals() << " refusals";
  }
  ASSERT_LT(Clock::now() - start, ClientConnection::kRefusalBackoff) << "too slow a machine for this test";
  gate_->Open();
  EXPECT_EQ(echo::Text(holder.get()), "held");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(callers[i].get(), "beside " + std::to_string(i));
  EXPECT_EQ(refusals(), 1) << "a channel was asked for again within the back-off";
  EXPECT_EQ(clientRecords(), 1);

  // Calls that overlap, again and again: the next request for a channel comes once the back-off
  // has passed, not before.
  const auto overlapping = [&] {
    auto slow = std::async(std::launch::async,
                           [&] { return connection->Send(echo::Request(0, echo::kSleep, "20"), true); });
    const bool answered = echo::Text(connection->Send(echo::Request(0, echo::kEcho, "x"), true)) == "x";
    return echo::Text(slow.get()) == "20" && answered;
  };
  Clock::time_point askedAgain{};
  const bool again = mervalox::testing::Eventually(
      [&] {
        EXPECT_TRUE(overlapping());
        askedAgain = Clock::now();
        return refusals() >= 2;
      },
      10s);
  ASSERT_TRUE(again) << "no channel was asked for after the back-off";
  EXPECT_GE(askedAgain - start, ClientConnection::kRefusalBackoff);
}

}  // namespace
}  // namespace quorl::ipc::stream
