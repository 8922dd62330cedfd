#include "quorl/ipc/UnixSocketTransport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ChildProcess.h"
#include "EchoService.h"
#include "Eventually.h"
#include "RawPeer.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/SocketWire.h"

namespace {

using namespace quorl::ipc;
using namespace std::chrono_literals;
using mervalox::testing::ChildProcess;
using mervalox::testing::Eventually;
using mervalox::testing::RawConnect;
using mervalox::testing::ReadFile;
using mervalox::testing::ReadsToEnd;
using mervalox::testing::SendAll;
using mervalox::testing::TemporaryDirectory;
namespace echo = mervalox::testing::echo;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

bool AnyFatalContains(const quorl::diag::RecordCapture& capture, const std::string& text) {
  for (const auto& record : capture.Fatals())
    if (record.text.find(text) != std::string::npos) return true;
  return false;
}

std::string AllFatals(const quorl::diag::RecordCapture& capture) {
  std::string all;
  for (const auto& record : capture.Fatals()) all += record.text + "\n";
  return all;
}

ServiceRegistration EchoRegistration(const std::string& name = "MERVALOX") {
  ServiceRegistration registration;
  registration.serviceName = name;
  registration.interfaceName = "Echo";
  registration.moduleList = kModules;
  registration.rootStubFactory = echo::RootFactory();
  return registration;
}

class UnixSocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mervalox::testing::UseRuntimeDirectoryWithDefaults(directory_.Path());
    // Eight calls held at once on one connection need a channel each, whatever the machine's cores.
    setenv("MERVALOX_CHANNELS_PER_CONNECTION", "8", 1);
    transport_ = MakeUnixSocketTransport();
  }
  void TearDown() override { unsetenv("MERVALOX_CHANNELS_PER_CONNECTION"); }

  // Starts the test server and waits until it serves.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& arguments = {},
                                            const std::vector<std::string>& environment = {},
                                            const std::string& expected = "ready") {
    auto server = std::make_unique<ChildProcess>(MERVALOX_TEST_SERVER, arguments, environment, ServerLog());
    EXPECT_EQ(server->ReadLine(20s).value_or("(nothing)"), expected);
    return server;
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::vector<std::string>& modules = kModules) {
    return transport_->Connect("MERVALOX", modules);
  }

  std::string ServerLog() const { return directory_.Path() + "/server.log"; }
  std::string SocketPath() const { return directory_.Path() + "/MERVALOX.sock"; }

  TemporaryDirectory directory_;
  std::shared_ptr<Transport> transport_;
};

// Echo calls on `connection` from `threads` threads at once, `calls` each, call i of thread t
// sending `body(t, i)`; returns how many came back with another body than their own.
int EchoMismatches(ConnectionHandler& connection, int threads, int calls,
                   const std::function<std::string(int, int)>& body) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string sent = body(t, i);
        if (echo::Text(connection.Send(echo::Request(0, echo::kEcho, sent), true)) != sent) ++mismatches;
      }
    });
  for (auto& caller : callers) caller.join();
  return mismatches;
}

TEST_F(UnixSocketTransportTest, ManyThreadsOnOneConnectionEachGetTheirOwnReply) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(EchoMismatches(*connection, 8, 300,
                           [](int t, int i) {
                             // Now and then a body larger than the reader's buffer, read straight
                             // into its stream.
                             const std::size_t size = i % 50 == 7 ? 100000 : static_cast<std::size_t>(i % 40);
                             return std::to_string(t) + ":" + std::to_string(i) + ":" +
                                    std::string(size, char('a' + t));
                           }),
            0);
}

