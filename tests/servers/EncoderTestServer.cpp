// An encoder server process for the cross-process tests of the library: it offers the test
// server of EncoderTestSession.h, whose sessions answer by their input, through the library's
// entry point.
// Says "ready" on standard output once the service is offered ("failed", exit code 3, if not)
// and "held" for each held call. Stops when standard input ends or on SIGTERM or SIGINT: lets
// held calls go, unregisters the service and exits with 0. SIGPIPE keeps its default action, so
// a write of the runtime to a vanished client that could raise it ends the server and fails the
// tests.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "EncoderTestSession.h"

namespace {

using mervalox::testing::EncoderTestServer;

void Say(const char* line) {
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

}  // namespace

int main() {
  // Blocked before the runtime starts its threads, so they inherit the mask and the signals
  // arrive only through the signalfd below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  EncoderTestServer::Offer(std::make_shared<EncoderTestServer>(Say));
  const char* directory = std::getenv("MERVALOX_RUNTIME_DIR");
  if (directory == nullptr || !std::filesystem::exists(std::string(directory) + "/MERVALOX.sock")) {
    Say("failed\n");
    EncoderTestServer::Withdraw();
    return 3;
  }
  Say("ready\n");
  pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (bool running = true; running;) {
    if (poll(waits, signals >= 0 ? 2 : 1, -1) < 0) continue;
    char buffer[64];
    if (waits[1].revents != 0 || (waits[0].revents != 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0))
      running = false;
  }
  mervalox::testing::ReleaseHeldCalls();
  EncoderTestServer::Withdraw();
  if (signals >= 0) close(signals);
  return 0;
}
