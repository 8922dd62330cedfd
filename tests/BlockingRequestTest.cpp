// Requests that block, run long or never return: they hold only themselves, never the service's
// other connections, its accepting, the other calls of their own connection or its stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EchoProcessFixture.h"
#include "Eventually.h"
#include "quorl/diag/RecordCapture.h"

namespace mervalox::testing {
namespace {

using namespace quorl::ipc;
using namespace std::chrono_literals;

std::string AllFatals(const quorl::diag::RecordCapture& capture) {
  std::string all;
  for (const auto& record : capture.Fatals()) all += record.text + "\n";
  return all;
}

long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// A value a service's requests reach, shared with the threads that serve them, which may
// outlive the test's frame.
template <typename T>
class Slot {
 public:
  T Get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mutex_;
  T value_;
};

using BlockingRequestTest = EchoProcessTest;

// Two requests that block on the default settings leave the service accepting and serving at
// once: a fresh Connect, a connection made before them and a further call on a held connection.
TEST_F(BlockingRequestTest, HeldRequestsLeaveConnectingAndOtherCallsServed) {
  auto server = StartServer();
  // A second channel for the call beside the held one on its connection, on any machine.
  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "2", 1);
  RemakeTransport();
  auto earlier = Connect();
  ASSERT_NE(earlier, nullptr);
  ASSERT_EQ(echo::Text(earlier->Send(echo::Request(0, echo::kEcho, "before"), true)), "before");
  std::vector<std::shared_ptr<ConnectionHandler>> holders;
  std::vector<std::future<std::shared_ptr<ByteStream>>> held;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(Connect());
    ASSERT_NE(holders.back(), nullptr);
    held.push_back(std::async(std::launch::async, [connection = holders.back()] {
      return connection->Send(echo::Request(0, echo::kHold, "held"), true);
    }));
  }
  ASSERT_TRUE(server->WaitForLines("held", 2, 10s));
  const auto heldAt = Clock::now();

  // Each call in its own bound: a caller kept waiting behind the held requests is let go by
  // releasing them (the server's input ending), and the test ends there.
  const std::vector<std::pair<const char*, std::function<std::string()>>> calls{
      {"a fresh connection",
       [&] {
         auto fresh = Connect();
         return fresh ? echo::Text(fresh->Send(echo::Request(0, echo::kEcho, "fresh"), true))
                      : "<not connected>";
       }},
      {"a connection made before",
       [&] { return echo::Text(earlier->Send(echo::Request(0, echo::kEcho, "fresh"), true)); }},
      {"a held connection",
       [&] { return echo::Text(holders[0]->Send(echo::Request(0, echo::kEcho, "fresh"), true)); }},
  };
  for (int round = 0; round < 3; ++round) {
    // At points through the held requests' life, not only as they begin.
    std::this_thread::sleep_until(heldAt + round * 200ms);
    for (const auto& [what, call] : calls) {
      SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
      const auto start = Clock::now();
      auto answer = std::async(std::launch::async, call);
      const bool prompt = answer.wait_for(1s * kSlowdown) == std::future_status::ready;
      if (!prompt) server->CloseInput();
      EXPECT_TRUE(prompt) << "no answer within " << kSlowdown << " s while two requests were held";
      EXPECT_EQ(answer.get(), "fresh");
      std::printf("%s, round %d: answered in %ld ms\n", what, round, MillisecondsSince(start));
      if (!prompt) return;
    }
  }
  server->CloseInput();
  for (auto& call : held) call.wait();
}

std::string Levels(int from, int to) {
  std::string levels;
  for (int level = from; level >= to; --level) levels += std::to_string(level) + ",";
  return levels;
}

// A service in this process whose kHook requests call it again through the connection their
// caller came on, one level less each time, down to 0: the reply is the levels, "3,2,1,0", with
// "lost" where a call got none.
class NestedCallTest : public BlockingRequestTest {
 protected:
  // Offers the service and connects to it, on the settings set so far.
  void OfferAndConnect() {
    RemakeTransport();
    ServiceRegistration registration;
    registration.serviceName = "MERVALOX";
    registration.interfaceName = "Echo";
    registration.moduleList = kEchoModules;
    registration.rootStubFactory =
        echo::RootFactory({}, [own = own_](const std::string& body) -> std::string {
          const int depth = std::stoi(body);
          if (depth == 0) return "0";
          const auto inner = own->Get()->Send(echo::Request(0, echo::kHook, std::to_string(depth - 1)), true);
          return std::to_string(depth) + "," + (inner ? echo::Text(inner) : "lost");
        });
    service_ = transport_->Listen(std::move(registration));
    ASSERT_NE(service_, nullptr);
    connection_ = Connect();
    ASSERT_NE(connection_, nullptr);
    own_->Set(connection_);
  }
  void TearDown() override {
    if (service_) service_->Stop();
    own_->Set(nullptr);
    BlockingRequestTest::TearDown();
  }
  // Calls level `depth` on a thread of its own, as a client would.
  std::future<std::shared_ptr<ByteStream>> CallLevel(int depth) {
    return std::async(std::launch::async, [connection = connection_, depth] {
      return connection->Send(echo::Request(0, echo::kHook, std::to_string(depth)), true);
    });
  }