// Calls larger than the socket's buffers, from many threads on one connection: each write waits
// for room while the server reads, and every caller gets its own reply.
TEST_F(UnixSocketTransportTest, LargeCallsAtOnceOnOneConnectionAllComplete) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  std::vector<std::future<int>> callers;
  for (int t = 0; t < 8; ++t)
    callers.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (int i = 0; i < 4; ++i) {
        const std::string body(std::size_t{1} << 20, static_cast<char>('a' + t + i));
        if (echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true)) != body) ++wrong;
      }
      return wrong;
    }));
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller is stuck";
    EXPECT_EQ(caller.get(), 0);
  }
}

// Eight barrier calls at once, each from a thread of its own, taking turns on `connections`: true
// if every one was answered "1", that is, all eight were served at the same time.
bool EightCallsMetAtOnce(const std::vector<std::shared_ptr<ConnectionHandler>>& connections) {
  std::vector<std::future<std::string>> replies;
  for (std::size_t t = 0; t < 8; ++t)
    replies.push_back(std::async(std::launch::async, [&, t] {
      return echo::Text(connections[t % connections.size()]->Send(
          echo::Request(0, echo::kBarrier, std::string(1, '\x08')), true));
    }));
  int met = 0;
  for (auto& reply : replies) met += reply.get() == "1" ? 1 : 0;
  return met == 8;
}

TEST_F(UnixSocketTransportTest, CallsOfOneConnectionAreServedAtOnce) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(EightCallsMetAtOnce({connection}));
}

TEST_F(UnixSocketTransportTest, CallsOfManyConnectionsAreServedAtOnce) {
  auto server = StartServer();
  std::vector<std::shared_ptr<ConnectionHandler>> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(Connect());
    ASSERT_NE(connections.back(), nullptr);
  }
  EXPECT_TRUE(EightCallsMetAtOnce(connections));
}

// Frames sent at once on one channel run in order, each answered as soon as it has run: a request
// that runs long does not hold back the reply of the one before it.
TEST_F(UnixSocketTransportTest, ReplyOfARequestReadWithALongOneIsNotHeldBackByIt) {
  auto server = StartServer();
  mervalox::testing::RawClient raw(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(raw.Greeted());
  auto frame = [](std::uint64_t callId, const std::shared_ptr<ByteStream>& payload) {
    const auto head = wire::EncodeFrameHeader({payload->Size(), wire::FrameKind::Request, callId});
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), payload->Data(), payload->Data() + payload->Size());
    return bytes;
  };
  // One write, so that the server reads both at once.
  std::vector<std::uint8_t> both = frame(1, echo::Request(0, echo::kEcho, "quick"));
  const std::vector<std::uint8_t> slow = frame(2, echo::Request(0, echo::kSleep, "2000"));
  both.insert(both.end(), slow.begin(), slow.end());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(raw.SendBytes(both));
  const auto first = raw.Read(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->header.callId, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
  const auto second = raw.Read(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->header.callId, 2u);
}

// The sockets this process holds.
int SocketsOfThisProcess() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// A connection opens a channel for each call that overlaps the others, up to its cap, and its
// calls past it wait for those; they all close with it.
TEST_F(UnixSocketTransportTest, CallsMadeAtOnceOpenChannelsUpToTheCapAndWaitForThemPastIt) {
  auto server = StartServer();
  const int before = SocketsOfThisProcess();
  {
    auto connection = Connect();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(EightCallsMetAtOnce({connection}));
    EXPECT_EQ(SocketsOfThisProcess() - before, 8);
  }
  EXPECT_EQ(SocketsOfThisProcess(), before);

  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "2", 1);
  transport_ = MakeUnixSocketTransport();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(EchoMismatches(*connection, 8, 50,
                           [](int t, int i) { return std::to_string(t) + ":" + std::to_string(i); }),
            0);
  EXPECT_EQ(SocketsOfThisProcess() - before, 2);
  connection.reset();
  EXPECT_EQ(SocketsOfThisProcess(), before);
}

