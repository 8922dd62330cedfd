// Pipe instances, dialing and peer identity over real pipes within one process. What Wine does
// not enforce (the DACL, the first-instance flag) is checked only on Windows itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "PipeDialer.h"
#include "PipeInstance.h"
#include "PipePeer.h"
#include "PipeSecurity.h"
#include "TestPipes.h"
#include "UserSid.h"
#include "WindowsProcess.h"
#include "WindowsText.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::TestPipeName;
using mervalox::testing::UnderWine;
using quorl::ipc::named_pipe::CreatePipeInstance;
using quorl::ipc::named_pipe::DialFault;
using quorl::ipc::named_pipe::DialPipe;
using quorl::ipc::named_pipe::DialResult;
using quorl::ipc::named_pipe::PeerOf;
using quorl::ipc::named_pipe::PipeEnd;
using quorl::ipc::named_pipe::PipePeer;
using quorl::ipc::named_pipe::PipeSecurity;
using quorl::ipc::named_pipe::RefusalReason;
using quorl::ipc::named_pipe::UserSid;
using quorl::ipc::named_pipe::Wide;

// Generous: Wine is slow to start threads and pipes. A passing test never waits this long.
constexpr DWORD kBoundMs = 10000;

// A handle closed with its owner.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() {
    if (Valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// Waits for overlapped operation `overlapped` on `handle`, at most kBoundMs. Cancels it when that
// passes. True when it completed; `bytes` is what it moved.
bool Finish(HANDLE handle, OVERLAPPED& overlapped, DWORD& bytes) {
  if (WaitForSingleObject(overlapped.hEvent, kBoundMs) != WAIT_OBJECT_0) {
    CancelIoEx(handle, &overlapped);
    GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    return false;
  }
  return GetOverlappedResult(handle, &overlapped, &bytes, FALSE) != 0;
}

// Waits, at most kBoundMs, for a client on server instance `pipe`.
bool Accept(HANDLE pipe) {
  OVERLAPPED overlapped{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  if (ConnectNamedPipe(pipe, &overlapped) != 0) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_PIPE_CONNECTED) return true;
  if (code != ERROR_IO_PENDING) return false;
  DWORD bytes = 0;
  return Finish(pipe, overlapped, bytes);
}

bool WriteAll(HANDLE pipe, const std::string& data) {
  OVERLAPPED overlapped{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  DWORD bytes = 0;
  if (WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped) == 0 &&
      GetLastError() != ERROR_IO_PENDING)
    return false;
  return Finish(pipe, overlapped, bytes) && bytes == data.size();
}

std::string ReadSome(HANDLE pipe) {
  char buffer[256];
  OVERLAPPED overlapped{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  DWORD bytes = 0;
  if (ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped) == 0 && GetLastError() != ERROR_IO_PENDING)
    return "(read failed)";
  return Finish(pipe, overlapped, bytes) ? std::string(buffer, bytes) : "(read failed)";
}

class PipeEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = Wide(TestPipeName("ends"));
    std::string error;
    self_ = UserSid::OfCurrentProcess(error);
    ASSERT_TRUE(self_.has_value()) << error;
    security_ = PipeSecurity::OwnerOnly(*self_, error);
    ASSERT_TRUE(security_.has_value()) << error;
  }

  Handle Instance(bool first) {
    std::string error;
    DWORD code = 0;
    Handle pipe(CreatePipeInstance(name_, *security_, first, error, code));
    EXPECT_TRUE(pipe.Valid()) << error;
    return pipe;
  }

  DialResult Dial(std::chrono::milliseconds within) {
    return DialPipe(name_, std::chrono::steady_clock::now() + within);
  }

  // The first instance of the pipe and a client connected to it; invalid handles, after a
  // failure, when they do not connect.
  struct Pair {
    Handle server;
    Handle client;
  };
  Pair Connected() {
    Pair pair{Instance(true), Handle()};
    DialResult dialed = Dial(std::chrono::seconds(10));
    EXPECT_EQ(dialed.fault, DialFault::kNone) << dialed.reason;
    pair.client = Handle(dialed.pipe);
    EXPECT_TRUE(pair.client.Valid() && Accept(pair.server.get()));
    return pair;
  }

  std::wstring name_;
  std::optional<UserSid> self_;
  std::optional<PipeSecurity> security_;
};

TEST_F(PipeEndsTest, ClientsDialingAtOnceEachMeetAWaitingInstance) {
  constexpr int kClients = 4;
  std::vector<Handle> instances;
  for (int i = 0; i < kClients; ++i) instances.push_back(Instance(i == 0));

  std::vector<std::future<DialResult>> dials;
  for (int i = 0; i < kClients; ++i)
    dials.push_back(std::async(std::launch::async, [&] { return Dial(10s); }));
  std::vector<Handle> clients;
  for (auto& dial : dials) {
    DialResult result = dial.get();
    ASSERT_EQ(result.fault, DialFault::kNone) << result.reason;
    clients.emplace_back(result.pipe);
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(Accept(instances[i].get()));
    ASSERT_TRUE(WriteAll(instances[i].get(), "to " + std::to_string(i)));
  }
  // Each client reads what its own instance wrote, and the instance what its client answers.
  std::vector<std::string> heard;
  for (int i = 0; i < kClients; ++i) {
    const std::string got = ReadSome(clients[i].get());
    heard.push_back(got);
    ASSERT_TRUE(WriteAll(clients[i].get(), "back " + got));
  }
  for (int i = 0; i < kClients; ++i) {
    const std::string answer = ReadSome(instances[i].get());
    EXPECT_EQ(answer.substr(0, 5), "back ") << answer;
    EXPECT_NE(std::find(heard.begin(), heard.end(), answer.substr(5)), heard.end()) << answer;
  }
}

