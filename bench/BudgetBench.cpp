// The server budget under large requests, at full size, against the bench server:
//   twelve    12 client processes each send one complete 60 MiB request at once, default budget.
//             Prints how many were answered and when the last was (target: all 12, within 30 s).
//   alone     one 2 MiB request with a 1 MiB budget (target: answered).
//   fill      64 connections each send all but the last MiB of a 64 MiB frame at full speed.
//             Prints the server's peak resident memory, VmHWM (target: at most budget + 64 MiB),
//             once as they come from one process, once with the share per process at 100 %, as
//             when they come from many.
//   stalled   4 connections of this process announce a 64 MiB frame and stop; a 30 MiB request
//             of another process follows. Prints its time (target: within 5 s).
//   limited   the server under an address-space limit of 512 MiB (as prlimit --as would set),
//             2,000 channels tried, every tenth sending 1 MiB of a 64 MiB frame. Prints how many
//             were greeted and refused (with the first reason), whether the server lives, and a
//             bystander's call.
//
//   mervalox_bench_budget [twelve|alone|fill|stalled|limited|all] [--server PATH]   (default: all)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcesses.h"
#include "ChildProcess.h"
#include "RawPeer.h"
#include "Workload.h"

namespace {

using namespace mervalox_bench;
using mervalox::testing::ChildProcess;
using mervalox::testing::PeakResidentKilobytes;
using mervalox::testing::RawClient;
using mervalox::testing::RequestFrameHeader;
using mervalox::testing::WriteWhileTaken;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMiB = 1u << 20;
constexpr std::uint64_t kDefaultBudget = 256 * kMiB;
// Set for a run of this program that is to become the server under an address-space limit.
constexpr const char* kLimitedServer = "MERVALOX_BENCH_LIMITED_SERVER";
constexpr rlim_t kAddressSpaceLimit = rlim_t{512} << 20;

// The client process: one encodeTicket with an input of `bytes`; prints "answered MS" or "failed MS".
int CallOnce(std::size_t bytes) {
  quorl::ipc::SetTransport(quorl::ipc::MakeUnixSocketTransport());
  const std::string input(bytes, 'x');
  const auto start = Clock::now();
  const auto server = IJdfEncoderServer::Connect();
  const auto session = server ? server->registerEncoderClient("large") : nullptr;
  std::string output;
  const bool answered = session && session->encodeTicket(input, TypicalSettings(), output);
  std::printf("%s %.0f\n", answered ? "answered" : "failed", MillisecondsSince(start));
  return answered ? 0 : 1;
}

class Bench {
 public:
  Bench(std::string serverPath, std::string self) : server_(std::move(serverPath)), self_(std::move(self)) {
    runtime_ = UsePrivateRuntimeDirectory(directory_);
  }

  void Twelve() {
    const auto server = Serve({});
    const auto start = Clock::now();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(Client(60 * kMiB));
    int answered = 0;
    for (auto& client : clients) answered += Answered(*client, 60s) ? 1 : 0;
    std::printf(
        "twelve: %d of 12 requests of 60 MiB answered, the last %.1f s after they began (target: "
        "all, within 30 s); server VmHWM %.1f MiB\n",
        answered, MillisecondsSince(start) / 1000,
        PeakResidentKilobytes(server->Pid()).value_or(-1) / 1024.0);
  }

  void Alone() {
    const auto server = Serve({"MERVALOX_SERVER_BUDGET_BYTES=1048576"});
    auto client = Client(2 * kMiB);
    const bool answered = Answered(*client, 30s);
    std::printf("alone: a request of 2 MiB with a budget of 1 MiB %s\n",
                answered ? "was answered" : "FAILED");
  }

  void Fill() {
    for (const char* share : {"50", "100"}) {
      const auto server = Serve({std::string("MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS=") + share});
      const long idle = PeakResidentKilobytes(server->Pid()).value_or(-1);
      std::vector<std::unique_ptr<RawClient>> peers = Peers(64);
      std::vector<int> fds;
      for (auto& peer : peers) {
        peer->SendBytes(RequestFrameHeader(64 * kMiB, 1));
        fds.push_back(peer->Fd());
      }
      const auto start = Clock::now();
      // Each waits for room in turn; one that stopped is dropped within seconds, and the next goes.
      const std::size_t taken =
          WriteWhileTaken(fds, std::vector<std::uint8_t>(63 * kMiB, 'f'), false, 4s, 120s);
      std::printf(
          "fill: share %s %%: the server took %.0f MiB of 64 frames in %.1f s; VmHWM %.1f MiB (idle "
          "%.1f); target at most %.0f MiB\n",
          share, static_cast<double>(taken) / kMiB, MillisecondsSince(start) / 1000,
          PeakResidentKilobytes(server->Pid()).value_or(-1) / 1024.0, idle / 1024.0,
          static_cast<double>(kDefaultBudget + 64 * kMiB) / kMiB);
    }
  }

  void Stalled() {
    const auto server = Serve({});
    std::vector<std::unique_ptr<RawClient>> peers = Peers(4);
    for (auto& peer : peers) peer->SendBytes(RequestFrameHeader(64 * kMiB, 1));
    auto client = Client(30 * kMiB);
    const auto line = client->ReadLine(60s);
    std::printf(
        "stalled: beside 4 stalled frames of 64 MiB of one process, another's request of 30 MiB: %s "
        "ms (target: answered within 5000)\n",
        line.value_or("no answer").c_str());
  }