// A service at MERVALOX_MAX_CHANNELS refuses a further channel of a connection, whose calls then
// wait for the channels it has, and a new connection, which is told why.
TEST_F(UnixSocketTransportTest, ServiceAtItsChannelLimitRefusesMoreAndTheConnectionWaitsForItsChannels) {
  auto server = StartServer({}, {"MERVALOX_MAX_CHANNELS=2"});
  const int before = SocketsOfThisProcess();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  quorl::diag::RecordCapture capture;
  EXPECT_EQ(EchoMismatches(*connection, 8, 50,
                           [](int t, int i) { return std::to_string(t) + ":" + std::to_string(i); }),
            0);
  EXPECT_EQ(SocketsOfThisProcess() - before, 2);
  EXPECT_TRUE(AnyFatalContains(capture, "gave no further channel to a connection")) << AllFatals(capture);
  EXPECT_EQ(Connect(), nullptr);
  EXPECT_EQ(LastFailure().kind, FailureKind::kRefused);
  EXPECT_NE(LastFailure().reason.find("MERVALOX_MAX_CHANNELS"), std::string::npos) << LastFailure().reason;
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(ServerLog()).find("channels, its limit (MERVALOX_MAX_CHANNELS)") != std::string::npos;
  }));
}

TEST_F(UnixSocketTransportTest, ObjectsMadeByCallsAtOnceAreReachedAndEndWithTheConnection) {
  auto service = MakeUnixSocketTransport()->Listen(EchoRegistration());
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  // Objects made by calls in flight together are all the connection's.
  std::vector<std::future<std::int32_t>> made;
  std::atomic<int> met{0};
  for (int t = 0; t < 8; ++t)
    made.push_back(std::async(std::launch::async, [&] {
      if (echo::Text(connection->Send(echo::Request(0, echo::kBarrier, std::string(1, '\x08')), true)) == "1")
        ++met;
      auto reply = connection->Send(echo::Request(0, echo::kMakeObject), true);
      std::int32_t id = 0;
      if (reply && reply->Size() == 4) std::memcpy(&id, reply->Data(), 4);
      return id;
    }));
  std::vector<std::int32_t> ids;
  for (auto& id : made) ids.push_back(id.get());
  EXPECT_EQ(met.load(), 8);
  EXPECT_EQ(echo::LiveObjects(), 8);
  for (std::int32_t id : ids)
    EXPECT_EQ(echo::Text(connection->Send(echo::Request(id, echo::kEcho, "o"), true)), "o");
  connection.reset();
  EXPECT_TRUE(Eventually([] { return echo::LiveObjects() == 0; }));
}

TEST_F(UnixSocketTransportTest, RequestWithoutReplyYieldsEmptyWithARecordAndTheConnectionGoesOn) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  quorl::diag::RecordCapture capture;
  // A request whose method id (bytes 5 to 8) is 7 and which gets no reply.
  auto request = echo::Request(0, echo::kNoReply, std::string("\x07\0\0\0", 4));
  EXPECT_EQ(connection->Send(request, true), nullptr);
  EXPECT_TRUE(AnyFatalContains(capture, "the service sent no reply to method 7 of object 0"))
      << AllFatals(capture);
  EXPECT_FALSE(AnyFatalContains(capture, "lost")) << AllFatals(capture);
  auto empty = connection->Send(echo::Request(0, echo::kEcho), true);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "after"), true)), "after");
}

TEST_F(UnixSocketTransportTest, ServerKilledDuringCallsEndsEveryCallPromptly) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  quorl::diag::RecordCapture capture;
  std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
  for (int t = 0; t < 8; ++t)
    calls.push_back(std::async(std::launch::async,
                               [&] { return connection->Send(echo::Request(0, echo::kHold), true); }));
  ASSERT_TRUE(server->WaitForLines("held", 8, 10s));
  server->Signal(SIGKILL);
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), nullptr);
  }
  EXPECT_EQ(connection->Send(echo::Request(0, echo::kEcho, "later"), true), nullptr);
  EXPECT_TRUE(AnyFatalContains(capture, "connection to service MERVALOX lost")) << AllFatals(capture);
}

