// Faults of the socket transport under peers that stall or go away: a server that stops reading,
// a client that hangs up with requests in flight, an idle server, many frames that stop coming.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "EchoService.h"
#include "Eventually.h"
#include "RawPeer.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "quorl/ipc/SocketWire.h"
#include "quorl/ipc/UnixSocketTransport.h"

namespace {

using namespace quorl::ipc;
using namespace std::chrono_literals;
using mervalox::testing::AllHungUp;
using mervalox::testing::AppendRequestFrame;
using mervalox::testing::ChildProcess;
using mervalox::testing::Eventually;
using mervalox::testing::RawClient;
using mervalox::testing::ReadFile;
using mervalox::testing::RequestFrameHeader;
using mervalox::testing::TemporaryDirectory;
namespace echo = mervalox::testing::echo;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
constexpr int kSlowdown = 3;  // sanitizers slow the calls and the server down
#else
constexpr bool kUnderSanitizer = false;
constexpr int kSlowdown = 1;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
constexpr long kClockTicksPerSecond = 100;
constexpr std::uint32_t kDefaultMaxFrameBytes = 64u << 20;

std::vector<std::uint8_t> Bytes(const std::shared_ptr<ByteStream>& stream) {
  return {stream->Data(), stream->Data() + stream->Size()};
}

// A server of the wire that accepts one client, answers its hello as the runtime does, and then
// reads nothing more, so the client's writes fill the socket and stop.
class StalledReadingServer {
 public:
  explicit StalledReadingServer(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 4) == 0;
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  ~StalledReadingServer() {
    Release();
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }

  bool Listening() const { return listening_; }

  // Ends the stall: the client's socket is shut, so any write still blocked in it fails.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    changed_.notify_all();
  }

 private:
  void Serve() {
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 20000) != 1) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      client_ = fd;
      if (released_) shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::uint8_t> bytes;
    wire::HelloResult<wire::ClientHello> hello;
    const Clock::time_point deadline = Clock::now() + 10s;
    while ((hello = wire::ParseClientHello(bytes.data(), bytes.size())).status ==
               wire::ParseStatus::Incomplete &&
           Clock::now() < deadline) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 100) != 1) continue;
      std::uint8_t buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (hello.status != wire::ParseStatus::Complete) return;
    wire::ServerHello answer{wire::kProtocolVersion, true, {}, {}, 1};
    for (std::size_t i = 0; i < hello.hello.moduleList.size(); ++i)
      answer.moduleIds.push_back(static_cast<std::uint8_t>(i + 1));
    const std::vector<std::uint8_t> reply = wire::EncodeServerHello(answer);
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return released_; });
  }

  int listener_ = -1;
  bool listening_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int client_ = -1;
};

class TransportFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { mervalox::testing::UseRuntimeDirectoryWithDefaults(directory_.Path()); }
  void TearDown() override { unsetenv("MERVALOX_CALL_TIMEOUT_MS"); }

  // Starts the echo test server, with `environment` over this process's, and waits until it serves.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& environment = {}) {
    auto server = std::make_unique<ChildProcess>(MERVALOX_TEST_SERVER, std::vector<std::string>{},
                                                 environment, ServerLog());
    EXPECT_EQ(server->ReadLine(30s).value_or("(nothing)"), "ready") << ReadFile(ServerLog());
    return server;
  }

  // Stops `server` by ending its input, and expects it to exit with 0 in a bound.
  void ExpectCleanStop(ChildProcess& server) {
    server.CloseInput();
    const std::optional<int> status = server.WaitExit(30s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop within 30 s";
    EXPECT_EQ(*status, 0) << ReadFile(ServerLog());
  }

  std::string ServerLog() const { return directory_.Path() + "/server.log"; }
  std::string SocketPath() const { return directory_.Path() + "/MERVALOX.sock"; }

  TemporaryDirectory directory_;
};

