// An encoder server process for the cross-process tests of the library: it implements
// IJdfEncoderServer and IJdfEncoderSession and registers through the library's entry point.
// Says "ready" on standard output once the service is offered ("failed", exit code 3, if not)
// and "held" for each held call; stops when standard input ends.
//
// encodeTicket answers by its input:
//   "count"      the number of live session objects, as decimal text
//   "sleep:N"    the input, after N milliseconds
//   "hold"       the input, once standard input has ended (at most 30 s)
//   otherwise    "echo:" followed by the input and the settings' job id

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "mervalox/IJdfEncoderServer.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

void Say(const char* line) { [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, std::strlen(line)); }

std::atomic<int> liveSessions{0};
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
    } else if (input.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(input.c_str() + 6)));
      output = input;
    } else if (input == "hold") {
      Say("held\n");
      std::unique_lock lock(holdMutex);
      holdEnded.wait_for(lock, std::chrono::seconds(30), [] { return holdReleased; });
      output = input;
    } else {
      output = "echo:" + input + ":" + settings.jobId;
    }
    return true;
  }
};

class Server final : public IJdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& /*clientName*/) override {
    return std::make_shared<Session>();
  }
  static void Offer(std::shared_ptr<IJdfEncoderServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }
};

}  // namespace

int main() {
  Server::Offer(std::make_shared<Server>());
  const char* directory = std::getenv("MERVALOX_RUNTIME_DIR");
  if (directory == nullptr || !std::filesystem::exists(std::string(directory) + "/MERVALOX.sock")) {
    Say("failed\n");
    Server::Withdraw();
    return 3;
  }
  Say("ready\n");
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  {
    std::lock_guard lock(holdMutex);
    holdReleased = true;
  }
  holdEnded.notify_all();
  Server::Withdraw();
  return 0;
}