TEST_F(UnixSocketTransportTest, ConnectWithoutServerIsEmptyAndNamesTheSocket) {
  quorl::diag::RecordCapture capture;
  EXPECT_EQ(Connect(), nullptr);
  ASSERT_EQ(capture.Fatals().size(), 1u);
  const quorl::diag::Record record = capture.Fatals()[0];
  EXPECT_EQ(record.text, "cannot connect to service MERVALOX: no socket at " + SocketPath() +
                             " (is the server of MERVALOX running?)");
  EXPECT_EQ(record.messageNumber, 11600);
  EXPECT_EQ(record.component, "QUORL_IPC");
}

// A socket file that nobody accepts on, as a killed server leaves behind.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST_F(UnixSocketTransportTest, StaleSocketIsReplacedAndAFreshConnectSaysItIsStale) {
  LeaveStaleSocket(SocketPath());
  {
    quorl::diag::RecordCapture capture;
    EXPECT_EQ(Connect(), nullptr);
    EXPECT_TRUE(AnyFatalContains(capture, "nobody accepts on the stale socket " + SocketPath()));
  }
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "x"), true)), "x");
}

TEST_F(UnixSocketTransportTest, LiveServiceIsNotStolenBySecondServer) {
  auto first = StartServer();
  auto second = StartServer({}, {}, "failed");
  EXPECT_TRUE(second->WaitExit(10s).has_value());
  EXPECT_NE(ReadFile(ServerLog()).find("service MERVALOX is already served at " + SocketPath()),
            std::string::npos)
      << ReadFile(ServerLog());
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "x"), true)), "x");
}

TEST_F(UnixSocketTransportTest, ServerStoppingLeavesNoFileBehind) {
  auto server = StartServer();
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_NE(connection->Send(echo::Request(0, echo::kMakeObject), true), nullptr);
  server->CloseInput();
  const std::optional<int> status = server->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << ReadFile(ServerLog());  // sanitizers stay quiet
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock"));
  // The name is free again, for a server in this process as for any other.
  auto service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  service->Stop();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock"));
}

// Servers started and stopped over and over, several at once: one serves at a time, and each
// start either serves or says that the name is served; nothing is left once all have stopped.
TEST_F(UnixSocketTransportTest, ServersStartingWhileOthersStopNeverShareTheName) {
  quorl::diag::RecordCapture capture;  // the refused starts' records
  std::atomic<int> serving{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> served{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t)
    starters.emplace_back([&] {
      const std::shared_ptr<Transport> transport = MakeUnixSocketTransport();
      for (int i = 0; i < 25; ++i) {
        auto service = transport->Listen(EchoRegistration());
        if (!service) {
          EXPECT_EQ(LastFailure().kind, FailureKind::kAlreadyServed) << LastFailure().reason;
          continue;
        }
        if (serving.fetch_add(1) != 0) ++overlaps;
        ++served;
        auto connection = transport->Connect("MERVALOX", kModules);
        EXPECT_NE(connection, nullptr);
        if (connection) {
          EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "mine"), true)), "mine");
        }
        serving.fetch_sub(1);
        service->Stop();
      }
    });
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(served, 0);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock"));
}

TEST_F(UnixSocketTransportTest, ClientWithOtherModulesIsRefusedWithTheReasonOnBothSides) {
  auto server = StartServer();
  quorl::diag::RecordCapture capture;
  EXPECT_EQ(Connect({"mervalox", "other"}), nullptr);
  EXPECT_TRUE(AnyFatalContains(capture,
                               "cannot connect to service MERVALOX: the server refused: module lists differ: "
                               "the client has [mervalox, other], "
                               "the server [mervalox, pallondra, sorvintel, gastrovel]"))
      << AllFatals(capture);
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(ServerLog()).find("refused a client") != std::string::npos; }));
  EXPECT_NE(Connect(), nullptr);
}