// A call on a fresh connection with an 8 MB argument, under MERVALOX_CALL_TIMEOUT_MS=500: true
// if it ended (answered or not) within a few seconds. A call still stuck after that is let go by
// `release`, which makes its socket fail, so the test ends either way.
bool LargeCallEndsAtItsDeadline(const std::function<void()>& release) {
  setenv("MERVALOX_CALL_TIMEOUT_MS", "500", 1);
  const std::shared_ptr<Transport> transport = MakeUnixSocketTransport();
  auto call = std::async(std::launch::async, [&] {
    auto connection = transport->Connect("MERVALOX", kModules);
    if (connection) connection->Send(echo::Request(0, echo::kEcho, std::string(8 << 20, 'x')), true);
  });
  const bool ended = call.wait_for(5s * kSlowdown) == std::future_status::ready;
  release();
  call.get();
  return ended;
}

// The call deadline bounds every wait of a call, connecting and writing too: neither a server
// that took the hello and reads no more nor one whose queue of connections is full and never
// accepts keeps a call waiting past it.
TEST_F(TransportFaultTest, CallToAServerThatStopsReadingEndsAtTheCallDeadline) {
  StalledReadingServer stalled(SocketPath());
  ASSERT_TRUE(stalled.Listening());
  EXPECT_TRUE(LargeCallEndsAtItsDeadline([&] { stalled.Release(); }))
      << "the call was still writing to a server that stopped reading";
}

TEST_F(TransportFaultTest, ConnectToAServerThatNeverAcceptsEndsAtTheCallDeadline) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // The one connection a queue of length 0 holds; a further connect waits for room.
  const int queued = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  int listening = listener;
  // Closing the listener fails a connect still waiting in it.
  EXPECT_TRUE(LargeCallEndsAtItsDeadline([&] { close(std::exchange(listening, -1)); }))
      << "connecting to a server that never accepts outlived the call deadline";
  close(queued);
  if (listening >= 0) close(listening);
}

// A client that sends requests that take long, and more behind them, and then hangs up leaves the
// server waiting quietly for the one it runs, not spinning on the closed socket.
TEST_F(TransportFaultTest, ClientHangingUpWithARequestHeldCostsTheServerNoCpu) {
  constexpr int kInFlight = 4;
  auto server = StartServer();
  {
    RawClient client(SocketPath(), "MERVALOX", kModules);
    ASSERT_TRUE(client.Greeted());
    // One quick request and then held ones, all in one write: the channel's thread runs the first
    // held one, and those behind it wait in the socket.
    std::vector<std::uint8_t> burst;
    for (int i = 0; i <= 2 * kInFlight; ++i) {
      const std::vector<std::uint8_t> request =
          Bytes(echo::Request(0, i == 0 ? echo::kEcho : echo::kHold, "h"));
      AppendRequestFrame(burst, request, i + 1);
    }
    ASSERT_TRUE(client.SendBytes(burst));
    ASSERT_TRUE(server->WaitForLines("held", 1, 20s)) << ReadFile(ServerLog());
    client.Close();
  }
  const long ticksBefore = mervalox::testing::CpuTicks(server->Pid());
  std::this_thread::sleep_for(2s);  // the span over which the server is watched, not a wait for it
  const long ticks = mervalox::testing::CpuTicks(server->Pid()) - ticksBefore;
  EXPECT_LT(ticks, 3 * kClockTicksPerSecond / 10)
      << "the server used " << ticks << " ticks of CPU (of " << kClockTicksPerSecond
      << " a second) in 2 s after its client hung up";
  ExpectCleanStop(*server);
}

