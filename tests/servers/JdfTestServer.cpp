// A server process of the library for the cross-process tests: registers the echo encoder
// service (JdfEchoService.h) and says "ready" on standard output once requests reach it
// ("failed" and exit code 3 if they do not), "held" for each ticket that is held. On SIGTERM or
// SIGINT, or when standard input ends, it lets held tickets go, unregisters the service, says
// "stopped" and exits with 0.
//
//   mervalox_jdf_test_server

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "JdfEchoService.h"

namespace {

void Say(const char* line) {
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

}  // namespace

int main() {
  namespace echo = mervalox::testing::jdf_echo;
  // Blocked before the runtime starts its threads, so they inherit the mask and the signals
  // arrive only through the signalfd below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }

  auto server = std::make_shared<echo::EchoServer>([] { Say("held\n"); });
  if (!echo::EchoServer::Offer(server)) {
    Say("failed\n");
    echo::EchoServer::Withdraw();
    return 3;
  }
  server.reset();  // the library owns it now
  Say("ready\n");

  pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (bool running = true; running;) {
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) running = false;
    if (waits[0].revents != 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) running = false;
    }
  }
  echo::ReleaseHeld();
  echo::EchoServer::Withdraw();
  close(signals);
  Say("stopped\n");
  return 0;
}