TEST_F(UnixSocketTransportTest, OversizedFrameDropsOnlyItsConnection) {
  auto server = StartServer({}, {"MERVALOX_MAX_FRAME_BYTES=4096"});
  auto victim = Connect();
  auto bystander = Connect();
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(bystander, nullptr);
  EXPECT_EQ(victim->Send(echo::Request(0, echo::kEcho, std::string(5000, 'x')), true), nullptr);
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(ServerLog()).find("frame of 5005 bytes exceeds the 4096-byte limit") != std::string::npos;
  }));
  EXPECT_EQ(echo::Text(bystander->Send(echo::Request(0, echo::kEcho, "still"), true)), "still");
}

TEST_F(UnixSocketTransportTest, MalformedBytesDropOnlyTheirConnection) {
  auto server = StartServer();
  auto bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, "MERVALOX", kModules}, nullptr);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* logged;
  };
  std::vector<std::uint8_t> badKind = hello;
  const auto header = wire::EncodeFrameHeader({4, wire::FrameKind::Request, 1});
  badKind.insert(badKind.end(), header.begin(), header.end());
  badKind[hello.size() + 4] = 9;
  const Case cases[] = {
      {"not a hello", {'G', 'E', 'T', ' ', '/'}, "not a mervalox client hello (bad magic)"},
      {"frame of unknown kind", badKind, "frame of unknown kind 9"},
      {"channel naming a connection that does not exist",
       wire::EncodeClientHello({wire::kProtocolVersion, "MERVALOX", kModules, 0x5EED}, nullptr),
       "connection token 24301, which is no live connection of MERVALOX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = RawConnect(SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.bytes));
    EXPECT_TRUE(ReadsToEnd(fd));
    close(fd);
    EXPECT_TRUE(Eventually([&] { return ReadFile(ServerLog()).find(c.logged) != std::string::npos; }));
    EXPECT_EQ(echo::Text(bystander->Send(echo::Request(0, echo::kEcho, "still"), true)), "still");
  }
}

TEST_F(UnixSocketTransportTest, ClientOfAnotherUserIsRefusedAndRefusesTheServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = StartServer();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Effective uid "nobody" (what the server sees), file-system uid kept so that the private
    // directory can still be entered.
    if (setresgid(65534, 65534, 0) != 0 || setresuid(65534, 65534, 0) != 0) _exit(10);
    setfsuid(0);
    const int fd = RawConnect(SocketPath());
    if (fd < 0) _exit(11);
    const auto hello = wire::EncodeClientHello({wire::kProtocolVersion, "MERVALOX", kModules}, nullptr);
    // The server may refuse and close before the hello arrives; its answer is queued all the same.
    (void)send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::uint8_t answer[512];
    std::size_t size = 0;
    for (ssize_t got; (got = recv(fd, answer + size, sizeof answer - size, 0)) > 0;)
      size += static_cast<std::size_t>(got);
    const auto parsed = wire::ParseServerHello(answer, size);
    if (parsed.status != wire::ParseStatus::Complete || parsed.hello.accepted) _exit(13);
    if (parsed.hello.reason != "this server runs as uid 0 and serves only that user, not uid 65534")
      _exit(14);
    quorl::diag::RecordCapture capture;
    if (MakeUnixSocketTransport()->Connect("MERVALOX", kModules) != nullptr) _exit(15);
    if (!AnyFatalContains(capture, "runs as uid 0, not as this user (uid 65534); refusing it")) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Eventually([&] { return ReadFile(ServerLog()).find("not uid 65534") != std::string::npos; }));
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "x"), true)), "x");
}

TEST_F(UnixSocketTransportTest, KilledClientsObjectsAreReleased) {
  auto server = StartServer();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = MakeUnixSocketTransport()->Connect("MERVALOX", kModules);
    for (int i = 0; i < 3 && connection; ++i)
      if (!connection->Send(echo::Request(0, echo::kMakeObject), true)) _exit(1);
    [[maybe_unused]] ssize_t written = write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  auto observer = Connect();
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(echo::Text(observer->Send(echo::Request(0, echo::kCount), true)), "3");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(
      Eventually([&] { return echo::Text(observer->Send(echo::Request(0, echo::kCount), true)) == "0"; }));
}