// A server with idle clients sleeps: their channels wait in the park with no thread of their own,
// nothing wakes it, and each client's next call is answered.
TEST_F(TransportFaultTest, IdleServerParksItsChannelsAndDoesNotWakeUp) {
  auto server = StartServer({"MERVALOX_CHANNEL_IDLE_MS=100"});
  const std::shared_ptr<Transport> transport = MakeUnixSocketTransport();
  std::vector<std::shared_ptr<ConnectionHandler>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(transport->Connect("MERVALOX", kModules));
    ASSERT_NE(clients.back(), nullptr);
    EXPECT_EQ(echo::Text(clients.back()->Send(echo::Request(0, echo::kEcho, "awake"), true)), "awake");
  }
  const int sanitizerThreads = kUnderThreadSanitizer ? 1 : 0;  // the sanitizer's own
  // The test server's main thread, the accepting one, the keeper, the park's and the two kept warm.
  constexpr int kIdleThreads = 4 + 2;
  int threads = 0;
  EXPECT_TRUE(Eventually([&] {
    threads = mervalox::testing::ThreadCount(server->Pid()) - sanitizerThreads;
    return threads == kIdleThreads;
  })) << threads
      << " server threads with " << clients.size() << " idle clients";

  if (kUnderThreadSanitizer) {
    std::printf("context switches not counted: the thread sanitizer's own thread wakes the server\n");
  } else {
    const long before = mervalox::testing::ContextSwitches(server->Pid());
    std::this_thread::sleep_for(2s);  // the span over which the server is watched, not a wait for it
    const long switches = mervalox::testing::ContextSwitches(server->Pid()) - before;
    std::printf("idle server with %zu connected clients: %d threads, %ld context switches in 2 s\n",
                clients.size(), threads, switches);
    EXPECT_LT(switches, 10) << "context switches of the idle server's " << threads << " threads in 2 s";
  }
  for (auto& client : clients)
    EXPECT_EQ(echo::Text(client->Send(echo::Request(0, echo::kEcho, "still there"), true)), "still there");
  clients.clear();
  ExpectCleanStop(*server);
}

// Many connections that each announce a frame of the largest size allowed and send no more of
// it: what the server reserves grows with the bytes that came, not with what was announced.
class StalledFramesTest : public TransportFaultTest {
 protected:
  static constexpr int kConnections = 256;
  static constexpr std::uint64_t kBudgetBytes = 256u << 20;
  // Every stalled connection comes from this process, and so does the bystander.
  static constexpr int kChannelsPerProcess = 2 * kConnections;

  // Opens kConnections raw clients, each past the hello with one header of the largest frame.
  void StallConnections() {
    for (int i = 0; i < kConnections; ++i) {
      stalled_.push_back(std::make_unique<RawClient>(SocketPath(), "MERVALOX", kModules));
      ASSERT_TRUE(stalled_.back()->Greeted()) << "connection " << i;
      ASSERT_TRUE(stalled_.back()->SendBytes(RequestFrameHeader(kDefaultMaxFrameBytes, 1)))
          << "connection " << i;
    }
  }

  // A well-formed call of a fresh connection is answered in a bound. Its body is below what the
  // budget charges: a charged frame of this process would wait in turn behind the stalled ones,
  // which are of this process too.
  void ExpectABystanderIsServed() {
    // A deadline, so that a call the server never answers cannot outlive the test.
    setenv("MERVALOX_CALL_TIMEOUT_MS", "30000", 1);
    const std::shared_ptr<Transport> transport = MakeUnixSocketTransport();
    const std::string body(32 << 10, 'b');
    auto call = std::async(std::launch::async, [&] {
      auto connection = transport->Connect("MERVALOX", kModules);
      return connection ? echo::Text(connection->Send(echo::Request(0, echo::kEcho, body), true)) : "";
    });
    ASSERT_EQ(call.wait_for(10s * kSlowdown), std::future_status::ready) << "the bystander's call stalled";
    EXPECT_TRUE(call.get() == body) << "the bystander's call was not answered with its body";
  }

  std::vector<int> StalledFds() const {
    std::vector<int> fds;
    for (const auto& client : stalled_) fds.push_back(client->Fd());
    return fds;
  }

