// The Windows half of the stream transport's seam: a service's pipe, its waiting instances and
// accepts by deadline, dialing it and checking the peer, within one process.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "PipeListener.h"
#include "TestPipes.h"
#include "WindowsProcess.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::HandlesHeld;
using mervalox::testing::kBound;
using mervalox::testing::ReadExactly;
using mervalox::testing::TestPipeName;
using mervalox::testing::UnderWine;
using mervalox::testing::WriteText;
using quorl::ipc::Failure;
using quorl::ipc::FailureKind;
using quorl::ipc::stream::Channel;
using quorl::ipc::stream::Clock;
using quorl::ipc::stream::Deadline;
using quorl::ipc::stream::Dial;
using quorl::ipc::stream::IoResult;
using quorl::ipc::stream::IoStatus;
using quorl::ipc::stream::Listener;
using quorl::ipc::stream::ProcessKey;
using quorl::ipc::stream::Side;

class PipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = TestPipeName("listener");
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", address_.c_str());
  }
  void TearDown() override { SetEnvironmentVariableA("MERVALOX_PIPE_NAME", nullptr); }

  // Offers the service; on failure `listener_` stays empty.
  void Open() {
    Failure failure;
    listener_ = Listener::Open("TEST", failure);
    ASSERT_TRUE(listener_) << failure.reason;
    EXPECT_EQ(listener_->Address(), address_);
  }

  // Accepts `count` channels on a thread of its own, each by kBound.
  std::future<std::vector<std::unique_ptr<Channel>>> AcceptInTurn(std::size_t count) {
    return std::async(std::launch::async, [this, count] {
      std::vector<std::unique_ptr<Channel>> channels;
      for (std::size_t i = 0; i < count; ++i) {
        IoResult result;
        std::unique_ptr<Channel> channel = listener_->Accept(Clock::now() + kBound, result);
        if (!channel) break;
        channels.push_back(std::move(channel));
      }
      return channels;
    });
  }

  static std::unique_ptr<Channel> DialIt(Failure& failure) {
    return Dial("TEST", Clock::now() + kBound, failure);
  }

  std::string address_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(PipeListenerTest, MoreClientsThanWaitingInstancesDialingAtOnceAreAllServed) {
  Open();
  constexpr std::size_t kClients = 3 * quorl::ipc::named_pipe::kWaitingInstances;
  auto accepted = AcceptInTurn(kClients);
  std::vector<std::future<std::unique_ptr<Channel>>> dials;
  std::vector<Failure> failures(kClients);
  for (std::size_t i = 0; i < kClients; ++i)
    dials.push_back(std::async(std::launch::async, [&, i] { return DialIt(failures[i]); }));
  std::vector<std::unique_ptr<Channel>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(dials[i].get());
    ASSERT_TRUE(clients.back()) << failures[i].reason;
  }
  std::vector<std::unique_ptr<Channel>> servers = accepted.get();
  ASSERT_EQ(servers.size(), kClients);

  // Each end sees the other as this process, of this user, and names it by its pid once it has
  // checked it; each pair is one pipe.
  const std::string self = "pid " + std::to_string(GetCurrentProcessId());
  const ProcessKey thisProcess{GetCurrentProcessId(), 0};
  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i]->PeerProcess(), ProcessKey{});
    EXPECT_EQ(servers[i]->PeerProcess(), ProcessKey{});
    std::string peer;
    EXPECT_EQ(clients[i]->CheckPeer(Side::kClient, peer), std::nullopt);
    EXPECT_EQ(peer, self);
    EXPECT_EQ(clients[i]->PeerProcess(), thisProcess);
    peer.clear();
    EXPECT_EQ(servers[i]->CheckPeer(Side::kServer, peer), std::nullopt);
    EXPECT_EQ(peer, self);
    EXPECT_EQ(servers[i]->PeerProcess(), thisProcess);
    ASSERT_EQ(WriteText(*servers[i], "to " + std::to_string(i % 10)).status, IoStatus::kDone);
  }
  std::vector<std::string> heard;
  for (auto& client : clients) {
    heard.push_back(ReadExactly(*client, 4));
    ASSERT_EQ(WriteText(*client, "back " + heard.back()).status, IoStatus::kDone);
  }
  for (std::size_t i = 0; i < kClients; ++i)
    EXPECT_EQ(ReadExactly(*servers[i], 9), "back to " + std::to_string(i % 10));
}