// A connection of one channel carries every call on it in turn; of several, calls go on a
// channel of their own or wait for one. Replies must not depend on which.
TEST_F(UnixSocketTransportTest, CallsAreAnsweredWhateverTheConnectionsChannels) {
  for (const char* channels : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("MERVALOX_CHANNELS_PER_CONNECTION=") + channels);
    setenv("MERVALOX_CHANNELS_PER_CONNECTION", channels, 1);
    transport_ = MakeUnixSocketTransport();
    auto server = StartServer();
    auto connection = Connect();
    ASSERT_NE(connection, nullptr);
    // One at a time (as a lone caller) and from threads at once, with bodies that take
    // one read, several, and more than the reader's buffer.
    for (std::size_t size : {0, 10, 20000, 300000}) {
      const std::string body(size, 'x');
      EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true)), body);
    }
    EXPECT_EQ(EchoMismatches(*connection, 4, 200,
                             [](int t, int i) {
                               return std::to_string(t) + ":" + std::to_string(i) +
                                      std::string(i % 7 == 0 ? 30000 : 5, 'y');
                             }),
              0);
    // A server that goes away while a caller waits ends the call.
    quorl::diag::RecordCapture capture;
    auto held =
        std::async(std::launch::async, [&] { return connection->Send(echo::Request(0, echo::kHold), true); });
    ASSERT_TRUE(server->WaitForLines("held", 1, 10s));
    server->Signal(SIGKILL);
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held.get(), nullptr);
    EXPECT_TRUE(AnyFatalContains(capture, "connection to service MERVALOX lost")) << AllFatals(capture);
  }
}

// Calls past their deadline fail alone, with a record: the connection goes on, and the late
// replies, once they come, reach nobody, on channels that then serve again.
TEST_F(UnixSocketTransportTest, CallsPastTheirDeadlineFailAloneAndTheConnectionGoesOn) {
  setenv("MERVALOX_CALL_TIMEOUT_MS", "100", 1);
  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "3", 1);
  transport_ = MakeUnixSocketTransport();
  auto service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "quick"), true)), "quick");
  quorl::diag::RecordCapture capture;
  const auto held = [&] { return connection->Send(echo::Request(0, echo::kHold), true); };
  auto first = std::async(std::launch::async, held);
  auto second = std::async(std::launch::async, held);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  EXPECT_TRUE(AnyFatalContains(capture, "a call got no reply within MERVALOX_CALL_TIMEOUT_MS=100 ms"));
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "on time"), true)), "on time");
  // The held requests answer late; callers on all three channels read those replies and drop them.
  echo::ReleaseHeld();
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (echo::Text(connection->Send(echo::Request(0, echo::kEcho, "again"), true)) != "again") ++wrong;
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(AnyFatalContains(capture, "lost")) << AllFatals(capture);
  unsetenv("MERVALOX_CALL_TIMEOUT_MS");
}

// --- The service side, in this process -------------------------------------------------------