  std::vector<std::unique_ptr<RawClient>> stalled_;
};

TEST_F(StalledFramesTest, AnnouncedFramesReserveNoMoreThanTheServerBudget) {
  // One malloc arena: glibc gives each thread that first allocates an arena of its own, reserving
  // 64 MiB of address space apiece, which would measure how many server threads the test happened
  // to wake rather than what the stalled frames made the server reserve.
  // A frame's memory is made once the budget grants its room: what the frames hold stays within
  // the budget, beside the stacks of the channels' threads.
  constexpr long kStackBytes = 256 << 10;
  auto server = StartServer({"MERVALOX_SERVER_BUDGET_BYTES=" + std::to_string(kBudgetBytes),
                             "MERVALOX_FRAME_TIMEOUT_MS=120000", "MALLOC_ARENA_MAX=1",
                             "MERVALOX_MAX_CHANNELS_PER_PROCESS=" + std::to_string(kChannelsPerProcess),
                             "MERVALOX_THREAD_STACK_BYTES=" + std::to_string(kStackBytes)});
  const std::optional<long> before = mervalox::testing::AddressSpaceKilobytes(server->Pid());
  ASSERT_TRUE(before.has_value());
  StallConnections();
  ExpectABystanderIsServed();
  const std::optional<long> after = mervalox::testing::AddressSpaceKilobytes(server->Pid());
  ASSERT_TRUE(after.has_value());
  std::printf("server VmSize %ld kB before, %ld kB with %d stalled frames of %u bytes announced\n", *before,
              *after, kConnections, kDefaultMaxFrameBytes);
  if (kUnderSanitizer)
    std::printf("address space not compared: the sanitizer's allocator reserves its own\n");
  else
    EXPECT_LT((*after - *before) * 1024, static_cast<long>(kBudgetBytes) + kConnections * kStackBytes)
        << "the server reserved what was announced, not what the budget granted";

  // A frame of the largest size is allowed (these connections wait for room, or for the rest of
  // it, until their deadlines); one byte more is refused at once.
  EXPECT_EQ(ReadFile(ServerLog()).find("exceeds the"), std::string::npos)
      << "connections announcing a frame of the default largest size were refused for its size";
  RawClient oversized(SocketPath(), "MERVALOX", kModules);
  ASSERT_TRUE(oversized.Greeted());
  ASSERT_TRUE(oversized.SendBytes(RequestFrameHeader(kDefaultMaxFrameBytes + 1, 1)));
  EXPECT_TRUE(AllHungUp({oversized.Fd()}, 10s * kSlowdown)) << "a frame over the default limit was taken";
  stalled_.clear();
  ExpectCleanStop(*server);
}

// A frame's deadline grows with its size at the least rate: at one of 1 GiB/s the 64 MiB frames
// here have a deadline of little more than the frame timeout. Those still waiting for room are
// dropped once their wait for it ends.
TEST_F(StalledFramesTest, FramesThatStopArrivingDropTheirConnectionsAfterTheFrameTimeout) {
  auto server = StartServer({"MERVALOX_SERVER_BUDGET_BYTES=" + std::to_string(kBudgetBytes),
                             "MERVALOX_FRAME_TIMEOUT_MS=1000", "MERVALOX_FRAME_MIN_BYTES_PER_S=1073741824",
                             "MERVALOX_MAX_CHANNELS_PER_PROCESS=" + std::to_string(kChannelsPerProcess),
                             "MERVALOX_SERVER_BUDGET_WAIT_MS=1000"});
  StallConnections();
  ExpectABystanderIsServed();
  EXPECT_TRUE(AllHungUp(StalledFds(), 15s * kSlowdown))
      << "connections whose frame stopped coming were kept past MERVALOX_FRAME_TIMEOUT_MS=1000";
  ExpectABystanderIsServed();
  stalled_.clear();
  ExpectCleanStop(*server);
}

}  // namespace