TEST_F(PipeListenerTest, AnAcceptEndsByItsDeadlineAndTheNextStillMeetsAClient) {
  Open();
  const auto started = Clock::now();
  IoResult result;
  EXPECT_FALSE(listener_->Accept(started + 200ms, result));
  EXPECT_EQ(result.status, IoStatus::kTimedOut);
  EXPECT_GE(Clock::now() - started, 200ms);

  // A client that dials between accepts is met by the next one.
  Failure failure;
  std::unique_ptr<Channel> client = DialIt(failure);
  ASSERT_TRUE(client) << failure.reason;
  std::unique_ptr<Channel> server = listener_->Accept(Clock::now() + kBound, result);
  ASSERT_TRUE(server) << result.error;
  ASSERT_EQ(WriteText(*client, "ping").status, IoStatus::kDone);
  EXPECT_EQ(ReadExactly(*server, 4), "ping");
}

TEST_F(PipeListenerTest, CloseWakesAnAcceptUnderWayAndGivesTheNameBack) {
  Open();
  Failure failure;
  // A client reached an instance no accept has taken: the close ends its pipe too.
  std::unique_ptr<Channel> waiting = DialIt(failure);
  ASSERT_TRUE(waiting) << failure.reason;
  auto first = AcceptInTurn(1);
  ASSERT_EQ(first.get().size(), 1u);
  std::unique_ptr<Channel> unaccepted = DialIt(failure);
  ASSERT_TRUE(unaccepted) << failure.reason;
  std::unique_ptr<Channel> taken;  // of the accept below, should the client above reach it first
  auto accept = std::async(std::launch::async, [&] {
    IoResult result;
    for (;;) {
      std::unique_ptr<Channel> channel = listener_->Accept(Deadline::max(), result);
      if (!channel) return result;
      taken = std::move(channel);
    }
  });
  listener_->Close();
  ASSERT_EQ(accept.wait_for(kBound), std::future_status::ready) << "the accept was not woken";
  EXPECT_EQ(accept.get().status, IoStatus::kClosed);
  IoResult after;
  EXPECT_FALSE(listener_->Accept(Clock::now() + kBound, after));
  EXPECT_EQ(after.status, IoStatus::kClosed);
  if (!taken) {
    char byte = 0;
    EXPECT_EQ(unaccepted->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
  }

  taken.reset();
  std::unique_ptr<Channel> none = DialIt(failure);
  EXPECT_FALSE(none);
  EXPECT_EQ(failure.kind, FailureKind::kNoServer);
  EXPECT_NE(failure.reason.find("no server offers pipe " + address_), std::string::npos) << failure.reason;

  // The name can be offered again at once.
  listener_.reset();
  Open();
  auto again = AcceptInTurn(1);
  std::unique_ptr<Channel> client = DialIt(failure);
  EXPECT_TRUE(client) << failure.reason;
  EXPECT_EQ(again.get().size(), 1u);
}

// Instances, events and channels all go with the listener and the channels: a service offered
// and withdrawn again and again holds no more handles than before.
TEST_F(PipeListenerTest, ListenersAndChannelsLeaveNoHandleBehind) {
  const auto Round = [&] {
    Open();
    ASSERT_TRUE(listener_);
    auto accepted = AcceptInTurn(2);
    Failure failure;
    std::unique_ptr<Channel> first = DialIt(failure);
    std::unique_ptr<Channel> second = DialIt(failure);
    ASSERT_TRUE(first && second) << failure.reason;
    std::vector<std::unique_ptr<Channel>> servers = accepted.get();
    ASSERT_EQ(servers.size(), 2u);
    for (auto& server : servers) ASSERT_EQ(WriteText(*server, "x").status, IoStatus::kDone);
    EXPECT_EQ(ReadExactly(*first, 1) + ReadExactly(*second, 1), "xx");
    servers[1]->Shutdown();  // one shut before it goes, the others just destroyed
    std::unique_ptr<Channel> unaccepted = DialIt(failure);  // reaches an instance nobody accepts
    ASSERT_TRUE(unaccepted) << failure.reason;
    listener_->Close();
    listener_.reset();
  };
  Round();  // the first makes what stays for the process's life
  const std::size_t before = HandlesHeld();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) Round();
  // A handle left open a round would be kRounds more; the slack is for the system's own.
  ASSERT_GT(before, 0u) << "the handles cannot be counted";
  EXPECT_LT(HandlesHeld(), before + kRounds / 2);
}

