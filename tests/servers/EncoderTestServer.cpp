// An encoder server process for the cross-process tests of the library: it implements
// IJdfEncoderServer and IJdfEncoderSession and registers through the library's entry point.
// Says "ready" on standard output once the service is offered ("failed", exit code 3, if not)
// and "held" for each held call. Stops when standard input ends or on SIGTERM or SIGINT: lets
// held calls go, unregisters the service and exits with 0. SIGPIPE keeps its default action, so
// a write of the runtime to a vanished client that could raise it ends the server and fails the
// tests.
//
// registerEncoderClient("shared") hands out one session to everyone; any other name a new one.
//
// encodeTicket answers by its input:
//   "count"      the number of live session objects, as decimal text
//   "calls"      the number of tickets echoed so far, as decimal text
//   "sleep:N"    the input, after N milliseconds
//   "slow:N"     says "slow", then answers the input after N milliseconds
//   "throw"      throws, so the call gets no reply
//   "hold"       the input, once the server is stopping (at most 30 s)
//   otherwise    "echo:" followed by the input and the settings' job id

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mervalox/IJdfEncoderServer.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

void Say(const char* line) {
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

std::atomic<int> liveSessions{0};
std::atomic<long> echoedCalls{0};
std::mutex holdMutex;
std::condition_variable holdEnded;
bool holdReleased = false;

class Session final : public IJdfEncoderSession {
 public:
  Session() { ++liveSessions; }
  ~Session() override { --liveSessions; }

  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    if (input == "count") {
      output = std::to_string(liveSessions.load());
    } else if (input == "calls") {
      output = std::to_string(echoedCalls.load());
    } else if (input.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(input.c_str() + 6)));
      output = input;
    } else if (input.rfind("slow:", 0) == 0) {
      Say("slow\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(input.c_str() + 5)));
      output = input;
    } else if (input == "throw") {
      throw std::runtime_error("the encoder failed on purpose");
    } else if (input == "hold") {
      Say("held\n");
      std::unique_lock lock(holdMutex);
      holdEnded.wait_for(lock, std::chrono::seconds(30), [] { return holdReleased; });
      output = input;
    } else {
      ++echoedCalls;
      output = "echo:" + input + ":" + settings.jobId;
    }
    return true;
  }
};

class Server final : public IJdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override {
    if (clientName == "shared") {
      std::lock_guard lock(sharedMutex_);
      if (!shared_) shared_ = std::make_shared<Session>();
      return shared_;
    }
    return std::make_shared<Session>();
  }
  static void Offer(std::shared_ptr<IJdfEncoderServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::mutex sharedMutex_;
  std::shared_ptr<IJdfEncoderSession> shared_;
};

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

  Server::Offer(std::make_shared<Server>());
  const char* directory = std::getenv("MERVALOX_RUNTIME_DIR");
  if (directory == nullptr || !std::filesystem::exists(std::string(directory) + "/MERVALOX.sock")) {
    Say("failed\n");
    Server::Withdraw();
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
  {
    std::lock_guard lock(holdMutex);
    holdReleased = true;
  }
  holdEnded.notify_all();
  Server::Withdraw();
  if (signals >= 0) close(signals);
  return 0;
}
