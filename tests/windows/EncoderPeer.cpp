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
// Its sessions are those of tests/servers/EncoderTestSession.h, which answer by their input.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

// Blocks until standard input ends.
void WaitForInputEnd() {
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
}

int Serve() {
  EncoderTestServer::Offer(std::make_shared<EncoderTestServer>(Say));
  if (quorl::ipc::LastFailure().kind != quorl::ipc::FailureKind::kNone) {
    Say("failed\n");
    EncoderTestServer::Withdraw();
    return 3;
  }
  Say("ready\n");
  WaitForInputEnd();
  mervalox::testing::ReleaseHeldCalls();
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