  const std::shared_ptr<Slot<std::shared_ptr<ConnectionHandler>>> own_ =
      std::make_shared<Slot<std::shared_ptr<ConnectionHandler>>>();
  std::unique_ptr<Service> service_;
  std::shared_ptr<ConnectionHandler> connection_;
};

// Each nested call is served beside the ones waiting for it, on the default settings.
TEST_F(NestedCallTest, CallsThroughTheCallersOwnConnectionReachSixteenLevels) {
  // A bound on a call that deadlocks.
  setenv("MERVALOX_CALL_TIMEOUT_MS", std::to_string(5000 * kSlowdown).c_str(), 1);
  OfferAndConnect();
  const auto start = Clock::now();
  auto outer = CallLevel(16);
  ASSERT_EQ(outer.wait_for(20s * kSlowdown), std::future_status::ready);
  EXPECT_EQ(echo::Text(outer.get()), Levels(16, 1) + "0");
  std::printf("sixteen nested calls answered in %ld ms\n", MillisecondsSince(start));
}

// A nested call that finds every channel of its connection taken (by the calls it is nested in)
// fails at once with a record naming the setting, rather than wait on itself until its deadline.
TEST_F(NestedCallTest, CallThatWouldWaitForAChannelFailsAtOnceNamingTheSetting) {
  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "3", 1);
  setenv("MERVALOX_CALL_TIMEOUT_MS", "60000", 1);
  OfferAndConnect();
  quorl::diag::RecordCapture capture;
  const auto start = Clock::now();
  auto outer = CallLevel(8);
  ASSERT_EQ(outer.wait_for(10s * kSlowdown), std::future_status::ready) << "the nested call waited";
  // Three channels: the outer call and two nested ones; the third nested call finds none.
  EXPECT_EQ(echo::Text(outer.get()), Levels(8, 6) + "lost");
  EXPECT_LT(MillisecondsSince(start), 2000 * kSlowdown);
  bool named = false;
  for (const auto& record : capture.Fatals())
    named = named || (record.text.find("nested") != std::string::npos &&
                      record.text.find("MERVALOX_CHANNELS_PER_CONNECTION=3") != std::string::npos);
  EXPECT_TRUE(named) << AllFatals(capture);
  // The connection goes on.
  EXPECT_EQ(echo::Text(CallLevel(2).get()), "2,1,0");
}

// Sixteen threads on one connection, one of them in a call that does not end while the others
// call: each of their calls is answered promptly, none waiting behind the held one.
TEST_F(BlockingRequestTest, CallOfOneThreadHoldsUpNoneOfFifteenOthersOnItsConnection) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  auto held = std::async(std::launch::async,
                         [&] { return connection->Send(echo::Request(0, echo::kHold, "held"), true); });
  ASSERT_TRUE(server->WaitForLines("held", 1, 10s));
  constexpr int kThreads = 15;
  constexpr int kCalls = 40;
  std::atomic<long> slowestUs{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        const auto start = Clock::now();
        if (echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true)) != body) ++wrong;
        const long us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        for (long seen = slowestUs.load(); us > seen && !slowestUs.compare_exchange_weak(seen, us);) {
        }
      }
    });
  for (auto& thread : threads) thread.join();
  server->CloseInput();
  held.wait();
  EXPECT_EQ(wrong.load(), 0);
  std::printf("slowest of %d calls beside a held one: %ld us\n", kThreads * kCalls, slowestUs.load());
  EXPECT_LT(slowestUs.load(), 50000L * kSlowdown);
}