  void Limited() {
    // This program, which limits its address space and becomes the server; with few malloc arenas,
    // as a server program sets them (each would reserve 64 MiB of address space).
    const auto server = Serve({std::string(kLimitedServer) + "=" + server_, "MERVALOX_MAX_CHANNELS=2100",
                               "MERVALOX_MAX_CHANNELS_PER_PROCESS=2100", "MALLOC_ARENA_MAX=2"},
                              self_);
    int greeted = 0;
    int refused = 0;
    std::string firstReason;
    std::vector<std::unique_ptr<RawClient>> peers;
    std::vector<int> senders;
    for (int i = 0; i < 2000; ++i) {
      peers.push_back(std::make_unique<RawClient>(runtime_ + "/MERVALOX.sock", "MERVALOX", kServiceModules));
      if (peers.back()->Greeted()) {
        ++greeted;
        if (i % 10 == 0 && peers.back()->SendBytes(RequestFrameHeader(64 * kMiB, 1)))
          senders.push_back(peers.back()->Fd());
      } else {
        ++refused;
        if (firstReason.empty()) firstReason = peers.back()->Refusal();
        peers.pop_back();
      }
    }
    const std::size_t taken = WriteWhileTaken(senders, std::vector<std::uint8_t>(kMiB, 'l'), false, 1s, 30s);
    const bool alive = kill(server->Pid(), 0) == 0;
    const auto start = Clock::now();
    auto bystander = Client(1024);
    const auto line = bystander->ReadLine(30s);
    std::printf(
        "limited: 2000 channels tried under a 512 MiB address space: %d greeted, %d refused (first "
        "reason: %s); %.0f MiB of frames taken; server %s, VmHWM %.1f MiB; a bystander: %s ms (%.0f "
        "ms with its start)\n",
        greeted, refused, firstReason.empty() ? "none" : firstReason.c_str(),
        static_cast<double>(taken) / kMiB, alive ? "alive" : "GONE",
        PeakResidentKilobytes(server->Pid()).value_or(-1) / 1024.0, line.value_or("no answer").c_str(),
        MillisecondsSince(start));
  }

 private:
  // The bench server (or `program`, which becomes it) with `environment`.
  std::unique_ptr<ServerProcess> Serve(const std::vector<std::string>& environment,
                                       const std::string& program = {}) {
    std::vector<std::string> settings = environment;
    settings.push_back("MERVALOX_RECORDS=off");  // the drops are counted here, not written
    auto server = std::make_unique<ServerProcess>(program.empty() ? server_ : program, runtime_, settings);
    if (!server->WaitUntilReady(10s)) {
      std::fprintf(stderr, "the bench server %s did not get ready within 10 s\n", server_.c_str());
      std::exit(1);
    }
    return server;
  }

  // A client process making one call with an input of `bytes`.
  std::unique_ptr<ChildProcess> Client(std::size_t bytes) {
    return std::make_unique<ChildProcess>(self_, std::vector<std::string>{"call", std::to_string(bytes)},
                                          std::vector<std::string>{"MERVALOX_CALL_TIMEOUT_MS=60000"});
  }

  static bool Answered(ChildProcess& client, std::chrono::milliseconds limit) {
    const auto line = client.ReadLine(limit);
    return line && line->rfind("answered", 0) == 0;
  }

  std::vector<std::unique_ptr<RawClient>> Peers(int count) {
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<RawClient>(runtime_ + "/MERVALOX.sock", "MERVALOX", kServiceModules));
      if (!peers.back()->Greeted()) {
        std::fprintf(stderr, "connection %d was refused: %s\n", i, peers.back()->Refusal().c_str());
        std::exit(1);
      }
    }
    return peers;
  }

  const std::string server_;
  const std::string self_;
  PrivateDirectory directory_;
  std::string runtime_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* limited = std::getenv(kLimitedServer)) {
    const rlimit bound{kAddressSpaceLimit, kAddressSpaceLimit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) {
      std::perror("setrlimit");
      return 1;
    }
    execl(limited, limited, static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run %s: %s\n", limited, std::strerror(errno));
    return 127;
  }
  if (argc == 3 && std::string(argv[1]) == "call") return CallOnce(std::strtoul(argv[2], nullptr, 10));

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string what = "all";
  std::string serverPath = (self.parent_path() / "mervalox_bench_server").string();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "twelve" || option == "alone" || option == "fill" || option == "stalled" ||
        option == "limited" || option == "all")
      what = option;
    else if (option == "--server" && i + 1 < argc)
      serverPath = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: mervalox_bench_budget [twelve|alone|fill|stalled|limited|all] [--server PATH]\n");
      return 2;
    }
  }
  RaiseDescriptorLimit();
  Bench bench(serverPath, self.string());
  if (what == "all" || what == "twelve") bench.Twelve();
  if (what == "all" || what == "alone") bench.Alone();
  if (what == "all" || what == "fill") bench.Fill();
  if (what == "all" || what == "stalled") bench.Stalled();
  if (what == "all" || what == "limited") bench.Limited();
  return 0;
}