TEST_F(PipeEndsTest, DialingANameNobodyOffersFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  const DialResult result = Dial(10s);
  EXPECT_EQ(result.fault, DialFault::kNoServer);
  EXPECT_NE(result.reason.find("no server offers pipe \\\\.\\pipe\\mervalox-test-"), std::string::npos)
      << result.reason;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "it waited for a server that is not there";
}

TEST_F(PipeEndsTest, ABusyPipeIsWaitedForWithinTheDeadline) {
  const Pair taken = Connected();
  ASSERT_TRUE(taken.client.Valid());

  // Every instance is taken: the dial waits out its deadline, then says so.
  const auto started = std::chrono::steady_clock::now();
  const DialResult busy = Dial(300ms);
  EXPECT_EQ(busy.fault, DialFault::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(busy.reason.find("stayed taken"), std::string::npos) << busy.reason;

  // An instance made while a client waits is the client's.
  auto waiting = std::async(std::launch::async, [&] { return Dial(10s); });
  Handle second = Instance(false);
  DialResult result = waiting.get();
  ASSERT_EQ(result.fault, DialFault::kNone) << result.reason;
  Handle client(result.pipe);
  EXPECT_TRUE(Accept(second.get()));
}

TEST_F(PipeEndsTest, EachEndKnowsTheOthersProcessAndUser) {
  const Pair pair = Connected();
  ASSERT_TRUE(pair.client.Valid());

  // Each holds the process it names open.
  const PipePeer ofServer = PeerOf(pair.server.get(), PipeEnd::kClient);
  EXPECT_EQ(ofServer.pid, GetCurrentProcessId()) << ofServer.error;
  EXPECT_EQ(GetProcessId(ofServer.process.get()), GetCurrentProcessId());
  EXPECT_EQ(RefusalReason(*self_, ofServer, PipeEnd::kClient), "");
  const PipePeer ofClient = PeerOf(pair.client.get(), PipeEnd::kServer);
  EXPECT_EQ(ofClient.pid, GetCurrentProcessId()) << ofClient.error;
  EXPECT_EQ(GetProcessId(ofClient.process.get()), GetCurrentProcessId());
  EXPECT_EQ(RefusalReason(*self_, ofClient, PipeEnd::kServer), "");

  // A handle that is no pipe is refused with the reason.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const PipePeer none = PeerOf(event.get(), PipeEnd::kClient);
  EXPECT_EQ(none.pid, 0u);
  EXPECT_FALSE(none.process);
  EXPECT_NE(RefusalReason(*self_, none, PipeEnd::kClient).find("cannot learn the peer's process"),
            std::string::npos);
}

TEST_F(PipeEndsTest, TheServerMayIdentifyTheClientButNotActAsIt) {
  if (UnderWine())
    GTEST_SKIP() << "Wine lets the server impersonate the client whatever level the client asked for";
  const Pair pair = Connected();
  ASSERT_TRUE(pair.client.Valid());
  ASSERT_TRUE(WriteAll(pair.client.get(), "hello"));
  ASSERT_EQ(ReadSome(pair.server.get()), "hello");

  ASSERT_NE(ImpersonateNamedPipeClient(pair.server.get()), 0);
  HANDLE rawToken = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &rawToken);
  RevertToSelf();
  ASSERT_NE(opened, 0) << GetLastError();
  Handle token(rawToken);
  SECURITY_IMPERSONATION_LEVEL level{};
  DWORD size = 0;
  ASSERT_NE(GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &size), 0);
  EXPECT_EQ(level, SecurityIdentification);
}

// What only Windows enforces: Wine lets a second server share the name, and any user open a pipe
// whatever its DACL. (Nor does it heed the client's impersonation level, above.)
TEST_F(PipeEndsTest, ASecondServerCannotTakeTheName) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  Handle first = Instance(true);
  std::string error;
  DWORD code = 0;
  Handle second(CreatePipeInstance(name_, *security_, true, error, code));
  EXPECT_FALSE(second.Valid());
  EXPECT_NE(error.find("another server"), std::string::npos) << error;
}

TEST_F(PipeEndsTest, APipeOfAnotherUserCannotBeOpened) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not enforce pipe DACLs";
  std::string error;
  // Owned by this user (Windows lets nobody else be made the owner) but open to SYSTEM alone.
  std::optional<PipeSecurity> systemOnly =
      PipeSecurity::FromDescriptor(Wide("O:" + self_->Text()) + L"D:P(A;;GA;;;SY)", error);
  ASSERT_TRUE(systemOnly.has_value()) << error;
  DWORD code = 0;
  Handle instance(CreatePipeInstance(name_, *systemOnly, true, error, code));
  ASSERT_TRUE(instance.Valid()) << error;
  const DialResult result = Dial(2s);
  EXPECT_EQ(result.fault, DialFault::kDenied) << result.reason;
  if (result.fault == DialFault::kNone) CloseHandle(result.pipe);
}

}  // namespace
