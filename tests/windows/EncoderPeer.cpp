// The encoder service's two sides as a Windows process, for the tests across processes:
//
//   mervalox_encoder_peer server     offers the service; says "ready" once it is offered
//                                    ("failed", exit code 3, if not) and "held" for each held
//                                    call. Stops when standard input ends: lets held calls go,
//                                    withdraws the service and exits with 0.
//   mervalox_encoder_peer client N   connects, opens N sessions and checks that each answers;
//                                    says "ready" (exit code 3 if it cannot) and keeps them until
//                                    standard input ends, then exits with 0.
//
// A session answers encodeTicket by its input: "count" the number of live sessions in the
// server, as decimal text; "hold" the input, once the server is stopping (at most 30 s);
// anything else "echo:" and the input.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/Transport.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

constexpr auto kLongestHold = std::chrono::seconds(30);

void Say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Blocks until standard input ends.
void WaitForInputEnd() {
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
}

std::atomic<int> liveSessions{0};
std::mutex holdMutex;
std::condition_variable holdEnded;
bool holdReleased = false;

class Session final : public IJdfEncoderSession {
 public:
  Session() { ++liveSessions; }
  ~Session() override { --liveSessions; }

  bool encodeTicket(const std::string& input, const TicketSettings&, std::string& output) override {
    if (input == "count") {
      output = std::to_string(liveSessions.load());
    } else if (input == "hold") {
      Say("held\n");
      std::unique_lock lock(holdMutex);
      holdEnded.wait_for(lock, kLongestHold, [] { return holdReleased; });
      output = input;
    } else {
      output = "echo:" + input;
    }
    return true;
  }
};

class Server final : public IJdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string&) override {
    return std::make_shared<Session>();
  }
  static void Offer() { RegisterServer(std::make_shared<Server>()); }
  static void Withdraw() { UnregisterServer(); }
};

int Serve() {
  Server::Offer();
  if (quorl::ipc::LastFailure().kind != quorl::ipc::FailureKind::kNone) {
    Say("failed\n");
    Server::Withdraw();
    return 3;
  }
  Say("ready\n");
  WaitForInputEnd();
  {
    std::lock_guard lock(holdMutex);
    holdReleased = true;
  }
  holdEnded.notify_all();
  Server::Withdraw();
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
        output != "echo:hello")
      return 3;
  }
  Say("ready\n");
  WaitForInputEnd();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Records reach the test as they are written, not when a buffer fills.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 2) return Serve();
  if (mode == "client" && argc == 3) return Visit(std::atoi(argv[2]));
  std::fputs("usage: mervalox_encoder_peer server | client SESSIONS\n", stderr);
  return 2;
}
