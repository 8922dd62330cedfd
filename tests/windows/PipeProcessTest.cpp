// The library between Windows processes over the named-pipe transport, under Wine as on Windows:
// a server process and client processes, calls at once on one connection, processes killed, and
// the two programs as a user runs them. Each test has a pipe of its own, which the processes it
// starts inherit through MERVALOX_PIPE_NAME.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "WindowsProcess.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/Transport.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

// Generous: Wine starts processes slowly. A passing test never waits this long.
constexpr auto kBound = 30s;
// How soon a call pending when its server dies must return: the pipe breaks at once.
constexpr auto kPrompt = 5s;
constexpr char kLostText[] =
    "The connection was lost unexpectedly during method call but 'JdfEncoderSession.encodeTicket' has a "
    "return value or out params!";

std::wstring Peer() { return ProgramDirectory() + L"mervalox_encoder_peer.exe"; }

// A setting the test was given by the build (a file's path), or the empty string.
std::string TestSetting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class PipeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    pipe_ = "\\\\.\\pipe\\mervalox-test-" + std::to_string(GetCurrentProcessId()) + "-process-" +
            std::to_string(counter++);
    // _putenv_s, unlike SetEnvironmentVariable, also changes what getenv reads in this process.
    _putenv_s("MERVALOX_PIPE_NAME", pipe_.c_str());
    // A reply that never comes fails its call, and the test, instead of hanging it.
    _putenv_s("MERVALOX_CALL_TIMEOUT_MS", "20000");
    // Calls that wait on one another (nested, or beside a blocking one) each hold a channel of
    // their connection: eight at once, which the tests set rather than take from the default.
    _putenv_s("MERVALOX_CHANNELS_PER_CONNECTION", "8");
    // The transport reads its settings when it is made: this process's is made anew with these.
    quorl::ipc::SetTransport(nullptr);
  }
  void TearDown() override {
    for (const char* setting :
         {"MERVALOX_PIPE_NAME", "MERVALOX_CALL_TIMEOUT_MS", "MERVALOX_CHANNELS_PER_CONNECTION"})
      _putenv_s(setting, "");
    quorl::ipc::SetTransport(nullptr);
  }

  std::unique_ptr<WindowsProcess> StartServer() {
    auto server = std::make_unique<WindowsProcess>(Peer(), std::vector<std::wstring>{L"server"});
    EXPECT_EQ(server->ReadLine(kBound).value_or("(nothing)"), "ready") << server->Err();
    return server;
  }

  std::unique_ptr<WindowsProcess> StartClient(int sessions) {
    auto client = std::make_unique<WindowsProcess>(
        Peer(), std::vector<std::wstring>{L"client", std::to_wstring(sessions)});
    EXPECT_EQ(client->ReadLine(kBound).value_or("(nothing)"), "ready") << client->Err();
    return client;
  }

  static std::shared_ptr<IJdfEncoderSession> OpenSession() {
    const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
    return server ? server->registerEncoderClient("test") : nullptr;
  }

  static std::string Call(IJdfEncoderSession& session, const std::string& input) {
    std::string output;
    return session.encodeTicket(input, TicketSettings{}, output) ? output : "(failed: " + output + ")";
  }

  static long LiveSessions(IJdfEncoderSession& session) { return std::atol(Call(session, "count").c_str()); }

  void CallAtOnce(bool endTogether);

  std::string pipe_;
};

TEST_F(PipeProcessTest, ClientProcessesSessionsLiveUntilTheyEndOrAreKilled) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(Call(*observer, "hello"), "echo:hello:");
  ASSERT_EQ(LiveSessions(*observer), 1);

  auto leaving = StartClient(3);
  auto killed = StartClient(3);
  EXPECT_EQ(LiveSessions(*observer), 7);

  killed->Terminate();
  ASSERT_TRUE(killed->WaitExit(kBound).has_value());
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == 4; }, kBound))
      << "live sessions: " << LiveSessions(*observer);

  leaving->CloseInput();
  EXPECT_EQ(leaving->WaitExit(kBound), 0u) << leaving->Err();
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == 1; }, kBound))
      << "live sessions: " << LiveSessions(*observer);

  server->CloseInput();
  EXPECT_EQ(server->WaitExit(kBound), 0u) << server->Err();
}

