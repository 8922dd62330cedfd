#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EchoService.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "quorl/ipc/UnixSocketTransport.h"

// What the transport's tests against the echo test server (TestServer.cpp) share: a private
// runtime directory, the server as a child process, a client transport in this process, and the
// transport's settings cleared so that each test sees the defaults unless it sets one.
namespace mervalox::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
inline constexpr int kSlowdown = 3;  // sanitizers slow the calls and the server down
#else
inline constexpr bool kUnderSanitizer = false;
inline constexpr int kSlowdown = 1;
#endif

inline const std::vector<std::string> kEchoModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};

// The bytes of `stream`, for a raw peer's request.
inline std::vector<std::uint8_t> Bytes(const std::shared_ptr<quorl::ipc::ByteStream>& stream) {
  return {stream->Data(), stream->Data() + stream->Size()};
}

class EchoProcessTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override { UseRuntimeDirectoryWithDefaults(directory_.Path()); }
  void TearDown() override {
    unsetenv("MERVALOX_CALL_TIMEOUT_MS");
    unsetenv("MERVALOX_CHANNELS_PER_CONNECTION");
  }

  // Starts the echo test server with `arguments`, `environment` over this process's, and waits
  // until it serves.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& arguments = {},
                                            const std::vector<std::string>& environment = {}) {
    auto server = std::make_unique<ChildProcess>(MERVALOX_TEST_SERVER, arguments, environment, ServerLog());
    EXPECT_EQ(server->ReadLine(std::chrono::seconds(30)).value_or("(nothing)"), "ready")
        << ReadFile(ServerLog());
    return server;
  }

  // A transport made now, so that it reads the settings set so far.
  void RemakeTransport() { transport_ = quorl::ipc::MakeUnixSocketTransport(); }

  std::shared_ptr<quorl::ipc::ConnectionHandler> Connect() {
    return transport_->Connect("MERVALOX", kEchoModules);
  }

  std::string ServerLog() const { return directory_.Path() + "/server.log"; }
  std::string SocketPath() const { return directory_.Path() + "/MERVALOX.sock"; }

  TemporaryDirectory directory_;
  std::shared_ptr<quorl::ipc::Transport> transport_ = quorl::ipc::MakeUnixSocketTransport();
};

}  // namespace mervalox::testing
