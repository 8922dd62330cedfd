// The encoder service's two sides as a Windows process, for the tests across processes:
//
//   mervalox_encoder_peer server     offers the service; says "ready" once it is offered
//                                    ("failed", exit code 3, if not) and "held" for each held
//                                    call. Stops when standard input ends: lets held calls go,
//                                    withdraws the service and exits with 0.
//   mervalox_encoder_peer client N   connects, opens N sessions and checks that each answers;
//                                    says "ready" (exit code 3 if it cannot) and keeps them until
//                                    standard input ends, then exits with 0.
//   mervalox_encoder_peer burst C N MS  opens C connections and makes N calls at once on each
//                                    ("slow:MS", a thread each), says "ready" once all are
//                                    answered (exit code 3 if one is not); when standard input
//                                    ends, makes one call on each connection, says "answered
//                                    MS" (the slowest of them, in milliseconds) and exits with
//                                    0, or 3 if one is not answered.
//
// Its sessions are those of tests/servers/EncoderTestSession.h, which answer by their input, and
// one input more: "nested:N" (N at most 16) calls "nested:N-1" of this very service, through one
// connection of this process to it, and answers "N>" before that call's answer; "nested:0"
// answers "0".
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "EncoderTestSession.h"
#include "quorl/ipc/Transport.h"

namespace {

using mervalox::testing::EncoderTestServer;
using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

constexpr int kDeepestNesting = 16;

// This process's connection to its own service, which every nested call shares.
std::mutex selfMutex;
std::shared_ptr<IJdfEncoderSession> self;

std::shared_ptr<IJdfEncoderSession> Self() {
  std::lock_guard lock(selfMutex);
  if (!self) {
    const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
    if (server) self = server->registerEncoderClient("nested");
  }
  return self;
}

void DropSelf() {
  std::lock_guard lock(selfMutex);
  self.reset();
}

class NestingSession final : public IJdfEncoderSession {
 public:
  explicit NestingSession(std::shared_ptr<IJdfEncoderSession> inner) : inner_(std::move(inner)) {}

  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    if (input.rfind("nested:", 0) != 0 || !inner_)
      return inner_ && inner_->encodeTicket(input, settings, output);
    const int depth = std::atoi(input.c_str() + 7);
    if (depth <= 0 || depth > kDeepestNesting) {
      output = depth <= 0 ? "0" : "nested deeper than " + std::to_string(kDeepestNesting);
      return true;
    }
    const std::shared_ptr<IJdfEncoderSession> session = Self();
    std::string inner;
    if (!session || !session->encodeTicket("nested:" + std::to_string(depth - 1), settings, inner)) {
      output = "the nested call failed";
      return false;
    }
    output = std::to_string(depth) + ">" + inner;
    return true;
  }

 private:
  const std::shared_ptr<IJdfEncoderSession> inner_;
};

class NestingServer final : public IJdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override {
    return std::make_shared<NestingSession>(inner_.registerEncoderClient(clientName));
  }

 private:
  EncoderTestServer inner_{Say};
};

// Blocks until standard input ends.
void WaitForInputEnd() {
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
}

int Serve() {
  EncoderTestServer::Offer(std::make_shared<NestingServer>());
  if (quorl::ipc::LastFailure().kind != quorl::ipc::FailureKind::kNone) {
    Say("failed\n");
    EncoderTestServer::Withdraw();
    return 3;
  }
  Say("ready\n");
  WaitForInputEnd();
  mervalox::testing::ReleaseHeldCalls();
  DropSelf();
  EncoderTestServer::Withdraw();
  return 0;
}

int Visit(int sessions) {
  const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
  if (!server) return 3;
  std::vector<std::shared_ptr<IJdfEncoderSession>> held;
  for (int i = 0; i < sessions; ++i) {
    held.push_back(server->registerEncoderClient("client-" + std::to_string(i)));
    std::string output;
    if (!held.back() || !held.back()->encodeTicket("hello", TicketSettings{}, output) ||
        output != "echo:hello:")
      return 3;
  }
  Say("ready\n");
  WaitForInputEnd();
  return 0;
}

int Burst(int connections, int atOnce, const std::string& slow) {
  std::vector<std::shared_ptr<IJdfEncoderSession>> sessions;
  for (int c = 0; c < connections; ++c) {
    const std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
    sessions.push_back(server ? server->registerEncoderClient("burst") : nullptr);
    if (!sessions.back()) return 3;
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> calls;
  for (const auto& session : sessions) {
    for (int i = 0; i < atOnce; ++i) {
      calls.emplace_back([&session, &wrong, &slow] {
        std::string output;
        if (!session->encodeTicket(slow, TicketSettings{}, output) || output != slow) ++wrong;
      });
    }
  }
  for (std::thread& call : calls) call.join();
  if (wrong.load() != 0) return 3;
  Say("ready\n");
  WaitForInputEnd();
  std::chrono::steady_clock::duration slowest{};
  for (const auto& session : sessions) {
    const auto started = std::chrono::steady_clock::now();
    std::string output;
    if (!session->encodeTicket("after", TicketSettings{}, output) || output != "echo:after:") return 3;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  char line[64];
  std::snprintf(line, sizeof line, "answered %.2f\n",
                std::chrono::duration<double, std::milli>(slowest).count());
  Say(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Records reach the test as they are written, not when a buffer fills.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 2) return Serve();
  if (mode == "client" && argc == 3) return Visit(std::atoi(argv[2]));
  if (mode == "burst" && argc == 5)
    return Burst(std::atoi(argv[2]), std::atoi(argv[3]), "slow:" + std::to_string(std::atoi(argv[4])));
  std::fputs("usage: mervalox_encoder_peer server | client SESSIONS | burst CONNECTIONS CALLS MS\n", stderr);
  return 2;
}