TEST_F(UnixSocketTransportTest, ClosedConnectionReleasesItsObjectsAndStopEndsTheRest) {
  auto service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  auto closing = Connect();
  auto staying = Connect();
  ASSERT_NE(closing, nullptr);
  ASSERT_NE(staying, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_NE(closing->Send(echo::Request(0, echo::kMakeObject), true), nullptr);
  ASSERT_NE(staying->Send(echo::Request(0, echo::kMakeObject), true), nullptr);
  EXPECT_EQ(echo::LiveObjects(), 4);
  closing.reset();
  EXPECT_TRUE(Eventually([] { return echo::LiveObjects() == 1; }));

  service->Stop();
  EXPECT_EQ(echo::LiveObjects(), 0);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(staying->Send(echo::Request(0, echo::kEcho, "x"), true), nullptr);
  service = transport_->Listen(EchoRegistration());
  EXPECT_NE(service, nullptr);
}

TEST_F(UnixSocketTransportTest, ReleasedObjectIsDroppedAndItsIdAnswersNoMore) {
  auto service = transport_->Listen(EchoRegistration());
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  auto made = connection->Send(echo::Request(0, echo::kMakeObject), true);
  ASSERT_NE(made, nullptr);
  std::int32_t id = 0;
  std::memcpy(&id, made->Data(), 4);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(id, echo::kEcho, "obj"), true)), "obj");
  quorl::diag::RecordCapture capture;
  EXPECT_NE(connection->Send(echo::Request(id, echo::kRelease), true), nullptr);
  EXPECT_EQ(echo::LiveObjects(), 0);
  // The server finds no stub for it and answers with no reply; the connection goes on.
  EXPECT_EQ(connection->Send(echo::Request(id, echo::kEcho, "gone"), true), nullptr);
  EXPECT_TRUE(AnyFatalContains(capture, "of object " + std::to_string(id))) << AllFatals(capture);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "root"), true)), "root");
}

TEST_F(UnixSocketTransportTest, FrameTraceWritesOneRecordPerFrame) {
  setenv("MERVALOX_FRAME_TRACE", "1", 1);
  transport_ = MakeUnixSocketTransport();
  auto service = transport_->Listen(EchoRegistration());
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  quorl::diag::RecordCapture capture;
  // Object 0, then command 'e' and "abcd" as the bytes a call message has as its method id.
  ASSERT_NE(connection->Send(echo::Request(0, echo::kEcho, "abcdXY"), true), nullptr);
  std::vector<std::string> traces;
  for (const auto& record : capture.Records())
    if (record.kind == quorl::diag::RecordKind::Trace) traces.push_back(record.text);
  std::int32_t method = 0;
  std::memcpy(&method, "abcd", 4);
  const std::string ids = " call 1 object 0 method " + std::to_string(method);
  std::sort(traces.begin(), traces.end());
  EXPECT_EQ(traces,
            (std::vector<std::string>{
                "client receives reply" + ids + " size 6", "client sends request" + ids + " size 11",
                "server receives request" + ids + " size 11", "server sends reply" + ids + " size 6"}));
}

TEST_F(UnixSocketTransportTest, ConnectorOffersAndConnectsOverSocketsByDefault) {
  SetTransport(nullptr);
  auto connector = std::make_shared<Connector>();
  connector->RegisterServerImpl("MERVALOX", false, "Echo", nullptr, echo::RootFactory(), kModules);
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  auto connection = connector->ConnectImpl("MERVALOX", "", kModules);
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->IsServer());
  EXPECT_EQ(connection->GetModuleId("pallondra"), 2);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "via connector"), true)),
            "via connector");
  connector->UnregisterServerImpl();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(connection->Send(echo::Request(0, echo::kEcho, "x"), true), nullptr);
}

