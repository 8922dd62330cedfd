#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "RuntimeSettings.h"
#include "TemporaryDirectory.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

// What the cross-process tests of the library's service share: a private runtime directory,
// the encoder test server (EncoderTestServer.cpp) as a child process, and a client of the
// library in this process.
namespace mervalox::testing {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

// Inputs the test server's sessions answer as commands rather than echo.
inline constexpr char kHold[] = "hold";    // answered once the server stops
inline constexpr char kCount[] = "count";  // the number of live sessions
inline constexpr char kCalls[] = "calls";  // the number of tickets echoed

// Counts for loops that sanitizers slow down several times over, and a factor for the memory
// their shadow and quarantine add to what a process holds.
#if defined(MERVALOX_UNDER_SANITIZER)
inline constexpr int kSanitizerSlowdown = 8;
inline constexpr int kSanitizerMemoryFactor = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
inline constexpr int kSanitizerMemoryFactor = 1;
#endif

// The whole number in environment variable `name`, or `fallback` when it is unset or not one.
inline long CountSetting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

// The wire bytes of `settings`, for a raw peer's encodeTicket request.
inline std::vector<std::uint8_t> SettingsBytes(const TicketSettings& settings) {
  using quorl::iface::pallondra::TicketSettingsMarshaller;
  auto stream =
      quorl::ipc::ByteStream::Create(static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(settings)));
  TicketSettingsMarshaller::Encode(stream, settings, nullptr);
  return {stream->Data(), stream->Data() + stream->Size()};
}

// How often `text` occurs in `haystack`.
inline int Occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override { UseRuntimeDirectoryWithDefaults(directory_.Path()); }

  // Starts the echo server, with `environment` over this process's, and waits until it serves.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& environment = {}) {
    auto server = std::make_unique<ChildProcess>(MERVALOX_ENCODER_TEST_SERVER, std::vector<std::string>{},
                                                 environment, ServerLog());
    EXPECT_EQ(server->ReadLine(std::chrono::seconds(30)).value_or("(nothing)"), "ready")
        << ReadFile(ServerLog());
    return server;
  }

  // Starts a load client (EncoderLoadClient.cpp) with `arguments`.
  std::unique_ptr<ChildProcess> StartClient(const std::vector<std::string>& arguments) {
    return std::make_unique<ChildProcess>(MERVALOX_ENCODER_LOAD_CLIENT, arguments, std::vector<std::string>{},
                                          ClientLog());
  }

  // A session of a fresh connection of this process.
  std::shared_ptr<IJdfEncoderSession> OpenSession(const std::string& clientName = "observer") {
    const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
    return server ? server->registerEncoderClient(clientName) : nullptr;
  }

  // Encodes one ticket with data of its own; true if the reply echoes exactly that data.
  static bool EchoesItsOwnTicket(IJdfEncoderSession& session, const std::string& tag) {
    TicketSettings settings;
    settings.jobId = "job of " + tag;
    std::string output;
    return session.encodeTicket(tag, settings, output) && output == "echo:" + tag + ":" + settings.jobId;
  }

  // The server's answer to `command` as a number, or -1 if it did not answer with one.
  static long Ask(IJdfEncoderSession& session, const char* command) {
    std::string output;
    if (!session.encodeTicket(command, TicketSettings{}, output) || output.empty()) return -1;
    char* end = nullptr;
    const long value = std::strtol(output.c_str(), &end, 10);
    return *end == '\0' ? value : -1;
  }
  static long LiveSessions(IJdfEncoderSession& session) { return Ask(session, kCount); }
  static long EchoedCalls(IJdfEncoderSession& session) { return Ask(session, kCalls); }

  // Stops `server` with SIGTERM and expects a clean exit (under ASan: no leaks) within 20 s.
  void ExpectCleanStop(ChildProcess& server) {
    server.Signal(SIGTERM);
    const std::optional<int> status = server.WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the server did not stop within 20 s";
    EXPECT_EQ(*status, 0) << ReadFile(ServerLog());
  }

  // True while `server` runs.
  static bool Alive(ChildProcess& server) {
    return !server.WaitExit(std::chrono::milliseconds(0)).has_value();
  }

  std::string ServerLog() const { return directory_.Path() + "/server.log"; }
  std::string ClientLog() const { return directory_.Path() + "/clients.log"; }
  std::string SocketPath() const { return directory_.Path() + "/MERVALOX.sock"; }

  TemporaryDirectory directory_;
};

}  // namespace mervalox::testing