// A call past its deadline fails alone: another caller's call on the same connection, in flight
// across that deadline, is answered, and so are later calls, each with its own reply while the
// late one comes in.
TEST_F(BlockingRequestTest, TimedOutCallFailsAloneAndItsConnectionGoesOn) {
  constexpr int kTimeoutMs = 3000;
  auto server = StartServer();
  setenv("MERVALOX_CALL_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "4", 1);
  RemakeTransport();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "warm"), true)), "warm");

  quorl::diag::RecordCapture capture;
  const auto start = Clock::now();
  auto late = std::async(std::launch::async, [&] {
    return connection->Send(echo::Request(0, echo::kSleep, std::to_string(kTimeoutMs * 3 / 2)), true);
  });
  // Started halfway to the first call's deadline and answered a quarter past it, well within
  // its own.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(kTimeoutMs / 2));
  auto across = std::async(std::launch::async, [&] {
    return connection->Send(echo::Request(0, echo::kSleep, std::to_string(kTimeoutMs * 3 / 4)), true);
  });
  ASSERT_EQ(late.wait_for(std::chrono::milliseconds(3 * kTimeoutMs)), std::future_status::ready);
  EXPECT_EQ(late.get(), nullptr) << "a call past its deadline was answered";
  const long failedAfter = MillisecondsSince(start);
  EXPECT_GE(failedAfter, kTimeoutMs - 50);
  EXPECT_LT(failedAfter, kTimeoutMs * 3 / 2) << "the call failed by its reply, not its deadline";
  ASSERT_EQ(across.wait_for(std::chrono::milliseconds(3 * kTimeoutMs)), std::future_status::ready);
  EXPECT_EQ(echo::Text(across.get()), std::to_string(kTimeoutMs * 3 / 4))
      << "another caller's call on the connection failed with the timed-out one";
  // Calls on until the late reply has surely come and gone by.
  for (int i = 0; MillisecondsSince(start) < kTimeoutMs * 2; ++i) {
    const std::string body = "after " + std::to_string(i);
    ASSERT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true)), body);
  }
  bool recorded = false;
  for (const auto& record : capture.Fatals())
    recorded = recorded || record.text.find("MERVALOX_CALL_TIMEOUT_MS") != std::string::npos;
  EXPECT_TRUE(recorded) << AllFatals(capture);
}

// A stop returns by the drain deadline, and a little, even while an implementation never
// returns; the caller of that request is told at once that the connection is gone.
TEST_F(BlockingRequestTest, StopReturnsByTheDrainDeadlineWhileARequestNeverReturns) {
  constexpr int kDrainMs = 500;
  auto server =
      StartServer({"--hold-through-stop", "yes"}, {"MERVALOX_DRAIN_TIMEOUT_MS=" + std::to_string(kDrainMs)});
  setenv("MERVALOX_CALL_TIMEOUT_MS", "60000", 1);
  RemakeTransport();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  auto held = std::async(std::launch::async,
                         [&] { return connection->Send(echo::Request(0, echo::kHold, "never"), true); });
  ASSERT_TRUE(server->WaitForLines("held", 1, 10s));
  const auto start = Clock::now();
  server->CloseInput();
  const bool stopped =
      server->WaitForLines("stopped", 1, std::chrono::milliseconds(kDrainMs) + 5s * kSlowdown);
  const long tookMs = MillisecondsSince(start);
  EXPECT_TRUE(stopped) << "Stop had not returned " << tookMs << " ms after it was called";
  EXPECT_LT(tookMs, kDrainMs + 1000 * kSlowdown) << "Stop returned " << tookMs << " ms after it was called";
  if (!stopped) server->Signal(SIGKILL);  // ends the held call, which would wait for the hold's end
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready) << "the held call outlived the stop";
  EXPECT_EQ(held.get(), nullptr);
  EXPECT_TRUE(server->WaitExit(20s).has_value());
}