TEST_F(UnixSocketTransportTest, BadRuntimeDirectoryIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string reason;
    bool needsRoot;
  };
  const Case cases[] = {
      {"writable by others", [](const std::string& d) { chmod(d.c_str(), 0777); },
       "mode 0777 lets group or others into it, where it must be private", false},
      {"writable by group", [](const std::string& d) { chmod(d.c_str(), 0770); },
       "mode 0770 lets group or others into it, where it must be private", false},
      {"readable by others", [](const std::string& d) { chmod(d.c_str(), 0755); },
       "mode 0755 lets group or others into it, where it must be private", false},
      {"open to the group to pass", [](const std::string& d) { chmod(d.c_str(), 0710); },
       "mode 0710 lets group or others into it, where it must be private", false},
      {"owned by another user",
       [](const std::string& d) { [[maybe_unused]] int r = chown(d.c_str(), 65534, 65534); },
       "it is owned by uid 65534, not by this user (uid 0)", true},
      {"a file",
       [](const std::string& d) {
         std::filesystem::remove(d);
         std::fclose(std::fopen(d.c_str(), "w"));
       },
       "it is not a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    const std::string runtime = directory_.Path() + "/run";
    std::filesystem::remove_all(runtime);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    c.spoil(runtime);
    setenv("MERVALOX_RUNTIME_DIR", runtime.c_str(), 1);
    quorl::diag::RecordCapture capture;
    EXPECT_EQ(transport_->Listen(EchoRegistration()), nullptr);
    EXPECT_TRUE(AnyFatalContains(capture, "refusing runtime directory " + runtime + ": " + c.reason))
        << AllFatals(capture);
  }
}

// A server that made its runtime directory removes it when it stops and leaves it empty; one it
// found, or one something else is left in, stays.
TEST_F(UnixSocketTransportTest, AServerRemovesTheRuntimeDirectoryItMadeOnceEmpty) {
  const std::string made = directory_.Path() + "/made";
  setenv("MERVALOX_RUNTIME_DIR", made.c_str(), 1);
  auto service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(made));

  service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  std::fclose(std::fopen((made + "/other").c_str(), "w"));
  service.reset();
  EXPECT_TRUE(std::filesystem::exists(made + "/other")) << "a directory with something in it is removed";
  std::filesystem::remove(made + "/other");

  setenv("MERVALOX_RUNTIME_DIR", directory_.Path().c_str(), 1);
  service = transport_->Listen(EchoRegistration());
  ASSERT_NE(service, nullptr);
  service.reset();
  EXPECT_TRUE(std::filesystem::is_directory(directory_.Path())) << "a directory it found is removed";
}

// A server starting again and again while another stops, and removes the directory it made, is
// told the service is served until it serves: never that its directory is unusable.
TEST_F(UnixSocketTransportTest, AServerStartingWhileTheLastStopsIsNotHurtByTheDirectoryGoing) {
  const std::string runtime = directory_.Path() + "/race";
  setenv("MERVALOX_RUNTIME_DIR", runtime.c_str(), 1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = transport_->Listen(EchoRegistration());
    ASSERT_NE(first, nullptr);
    quorl::diag::RecordCapture capture;  // the refusals of the attempts
    std::thread stopping([&first] { first.reset(); });
    std::unique_ptr<Service> second;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (second == nullptr && std::chrono::steady_clock::now() < deadline) {
      second = transport_->Listen(EchoRegistration());
      const Failure failure = LastFailure();
      if (second == nullptr && failure.kind != FailureKind::kAlreadyServed) {
        ADD_FAILURE() << failure.reason;
        break;
      }
    }
    stopping.join();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(std::filesystem::exists(runtime + "/MERVALOX.sock"));
    second.reset();
    // Left by a round where the second server found the directory the first had made.
    std::error_code ignored;
    std::filesystem::remove(runtime, ignored);
  }
}

TEST_F(UnixSocketTransportTest, ServiceNamesThatCouldLeaveTheDirectoryAreRefused) {
  for (const char* name : {"", ".hidden", "../MERVALOX", "a/b", "sp ace",
                           "an-overly-long-name-of-a-service-that-goes-on-and-on-beyond-64-chars"}) {
    SCOPED_TRACE(name);
    quorl::diag::RecordCapture capture;
    EXPECT_EQ(transport_->Listen(EchoRegistration(name)), nullptr);
    EXPECT_TRUE(AnyFatalContains(capture, "is not 1 to 64 of the characters")) << AllFatals(capture);
    EXPECT_EQ(transport_->Connect(name, kModules), nullptr);
  }
  auto service = transport_->Listen(EchoRegistration("a.B_c-9"));
  EXPECT_NE(service, nullptr);
}

}  // namespace