// Calls from eight threads at once on one connection, each of which checks its replies; with
// `endTogether` the threads end only once all are done.
void PipeProcessTest::CallAtOnce(bool endTogether) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 100;
  std::mutex doneMutex;
  std::condition_variable allDone;
  int done = 0;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (int i = 0; i < kCalls; ++i) {
        const std::string input = std::to_string(t) + "-" + std::to_string(i);
        if (Call(*session, input) != "echo:" + input + ":") ++wrong;
      }
      std::unique_lock lock(doneMutex);
      ++done;
      allDone.notify_all();
      if (endTogether) allDone.wait_for(lock, kBound, [&] { return done == kThreads; });
      return wrong;
    }));
  }
  for (auto& thread : threads) {
    ASSERT_EQ(thread.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(thread.get(), 0) << server->Err();
  }
}

TEST_F(PipeProcessTest, CallsAtOnceOnOneConnectionEachGetTheirOwnReply) { CallAtOnce(true); }

// Under Wine a pipe read still pending when the thread that started it ends completes empty and
// its bytes are lost; every read here is waited for by the thread that started it.
TEST_F(PipeProcessTest, CallersEndingWhileOthersCallLoseNoReply) { CallAtOnce(false); }

// Each call on a thread of its own, which ends with it, eight such threads at a time on one
// connection: no reply is lost (a lost one would fail its call at the call timeout).
TEST_F(PipeProcessTest, CallsEachOnAThreadOfItsOwnLoseNoReply) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  constexpr int kWorkers = 8;
  constexpr int kCalls = 500;
  std::vector<std::future<int>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      int wrong = 0;
      for (int i = w; i < kCalls; i += kWorkers) {
        const std::string input = "call-" + std::to_string(i);
        std::string answer;
        std::thread([&] { answer = Call(*session, input); }).join();
        if (answer != "echo:" + input + ":") ++wrong;
      }
      return wrong;
    }));
  }
  int wrong = 0;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(2 * kBound), std::future_status::ready);
    wrong += worker.get();
  }
  EXPECT_EQ(wrong, 0) << server->Err();
}

// A call that blocks holds its own channel only: a call of another connection, and one of the
// same connection, go on meanwhile.
TEST_F(PipeProcessTest, ABlockingCallHoldsUpNoOtherCall) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderServer> connection = IJdfEncoderServer::Connect();
  ASSERT_NE(connection, nullptr);
  const std::shared_ptr<IJdfEncoderSession> blocked = connection->registerEncoderClient("blocked");
  const std::shared_ptr<IJdfEncoderSession> sameConnection = connection->registerEncoderClient("beside");
  const std::shared_ptr<IJdfEncoderSession> otherConnection = OpenSession();
  ASSERT_TRUE(blocked && sameConnection && otherConnection);
  auto slow = std::async(std::launch::async, [&] { return Call(*blocked, "slow:2000"); });
  ASSERT_TRUE(server->WaitForLines("slow", 1, kBound)) << server->Out();
  for (IJdfEncoderSession* session : {otherConnection.get(), sameConnection.get()}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(*session, "quick"), "echo:quick:");
    // Well below the 2 s the blocking call takes: the echo waited for nothing of it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_EQ(slow.get(), "slow:2000");
}

// Each level waits for the next on a channel of its own, the next served meanwhile by another.
TEST_F(PipeProcessTest, ACallNestedEightDeepIntoItsOwnServiceIsServed) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Call(*session, "nested:8"), "8>7>6>5>4>3>2>1>0") << server->Err();
}

// A setting of the test's scale, from its environment, or `otherwise`.
int TestScale(const char* name, int otherwise) {
  const std::string value = TestSetting(name);
  return value.empty() ? otherwise : std::atoi(value.c_str());
}

