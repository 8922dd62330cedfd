// The library between processes: a client here, the encoder test server (or a fake server) in
// another process or behind a real socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "ChildProcess.h"
#include "Eventually.h"
#include "RuntimeSettings.h"
#include "ServiceProcessFixture.h"
#include "TemporaryDirectory.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/UnixSocketTransport.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::ChildProcess;
using mervalox::testing::Eventually;
using mervalox::testing::ReadFile;
using mervalox::testing::TemporaryDirectory;
using mervalox::testing::UseRuntimeDirectoryWithDefaults;
using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

std::string Encode(IJdfEncoderSession& session, const std::string& input, const std::string& jobId = "J") {
  TicketSettings settings;
  settings.jobId = jobId;
  std::string output;
  return session.encodeTicket(input, settings, output) ? output : "<failed:" + output + ">";
}

class CrossProcessTest : public ::testing::Test {
 protected:
  // Eight threads of this process may hold calls at once on one connection: a channel each,
  // whatever the machine's cores.
  void SetUp() override {
    UseRuntimeDirectoryWithDefaults(directory_.Path());
    setenv("MERVALOX_CHANNELS_PER_CONNECTION", "8", 1);
  }

  std::unique_ptr<ChildProcess> StartServer() {
    auto server =
        std::make_unique<ChildProcess>(MERVALOX_ENCODER_TEST_SERVER, std::vector<std::string>{},
                                       std::vector<std::string>{}, directory_.Path() + "/server.log");
    EXPECT_EQ(server->ReadLine(20s).value_or("(nothing)"), "ready")
        << ReadFile(directory_.Path() + "/server.log");
    return server;
  }

  TemporaryDirectory directory_;
};

TEST_F(CrossProcessTest, EightThreadsOnOneConnectionEachGetTheirOwnTickets) {
  auto process = StartServer();
  auto server = IJdfEncoderServer::Connect();
  ASSERT_NE(server, nullptr);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto session = server->registerEncoderClient("client-" + std::to_string(t));
      if (!session) {
        ++mismatches;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        const std::string input = "ticket " + std::to_string(t) + "/" + std::to_string(i);
        if (Encode(*session, input, std::to_string(i)) != "echo:" + input + ":" + std::to_string(i))
          ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

// One session object handed to many callers of two connections at once, each reference taken
// and given back over and over: the counts on both sides stay in step, so no call ever finds
// its stub gone, and once the connections end only the server's own reference is left.
TEST_F(CrossProcessTest, ASharedSessionTakenAndReleasedConcurrentlyKeepsItsStub) {
  auto process = StartServer();
  auto observer = IJdfEncoderServer::Connect();
  ASSERT_NE(observer, nullptr);
  auto counter = observer->registerEncoderClient("observer");
  ASSERT_NE(counter, nullptr);
  quorl::diag::RecordCapture capture;
  std::atomic<int> failures{0};
  {
    std::vector<std::shared_ptr<IJdfEncoderServer>> connections{IJdfEncoderServer::Connect(),
                                                                IJdfEncoderServer::Connect()};
    for (const auto& connection : connections) ASSERT_NE(connection, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const auto& connection = connections[static_cast<std::size_t>(t % 2)];
        std::shared_ptr<IJdfEncoderSession> kept;
        for (int i = 0; i < 1000 / mervalox::testing::kSanitizerSlowdown; ++i) {
          auto session = connection->registerEncoderClient("shared");
          const std::string input = std::to_string(t) + "/" + std::to_string(i);
          if (!session || Encode(*session, input) != "echo:" + input + ":J") ++failures;
          // Now and then a reference outlives the next one, so proxies overlap.
          if (i % 3 == 0) kept = std::move(session);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(capture.Fatals().empty()) << capture.Fatals().front().text;
  EXPECT_EQ(Encode(*counter, "count"), "2");  // the observer's and the shared one
}

TEST_F(CrossProcessTest, SessionsOfAKilledClientAreReleased) {
  auto process = StartServer();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forked before this process starts any thread of its own.
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    auto server = IJdfEncoderServer::Connect();
    std::vector<std::shared_ptr<IJdfEncoderSession>> held;
    for (int i = 0; i < 3 && server; ++i) held.push_back(server->registerEncoderClient("doomed"));
    [[maybe_unused]] ssize_t written = write(ready[1], server && held.back() ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char verdict = 0;
  ASSERT_EQ(read(ready[0], &verdict, 1), 1);
  close(ready[0]);
  ASSERT_EQ(verdict, 'y');

  auto server = IJdfEncoderServer::Connect();
  ASSERT_NE(server, nullptr);
  auto observer = server->registerEncoderClient("observer");
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(Encode(*observer, "count"), "4");
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return Encode(*observer, "count") == "1"; }));
}

TEST_F(CrossProcessTest, ServerKilledDuringCallsFailsEveryCallPromptlyAndAFreshConnectWorks) {
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    bool ok;
    std::string output;
    Clock::time_point returned;
  };
  auto process = StartServer();
  auto server = IJdfEncoderServer::Connect();
  ASSERT_NE(server, nullptr);
  auto session = server->registerEncoderClient("c");
  ASSERT_NE(session, nullptr);
  quorl::diag::RecordCapture capture;
  std::vector<std::future<Outcome>> calls;
  for (int t = 0; t < 8; ++t)
    calls.push_back(std::async(std::launch::async, [&] {
      std::string output = "untouched";
      const bool ok = session->encodeTicket("hold", TicketSettings{}, output);
      return Outcome{ok, output, Clock::now()};
    }));
  ASSERT_TRUE(process->WaitForLines("held", 8, 10s));
  const Clock::time_point killed = Clock::now();
  process->Signal(SIGKILL);
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const Outcome outcome = call.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.output, "");
    EXPECT_LE(outcome.returned - killed, 200ms * mervalox::testing::kSanitizerSlowdown);
  }
  int lost = 0;
  for (const auto& record : capture.Fatals()) {
    if (record.text !=
        "The connection was lost unexpectedly during method call but "
        "'JdfEncoderSession.encodeTicket' has a return value or out params!")
      continue;
    ++lost;
    EXPECT_EQ(record.function, "quorl::iface::mervalox::JdfEncoderSessionProxy::encodeTicket");
  }
  EXPECT_EQ(lost, 8);
  std::string output;
  EXPECT_FALSE(session->encodeTicket("after", TicketSettings{}, output));

  // This process goes on: the old proxies release into the lost connection without waiting,
  // and a restarted server is reached by a new Connect.
  ASSERT_TRUE(process->WaitExit(10s).has_value());
  session.reset();
  server.reset();
  auto restarted = StartServer();
  auto again = IJdfEncoderServer::Connect();
  ASSERT_NE(again, nullptr);
  auto fresh = again->registerEncoderClient("after the restart");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Encode(*fresh, "again", "R"), "echo:again:R");
  EXPECT_EQ(Encode(*fresh, "count"), "1");
}

