// What one greedy process can take from the others, and what many channels cost, on the bench
// server with the default settings:
//   fresh     one process opens connections as fast as it can and keeps them;
//   joined    one process opens channels joined to its one connection, as fast as it can;
//   silent    one process opens sockets that never say hello, and reconnects each one dropped;
//             meanwhile another process (this one) makes a Connect, a session and a call every
//             50 ms: their times are printed, the longest among them, beside the greedy
//             process's count and the reason it was given.
//   stalled   256 connections each announce a frame of the largest size and send no more of it;
//             prints how the server's address space grew.
//   many      MERVALOX_MAX_CHANNELS=2100, the server's address space limited to 4 GiB: 20
//             processes hold 100 connections each, all at once; prints whether the server lives
//             and a bystander is served.
//
//   mervalox_bench_greedy [fresh|joined|silent|stalled|many|all] [--seconds N]   (default: all, 5 s)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "ChildProcess.h"
#include "RawPeer.h"
#include "Workload.h"
#include "quorl/ipc/SocketWire.h"

namespace {

using namespace mervalox_bench;
using mervalox::testing::AddressSpaceKilobytes;
using mervalox::testing::ChildProcess;
using mervalox::testing::RawClient;
using mervalox::testing::RawConnect;
using mervalox::testing::RequestFrameHeader;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
constexpr std::uint32_t kLargestFrame = 64u << 20;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string SocketPath() { return std::string(std::getenv("MERVALOX_RUNTIME_DIR")) + "/MERVALOX.sock"; }

// The greedy process: takes channels as `mode` says until its standard input ends; prints
// "held N refused REASON" once it was first refused (or after 10,000 channels).
int Greedy(const std::string& mode) {
  std::vector<std::unique_ptr<RawClient>> held;
  std::vector<int> silent;
  std::string refusal;
  std::uint64_t token = 0;
  bool said = false;
  const auto say = [&] {
    if (said) return;
    said = true;
    std::printf("held %zu refused %s\n", held.size() + silent.size(),
                refusal.empty() ? "none" : refusal.c_str());
    std::fflush(stdout);
  };
  // Stops when the bench closes its input.
  std::thread watch([] {
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
  });
  watch.detach();
  for (;;) {
    if (held.size() + silent.size() >= 10000) say();
    if (mode == "silent") {
      const int fd = RawConnect(SocketPath());
      if (fd < 0) continue;
      silent.push_back(fd);
      // Those the server dropped (a refusal, or the handshake deadline) are opened again.
      std::vector<int> open;
      for (const int s : silent) {
        char buffer[4096];
        const ssize_t got = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || got > 0) {
          if (got > 0 && refusal.empty()) {
            const auto parsed = quorl::ipc::wire::ParseServerHello(reinterpret_cast<std::uint8_t*>(buffer),
                                                                   static_cast<std::size_t>(got));
            refusal = parsed.hello.reason;
          }
          close(s);
        } else {
          open.push_back(s);
        }
      }
      silent.swap(open);
      if (!refusal.empty()) say();
      continue;
    }
    auto client = std::make_unique<RawClient>(SocketPath(), "MERVALOX", kModules, token);
    if (!client->Greeted()) {
      if (refusal.empty()) refusal = client->Refusal();
      say();
      continue;
    }
    if (mode == "joined" && token == 0) token = client->Token();
    held.push_back(std::move(client));
  }
}

struct Times {
  std::vector<double> connect, session, call;
  int failed = 0;
};

void Print(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("    %-8s none\n", what);
    return;
  }
  std::printf("    %-8s p50 %.2f ms, p99 %.2f ms, longest %.2f ms (%zu)\n", what, times[times.size() / 2],
              times[std::min(times.size() - 1, times.size() * 99 / 100)], times.back(), times.size());
}

// A Connect, a session and a call every 50 ms for `length`, timed one by one.
Times Bystander(std::chrono::seconds length) {
  Times times;
  for (const auto end = Clock::now() + length; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    auto start = Clock::now();
    const auto server = IJdfEncoderServer::Connect();
    times.connect.push_back(MillisecondsSince(start));
    start = Clock::now();
    const auto session = server ? server->registerEncoderClient("bystander") : nullptr;
    times.session.push_back(MillisecondsSince(start));
    std::string output;
    start = Clock::now();
    if (!session || !session->encodeTicket(InputText(), TypicalSettings(), output)) ++times.failed;
    times.call.push_back(MillisecondsSince(start));
  }
  return times;
}