// Channels idle for MERVALOX_CHANNEL_IDLE_MS give up their server threads to the park. Client
// processes each open connections and make eight calls at once on each, then idle. The runtime's
// threads are counted as the server process's threads (a Toolhelp snapshot) less those it had once
// it offered the service (the main, accepting, keeper and park threads, and any of Wine's): they
// rise with the calls, fall to the few kept warm once the channels idle, and each connection's
// next call is answered on its parked channels. A client process killed while parked has its
// sessions released, and the server stops promptly with every channel parked.
// MERVALOX_TEST_IDLE_PROCESSES and MERVALOX_TEST_IDLE_CONNECTIONS (each's) scale it up.
TEST_F(PipeProcessTest, IdleChannelsGiveUpTheirThreadsAndTheirNextCallsAreAnswered) {
  const int processes = TestScale("MERVALOX_TEST_IDLE_PROCESSES", 2);
  const int connections = TestScale("MERVALOX_TEST_IDLE_CONNECTIONS", 2);
  constexpr int kAtOnce = 8;  // each on a channel of its own
  constexpr std::size_t kWarm = 2;
  _putenv_s("MERVALOX_CHANNEL_IDLE_MS", "300");
  _putenv_s("MERVALOX_CHANNELS_PER_CONNECTION", "");
  auto server = StartServer();
  _putenv_s("MERVALOX_CHANNEL_IDLE_MS", "");
  const std::size_t offered = ThreadsOf(server->Pid());
  ASSERT_GT(offered, 0u);
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);
  auto killed = StartClient(3);

  const int channels = processes * connections * kAtOnce;
  // Long enough that all are under way at once, for Wine starts threads slowly.
  const int callMs = std::max(1000, 5 * channels);
  std::vector<std::unique_ptr<WindowsProcess>> bursts;
  for (int p = 0; p < processes; ++p)
    bursts.push_back(std::make_unique<WindowsProcess>(
        Peer(), std::vector<std::wstring>{L"burst", std::to_wstring(connections), std::to_wstring(kAtOnce),
                                          std::to_wstring(callMs)}));
  std::size_t busy = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        busy = std::max(busy, ThreadsOf(server->Pid()));
        return server->WaitForLines("slow", channels, 0ms);
      },
      kBound))
      << server->Out();
  busy = std::max(busy, ThreadsOf(server->Pid()));  // every call's thread has said it is under way
  EXPECT_GE(busy, offered + channels);
  for (auto& burst : bursts)
    ASSERT_EQ(burst->ReadLine(kBound).value_or("(nothing)"), "ready") << burst->Err();

  const auto answered = std::chrono::steady_clock::now();
  std::size_t idle = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        idle = ThreadsOf(server->Pid());
        return idle <= offered + kWarm;
      },
      kBound))
      << idle << " threads, " << offered << " once offered";
  const auto idled =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
  std::string slowest;
  for (auto& burst : bursts) {
    burst->CloseInput();
    const std::string said = burst->ReadLine(kBound).value_or("(nothing)");
    EXPECT_EQ(said.rfind("answered ", 0), 0u) << said << burst->Err();
    if (const std::size_t space = said.find(' '); space != std::string::npos)
      slowest.append(said, space, std::string::npos);
    EXPECT_EQ(burst->WaitExit(kBound), 0u) << burst->Err();
  }
  std::printf(
      "server threads: %zu once offered, %zu with %d calls at once from %d processes, %zu after %lld ms "
      "idle; the slowest first call after idling of each process, ms:%s\n",
      offered, busy, channels, processes, idle, static_cast<long long>(idled.count()), slowest.c_str());

  // Idle again, the client process parked on its one channel: killed, it is torn down there.
  ASSERT_TRUE(Eventually([&] { return ThreadsOf(server->Pid()) <= offered + kWarm; }, kBound));
  killed->Terminate();
  ASSERT_TRUE(killed->WaitExit(kBound).has_value());
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == 1; }, kBound))
      << "live sessions: " << LiveSessions(*observer);
  ASSERT_TRUE(Eventually([&] { return ThreadsOf(server->Pid()) <= offered + kWarm; }, kBound));
  const auto stopped = std::chrono::steady_clock::now();
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(kBound), 0u) << server->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kPrompt);
}