// --- The version check, against a fake server that answers CONNECT with a version of its choice

using namespace quorl::ipc;

class FakeRootStub final : public IStub {
 public:
  explicit FakeRootStub(std::string version) : version_(std::move(version)) {}
  std::int32_t GetStubId() override { return 0; }
  void* GetObject() override { return this; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    request->Read(1);
    std::int32_t method = 0;
    std::memcpy(&method, request->Read(4), 4);
    if (method != 0) return handler->Allocate(0);  // RELEASE from the proxy
    const std::int32_t objectId = 7;
    const std::int32_t length = static_cast<std::int32_t>(version_.size());
    auto reply = handler->Allocate(8 + length);
    reply->Write(&objectId, 4);
    reply->Write(&length, 4);
    reply->Write(version_.data(), static_cast<std::uint32_t>(length));
    return reply;
  }
  void IncreaseReferenceCount() override {}
  std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
  bool QueryFlag() override { return false; }

 private:
  std::string version_;
};

TEST_F(CrossProcessTest, ServerOfAnotherVersionIsReportedAndStillReturned) {
  struct Case {
    std::string version;
    std::string record;  // empty: none
  };
  const Case cases[] = {
      {"1.0.0", ""},
      {"1.0.0 ", "Server version differs from client version (1.0.0  != 1.0.0)"},
      {"1.0", "Server version differs from client version (1.0 != 1.0.0)"},
      {"", "Server version differs from client version ( != 1.0.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version '" + c.version + "'");
    ServiceRegistration registration;
    registration.serviceName = "MERVALOX";
    registration.interfaceName = "JdfEncoderServer";
    registration.moduleList = {"mervalox", "pallondra", "sorvintel", "gastrovel"};
    registration.rootStubFactory = [version = c.version](std::uint32_t, std::shared_ptr<ConnectionHandler>) {
      return std::make_shared<FakeRootStub>(version);
    };
    auto fake = MakeUnixSocketTransport()->Listen(std::move(registration));
    ASSERT_NE(fake, nullptr);
    quorl::diag::RecordCapture capture;
    auto server = IJdfEncoderServer::Connect();
    EXPECT_NE(server, nullptr);
    std::vector<std::string> mismatches;
    for (const auto& record : capture.Fatals())
      if (record.text.rfind("Server version differs", 0) == 0) mismatches.push_back(record.text);
    if (c.record.empty()) {
      EXPECT_TRUE(mismatches.empty());
    } else {
      EXPECT_EQ(mismatches, std::vector<std::string>{c.record});
    }
    server.reset();
    fake->Stop();
  }
}

}  // namespace
