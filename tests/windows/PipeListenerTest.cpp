// The Windows half of the stream transport on its own event loop: a service's pipe, its waiting
// instances and accepts, dialing it and checking the peer, within one process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PipeListener.h"
#include "Stream.h"
#include "WindowsProcess.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::UnderWine;
using quorl::ipc::Failure;
using quorl::ipc::FailureKind;
using quorl::ipc::stream::CheckPeer;
using quorl::ipc::stream::Clock;
using quorl::ipc::stream::Dial;
using quorl::ipc::stream::Listener;
using quorl::ipc::stream::Side;
using quorl::ipc::stream::Stream;

// Generous: Wine is slow to start threads and pipes. A passing test never waits this long.
constexpr auto kBound = 10s;

// Accepted streams, as the accept handler hands them over.
struct Accepted {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Stream> streams;
  std::vector<std::error_code> errors;

  // Waits, at most kBound, until `count` streams or an error came.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return streams.size() >= count || !errors.empty(); }) &&
           streams.size() >= count;
  }
};

class PipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string name = "\\\\.\\pipe\\mervalox-test-" + std::to_string(GetCurrentProcessId()) +
                             "-listener-" + std::to_string(counter++);
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", name.c_str());
    address_ = name;
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (listener_) listener_->Close();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", nullptr);
  }

  // Opens the service and accepts for ever into `accepted_`.
  void Open() {
    Failure failure;
    listener_ = Listener::Open(io_, "TEST", failure);
    ASSERT_TRUE(listener_) << failure.reason;
    EXPECT_EQ(listener_->Address(), address_);
    AcceptNext();
  }

  void AcceptNext() {
    listener_->AsyncAccept([this](const std::error_code& error, Stream stream) {
      {
        std::lock_guard lock(accepted_.mutex);
        if (error) {
          accepted_.errors.push_back(error);
        } else {
          accepted_.streams.push_back(std::move(stream));
        }
      }
      accepted_.changed.notify_all();
      if (!error) AcceptNext();
    });
  }

  std::optional<Stream> DialIt(asio::io_context& io, Failure& failure) {
    return Dial(io, "TEST", Clock::now() + kBound, failure);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::string address_;
  std::unique_ptr<Listener> listener_;
  Accepted accepted_;
};

TEST_F(PipeListenerTest, MoreClientsThanWaitingInstancesDialingAtOnceAreAllServed) {
  Open();
  constexpr std::size_t kClients = 3 * quorl::ipc::named_pipe::kWaitingInstances;
  asio::io_context clientIo;
  std::vector<std::future<std::optional<Stream>>> dials;
  std::vector<Failure> failures(kClients);
  for (std::size_t i = 0; i < kClients; ++i)
    dials.push_back(std::async(std::launch::async, [&, i] { return DialIt(clientIo, failures[i]); }));
  std::vector<Stream> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    std::optional<Stream> client = dials[i].get();
    ASSERT_TRUE(client) << failures[i].reason;
    clients.push_back(std::move(*client));
  }
  ASSERT_TRUE(accepted_.WaitFor(kClients));

  // Each end sees the other as this process, of this user.
  const std::string self = "pid " + std::to_string(GetCurrentProcessId());
  for (Stream& client : clients) {
    std::string peer;
    EXPECT_EQ(CheckPeer(client, Side::kClient, peer), std::nullopt);
    EXPECT_EQ(peer, self);
  }
  std::lock_guard lock(accepted_.mutex);
  for (Stream& server : accepted_.streams) {
    std::string peer;
    EXPECT_EQ(CheckPeer(server, Side::kServer, peer), std::nullopt);
    EXPECT_EQ(peer, self);
  }

  // Bytes go both ways between a pair.
  const std::string hello = "hello";
  asio::write(clients.front(), asio::buffer(hello));
  std::string got(hello.size(), '\0');
  bool matched = false;
  for (Stream& server : accepted_.streams) {
    DWORD available = 0;
    if (PeekNamedPipe(server.native_handle(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      asio::read(server, asio::buffer(got));
      matched = true;
    }
  }
  // The write is in the pipe once WriteFile returned: exactly one server end holds it.
  EXPECT_TRUE(matched);
  EXPECT_EQ(got, hello);
}

TEST_F(PipeListenerTest, ClosingEndsThePendingAcceptAndGivesTheNameBack) {
  Open();
  listener_->Close();
  {
    std::unique_lock lock(accepted_.mutex);
    ASSERT_TRUE(accepted_.changed.wait_for(lock, kBound, [&] { return !accepted_.errors.empty(); }));
    EXPECT_EQ(accepted_.errors.front(), asio::error::operation_aborted);
  }
  asio::io_context clientIo;
  Failure failure;
  EXPECT_FALSE(DialIt(clientIo, failure));
  EXPECT_EQ(failure.kind, FailureKind::kNoServer);
  EXPECT_NE(failure.reason.find("no server offers pipe " + address_), std::string::npos) << failure.reason;

  // The name can be offered again at once.
  listener_.reset();
  accepted_.errors.clear();
  Open();
  std::optional<Stream> client = DialIt(clientIo, failure);
  EXPECT_TRUE(client) << failure.reason;
  EXPECT_TRUE(accepted_.WaitFor(1));
}

TEST_F(PipeListenerTest, ABadPipeNameSettingFailsTheListenAndTheDial) {
  SetEnvironmentVariableA("MERVALOX_PIPE_NAME", "mervalox");
  Failure failure;
  EXPECT_FALSE(Listener::Open(io_, "TEST", failure));
  EXPECT_EQ(failure.kind, FailureKind::kOther);
  EXPECT_NE(failure.reason.find("MERVALOX_PIPE_NAME: 'mervalox' does not begin with"), std::string::npos)
      << failure.reason;
  asio::io_context clientIo;
  Failure dialFailure;
  EXPECT_FALSE(DialIt(clientIo, dialFailure));
  EXPECT_EQ(dialFailure.reason, failure.reason);
}

// With a foreign instance of the name, taken by a client, holding one of the only two instances
// the name allows, the service keeps one instance waiting; once a client takes it none can be
// made, and the accept waits, without failing or spinning, until one can be made again. Only
// Wine lets the service share a name another process holds.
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
  asio::io_context clientIo;
  Failure failure;
  std::optional<Stream> first = DialIt(clientIo, failure);
  ASSERT_TRUE(first) << failure.reason;
  ASSERT_TRUE(accepted_.WaitFor(1));

  // Room again: the service makes an instance at its next try, which the waiting dial meets.
  CloseHandle(foreignClient);
  CloseHandle(foreign);
  std::optional<Stream> second = DialIt(clientIo, failure);
  ASSERT_TRUE(second) << failure.reason;
  EXPECT_TRUE(accepted_.WaitFor(2));
  std::lock_guard lock(accepted_.mutex);
  EXPECT_TRUE(accepted_.errors.empty()) << accepted_.errors.front().message();
}

TEST_F(PipeListenerTest, ASecondServerIsToldTheNameIsServed) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  Open();
  Failure failure;
  EXPECT_FALSE(Listener::Open(io_, "TEST", failure));
  EXPECT_EQ(failure.kind, FailureKind::kAlreadyServed) << failure.reason;
}

}  // namespace