// With eight calls of one connection blocked in the server, a ninth opens a channel of its own
// and is answered at once, rather than waiting behind one of them.
TEST_F(PipeProcessTest, ANinthCallBesideEightBlockedOnesIsAnsweredAtOnce) {
  _putenv_s("MERVALOX_CHANNELS_PER_CONNECTION", "");
  quorl::ipc::SetTransport(nullptr);
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  constexpr int kBlocked = 8;
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < kBlocked; ++i)
    blocked.push_back(std::async(std::launch::async, [&] { return Call(*session, "hold"); }));
  ASSERT_TRUE(server->WaitForLines("held", kBlocked, kBound)) << server->Out();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*session, "ninth"), "echo:ninth:");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 500ms);
  std::printf("the ninth call took %.2f ms\n", std::chrono::duration<double, std::milli>(took).count());
  // The stop lets the held calls go.
  server->CloseInput();
  for (auto& call : blocked) EXPECT_EQ(call.get(), "hold");
  EXPECT_EQ(server->WaitExit(kBound), 0u) << server->Err();
}

// Each level waits for the next on a channel of its own: sixteen at once on the server's one
// connection to itself, within MERVALOX_CHANNELS_PER_CONNECTION's default.
TEST_F(PipeProcessTest, ACallNestedSixteenDeepIntoItsOwnServiceIsServed) {
  _putenv_s("MERVALOX_CHANNELS_PER_CONNECTION", "");
  quorl::ipc::SetTransport(nullptr);
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Call(*session, "nested:16"), "16>15>14>13>12>11>10>9>8>7>6>5>4>3>2>1>0") << server->Err();
}

// The server counts channels by the process at the pipe's other end, held open so that its pid
// names it alone: this process, at its limit, is told why, and another process is served.
TEST_F(PipeProcessTest, AProcessAtItsChannelLimitIsToldWhyAndAnotherIsServed) {
  constexpr int kLimit = 3;
  _putenv_s("MERVALOX_MAX_CHANNELS_PER_PROCESS", std::to_string(kLimit).c_str());
  auto server = StartServer();
  _putenv_s("MERVALOX_MAX_CHANNELS_PER_PROCESS", "");
  std::vector<std::shared_ptr<IJdfEncoderSession>> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(OpenSession());
    ASSERT_NE(held.back(), nullptr) << quorl::ipc::LastFailure().reason;
  }
  EXPECT_EQ(OpenSession(), nullptr);
  EXPECT_NE(quorl::ipc::LastFailure().reason.find("MERVALOX_MAX_CHANNELS_PER_PROCESS"), std::string::npos)
      << quorl::ipc::LastFailure().reason;
  auto other = StartClient(2);
  other->CloseInput();
  EXPECT_EQ(other->WaitExit(kBound), 0u) << other->Err();
  // A channel given back makes room again.
  held.pop_back();
  EXPECT_TRUE(Eventually([&] { return OpenSession() != nullptr; }, kBound))
      << quorl::ipc::LastFailure().reason;
}

TEST_F(PipeProcessTest, AServerKilledDuringCallsFailsEachOfThemPromptlyAndARestartedOneIsReached) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  quorl::diag::RecordCapture records;
  constexpr int kPending = 4;
  std::vector<std::future<std::pair<bool, std::string>>> calls;
  for (int i = 0; i < kPending; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      std::string output;
      const bool ok = session->encodeTicket("hold", TicketSettings{}, output);
      return std::make_pair(ok, output);
    }));
  }
  ASSERT_TRUE(server->WaitForLines("held", kPending, kBound)) << server->Out();

  const auto killed = std::chrono::steady_clock::now();
  server->Terminate();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_until(killed + kPrompt), std::future_status::ready) << "a call outlived its server";
    const auto [ok, output] = call.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(output, "");
  }
  int lost = 0;
  for (const quorl::diag::Record& record : records.Fatals()) lost += record.text == kLostText ? 1 : 0;
  EXPECT_EQ(lost, kPending);
  // The connection stays lost: a later call fails at once too.
  std::string output;
  EXPECT_FALSE(session->encodeTicket("after", TicketSettings{}, output));

  auto restarted = StartServer();
  const std::shared_ptr<IJdfEncoderSession> again = OpenSession();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Call(*again, "back"), "echo:back:");
}