TEST_F(PipeListenerTest, ABadPipeNameSettingFailsTheListenAndTheDial) {
  SetEnvironmentVariableA("MERVALOX_PIPE_NAME", "mervalox");
  Failure failure;
  EXPECT_FALSE(Listener::Open("TEST", failure));
  EXPECT_EQ(failure.kind, FailureKind::kOther);
  EXPECT_NE(failure.reason.find("MERVALOX_PIPE_NAME: 'mervalox' does not begin with"), std::string::npos)
      << failure.reason;
  Failure dialFailure;
  EXPECT_FALSE(DialIt(dialFailure));
  EXPECT_EQ(dialFailure.reason, failure.reason);
}

// With a foreign instance of the name, taken by a client, holding one of the only two instances
// the name allows, the service can make few instances of its own; once clients have taken them,
// a dial finds the pipe busy, and the accept waits, without failing or spinning, until one can be
// made again. Only Wine lets the service share a name another process holds.
TEST_F(PipeListenerTest, WhileNoInstanceCanBeMadeTheAcceptWaitsAndTriesAgain) {
  if (!UnderWine()) GTEST_SKIP() << "Windows refuses the service a name another process holds";
  const std::wstring name(address_.begin(), address_.end());
  HANDLE foreign =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 4096, 4096, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  HANDLE foreignClient =
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(foreignClient, INVALID_HANDLE_VALUE);
  Open();
  ASSERT_TRUE(listener_);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Channel>> servers;
  std::thread acceptor([&] {
    for (;;) {
      IoResult result;
      std::unique_ptr<Channel> channel = listener_->Accept(Clock::now() + kBound, result);
      if (!channel) return;
      std::lock_guard lock(mutex);
      servers.push_back(std::move(channel));
      changed.notify_all();
    }
  });
  constexpr std::size_t kMost = quorl::ipc::named_pipe::kWaitingInstances;
  std::vector<std::unique_ptr<Channel>> clients;
  Failure failure;
  for (std::size_t i = 0; i < kMost; ++i) {
    std::unique_ptr<Channel> client = Dial("TEST", Clock::now() + 500ms, failure);
    if (!client) break;
    clients.push_back(std::move(client));
  }
  EXPECT_GE(clients.size(), 1u);
  EXPECT_LT(clients.size(), kMost) << "every instance could be made";
  EXPECT_EQ(failure.kind, FailureKind::kTimedOut) << failure.reason;

  // Room again: the service makes an instance at its next try, which the waiting dial meets.
  CloseHandle(foreignClient);
  CloseHandle(foreign);
  std::unique_ptr<Channel> after = DialIt(failure);
  EXPECT_TRUE(after) << failure.reason;
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kBound, [&] { return servers.size() == clients.size() + 1; }))
        << servers.size() << " accepted";
  }
  listener_->Close();
  acceptor.join();
}

TEST_F(PipeListenerTest, ASecondServerIsToldTheNameIsServed) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  Open();
  Failure failure;
  EXPECT_FALSE(Listener::Open("TEST", failure));
  EXPECT_EQ(failure.kind, FailureKind::kAlreadyServed) << failure.reason;
}

}  // namespace