// A service stopped from one of its own requests while other calls are in flight, again and
// again, leaves no descriptor open.
TEST_F(BlockingRequestTest, StopsFromTheServicesOwnRequestsLeaveNoDescriptorBehind) {
  setenv("MERVALOX_CALL_TIMEOUT_MS", std::to_string(10000 * kSlowdown).c_str(), 1);
  setenv("MERVALOX_DRAIN_TIMEOUT_MS", "100", 1);
  RemakeTransport();
  // Empty when the service was offered, stopped from its request and gone; else what went wrong.
  const auto stopFromARequest = [&]() -> std::string {
    // The request holds the service's last reference, as a program's request that withdraws its
    // own service (UnregisterServer) does: the stop and the release both happen on its thread.
    const auto self = std::make_shared<Slot<std::shared_ptr<Service>>>();
    ServiceRegistration registration;
    registration.serviceName = "MERVALOX";
    registration.interfaceName = "Echo";
    registration.moduleList = kEchoModules;
    registration.rootStubFactory = echo::RootFactory({}, [self](const std::string&) -> std::string {
      if (const std::shared_ptr<Service> service = self->Take()) service->Stop();
      return "stopped";
    });
    self->Set(transport_->Listen(std::move(registration)));
    if (self->Get() == nullptr) return "the service could not be offered again";
    auto connection = Connect();
    if (connection == nullptr) return "no connection to the service";
    // Other calls are in flight as the stop comes, each on a connection of its own, and outlast
    // its drain deadline.
    std::vector<std::future<void>> inFlight;
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i)
      inFlight.push_back(std::async(std::launch::async, [&] {
        if (auto other = Connect()) other->Send(echo::Request(0, echo::kSleep, "400"), true);
      }));
    std::this_thread::sleep_until(start + 50ms);
    // Answered or not: the stop may close the connection before the reply is out.
    connection->Send(echo::Request(0, echo::kHook), true);
    for (auto& call : inFlight) call.wait();
    if (!Eventually([&] { return !std::filesystem::exists(SocketPath()); }, 10s * kSlowdown))
      return "the stopped service's socket is still there";
    return {};
  };
  // Whatever the first service opens for the whole process once stays open.
  ASSERT_EQ(stopFromARequest(), "");
  const int before = OpenDescriptors(getpid());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(stopFromARequest(), "") << "stop " << i;
  int after = -1;
  EXPECT_TRUE(Eventually([&] { return (after = OpenDescriptors(getpid())) <= before; }, 10s * kSlowdown))
      << before << " descriptors open before 20 stops from a service's own request, " << after << " after";
}

// A server that cannot make a thread for a channel leaves that channel waiting, with a record, and
// goes on serving the others; it does not abort, and once threads are free again the waiting ones
// are served.
TEST_F(BlockingRequestTest, ThreadThatCannotBeMadeLeavesItsChannelWaitingWithARecord) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  constexpr int kMostConnections = 400;
  // Channels keep their threads (no idling within the test), so that each connection holds one.
  auto server = StartServer({"--address-space-mib", "24"},
                            {"MERVALOX_MAX_CHANNELS=100000", "MERVALOX_MAX_CHANNELS_PER_PROCESS=100000",
                             "MERVALOX_CHANNEL_IDLE_MS=600000", "MALLOC_ARENA_MAX=1"});
  const std::optional<int> exited = server->WaitExit(0ms);
  ASSERT_FALSE(exited.has_value()) << "the server, its address space limited, ended with status " << *exited
                                   << ":\n"
                                   << ReadFile(ServerLog());
  // A connection whose channel finds no thread gets no hello back: it gives up by this.
  setenv("MERVALOX_HANDSHAKE_TIMEOUT_MS", std::to_string(1000 * kSlowdown).c_str(), 1);
  setenv("MERVALOX_CALL_TIMEOUT_MS", std::to_string(10000 * kSlowdown).c_str(), 1);
  RemakeTransport();
  std::vector<std::shared_ptr<ConnectionHandler>> connections;
  bool unanswered = false;
  {
    quorl::diag::RecordCapture capture;
    while (!unanswered && connections.size() < kMostConnections) {
      auto connection = Connect();
      unanswered = connection == nullptr;
      if (connection) connections.push_back(std::move(connection));
    }
  }
  ASSERT_TRUE(unanswered) << kMostConnections << " connections, all served, within a 24 MiB address space";
  ASSERT_FALSE(server->WaitExit(0ms).has_value()) << "the server ended:\n" << ReadFile(ServerLog());
  std::printf("a channel waited for a thread after %zu connections\n", connections.size());
  EXPECT_TRUE(Eventually([&] { return ReadFile(ServerLog()).find("no thread") != std::string::npos; }))
      << "no record names the thread that could not be made:\n"
      << ReadFile(ServerLog());
  if (!connections.empty()) {
    EXPECT_EQ(echo::Text(connections.front()->Send(echo::Request(0, echo::kEcho, "on"), true)), "on");
  }
  // Once the others have gone, there is room for a thread again.
  connections.clear();
  EXPECT_TRUE(Eventually(
      [&] {
        auto again = Connect();
        return again && echo::Text(again->Send(echo::Request(0, echo::kEcho, "again"), true)) == "again";
      },
      10s * kSlowdown));
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(20s).value_or(-1), 0) << ReadFile(ServerLog());
}

}  // namespace
}  // namespace mervalox::testing