// The stop wakes the accepting thread and every idle channel's thread, and leaves the one inside
// an implementation that does not return to finish on its own.
TEST_F(PipeProcessTest, AServerStopsByItsDrainDeadlineWhileACallStillRuns) {
  _putenv_s("MERVALOX_DRAIN_TIMEOUT_MS", "500");
  auto server = StartServer();
  _putenv_s("MERVALOX_DRAIN_TIMEOUT_MS", "");
  const std::shared_ptr<IJdfEncoderSession> idle = OpenSession();
  const std::shared_ptr<IJdfEncoderSession> busy = OpenSession();
  ASSERT_TRUE(idle && busy);
  EXPECT_EQ(Call(*idle, "hello"), "echo:hello:");
  auto stuck = std::async(std::launch::async, [&] { return Call(*busy, "slow:60000"); });
  ASSERT_TRUE(server->WaitForLines("slow", 1, kBound)) << server->Out();

  const auto stopped = std::chrono::steady_clock::now();
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(kBound), 0u) << server->Err();
  // By the drain deadline and a little, not by the call's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  ASSERT_EQ(stuck.wait_for(kPrompt), std::future_status::ready) << "the call outlived its server";
  EXPECT_EQ(stuck.get(), "(failed: )");
}

// jdf-encoder-server.exe and jdf-encode.exe as a user runs them. The ticket is left where the
// build checks it against the JDF schema (MERVALOX_TEST_TICKET_OUT).
TEST_F(PipeProcessTest, JdfEncodeGetsATicketFromJdfEncoderServer) {
  const std::string ticketFile = TestSetting("MERVALOX_TEST_TICKET_JSON");
  const std::string output = TestSetting("MERVALOX_TEST_TICKET_OUT");
  ASSERT_FALSE(ticketFile.empty() || output.empty()) << "the build gives the ticket's files";
  std::remove(output.c_str());

  WindowsProcess server(ProgramDirectory() + L"jdf-encoder-server.exe");
  EXPECT_EQ(server.ReadLine(kBound).value_or("(nothing)"), "jdf-encoder-server 1.0.0 listening on " + pipe_)
      << server.Err();

  WindowsProcess encode(
      ProgramDirectory() + L"jdf-encode.exe",
      {L"--ticket", Wide(ticketFile), L"--copies", L"3", L"-o", Wide(output), L"q3-report.pdf"});
  EXPECT_EQ(encode.WaitExit(kBound), 0u) << encode.Err();
  std::ifstream written(output, std::ios::binary);
  std::stringstream ticket;
  ticket << written.rdbuf();
  EXPECT_NE(ticket.str().find("<JDF "), std::string::npos) << ticket.str();
  EXPECT_NE(ticket.str().find("q3-report.pdf"), std::string::npos) << ticket.str();

  // Under Wine no console event reaches the server; it is ended as a user's kill would.
  server.Terminate();
  ASSERT_TRUE(server.WaitExit(kBound).has_value());

  // With no server, jdf-encode says so and where it looked.
  WindowsProcess alone(ProgramDirectory() + L"jdf-encode.exe", {L"q3-report.pdf"});
  EXPECT_EQ(alone.WaitExit(kBound), 3u);
  EXPECT_NE(
      alone.Err().find("jdf-encode: cannot connect to service MERVALOX: no server offers pipe " + pipe_),
      std::string::npos)
      << alone.Err();
}

}  // namespace
}  // namespace mervalox::testing