void Greed(const std::string& mode, std::chrono::seconds length) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ChildProcess greedy(self, {"--greedy", mode});
  const Times times = Bystander(length);
  const std::string said = greedy.LineStartingWith("held ", 1s).value_or("(said nothing)");
  std::printf("  %s: the greedy process %s\n", mode.c_str(), said.c_str());
  std::printf("    the bystander beside it (target: each < 100 ms throughout), %d failed:\n", times.failed);
  Print("connect", times.connect);
  Print("session", times.session);
  Print("call", times.call);
}

void Stalled(pid_t server) {
  const long before = AddressSpaceKilobytes(server).value_or(-1);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 256; ++i) {
    stalled.push_back(std::make_unique<RawClient>(SocketPath(), "MERVALOX", kModules));
    if (!stalled.back()->Greeted() || !stalled.back()->SendBytes(RequestFrameHeader(kLargestFrame, 1))) {
      std::printf("  stalled: connection %d refused: %s\n", i, stalled.back()->Refusal().c_str());
      return;
    }
  }
  std::this_thread::sleep_for(1s);  // the span over which they hold their threads
  const long after = AddressSpaceKilobytes(server).value_or(-1);
  std::printf(
      "  stalled: 256 frames of 64 MiB announced: server VmSize %ld kB before, %ld kB with them, "
      "grown by %ld MiB (target: less than 1024)\n",
      before, after, (after - before) / 1024);
}

void Many() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (int i = 0; i < 20; ++i)
    holders.push_back(std::make_unique<ChildProcess>(self, std::vector<std::string>{"--hold", "100"}));
  int held = 0;
  for (auto& holder : holders) {
    const std::string line = holder->LineStartingWith("held ", 60s).value_or("held 0");
    held += std::atoi(line.c_str() + 5);
  }
  const auto start = Clock::now();
  const auto server = IJdfEncoderServer::Connect();
  const auto session = server ? server->registerEncoderClient("bystander") : nullptr;
  std::string output;
  const bool served = session && session->encodeTicket(InputText(), TypicalSettings(), output);
  std::printf("  many: 20 processes hold %d channels at once; a bystander %s in %.2f ms\n", held,
              served ? "served" : "NOT served", MillisecondsSince(start));
}

// One of the processes of `many`: holds `count` connections until its input ends.
int Hold(int count) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<RawClient>(SocketPath(), "MERVALOX", kModules);
    if (client->Greeted()) held.push_back(std::move(client));
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--greedy") return Greedy(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--hold") return Hold(std::atoi(argv[2]));
  std::string what = "all";
  std::chrono::seconds length{5};
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--seconds" && i + 1 < argc)
      length = std::chrono::seconds(std::atoi(argv[++i]));
    else if (option[0] != '-')
      what = option;
    else {
      std::fprintf(stderr,
                   "usage: mervalox_bench_greedy [fresh|joined|silent|stalled|many|all] [--seconds N]\n");
      return 2;
    }
  }
  RaiseDescriptorLimit();
  setenv("MERVALOX_CALL_TIMEOUT_MS", "5000", 0);
  setenv("MERVALOX_RECORDS", "off", 0);
  const std::string serverPath =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervalox_bench_server").string();
  PrivateDirectory directory;
  const std::string runtimeDirectory = UsePrivateRuntimeDirectory(directory);
  for (const char* scenario : {"fresh", "joined", "silent", "stalled", "many"}) {
    if (what != "all" && what != scenario) continue;
    std::vector<std::string> settings = {"MERVALOX_CALL_TIMEOUT_MS="};
    if (std::string(scenario) == "many") {
      settings.push_back("MERVALOX_MAX_CHANNELS=2100");
      settings.push_back("MERVALOX_BENCH_ADDRESS_SPACE_BYTES=4294967296");
    }
    ServerProcess server(serverPath, runtimeDirectory, settings);
    if (!server.WaitUntilReady(10s)) {
      std::fprintf(stderr, "the bench server %s did not get ready within 10 s\n", serverPath.c_str());
      return 1;
    }
    const std::string mode = scenario;
    if (mode == "stalled")
      Stalled(server.Pid());
    else if (mode == "many")
      Many();
    else
      Greed(mode, length);
  }
  return 0;
}
