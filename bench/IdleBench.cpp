// What an idle server costs: with three idle clients, its context switches over 2 s and its
// threads; with 1,000 idle connected clients, its resident memory and threads; with 100 idle
// connections from 10 processes that each once made 8 calls at once (800 channels), its threads
// once the channels have parked, and the first call after idling beside a hot call.
//
//   mervalox_bench_idle [--clients N] [--server PATH]    (default 1000 clients)
//   mervalox_bench_idle --worker N                       (one of the 10 processes, N connections)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "ChildProcess.h"
#include "Workload.h"

namespace {

using namespace mervalox_bench;
using mervalox::testing::ContextSwitches;
using mervalox::testing::ResidentKilobytes;
using mervalox::testing::ThreadCount;

struct Client {
  std::shared_ptr<IJdfEncoderServer> server;
  std::shared_ptr<IJdfEncoderSession> session;
};

// A connection with a session that has made one call, then stays idle.
Client ConnectAndCallOnce() {
  Client c;
  c.server = IJdfEncoderServer::Connect();
  if (c.server) c.session = c.server->registerEncoderClient("idle");
  std::string output;
  if (!c.session || !c.session->encodeTicket(InputText(), TypicalSettings(), output)) {
    std::fprintf(stderr, "cannot reach the bench server\n");
    std::exit(1);
  }
  return c;
}

// The idle time the bench server is given, and how long a worker's connections then wait.
constexpr int kChannelIdleMs = 500;
constexpr auto kIdleWait = std::chrono::milliseconds(4 * kChannelIdleMs);
constexpr int kWorkers = 10;
constexpr int kConnectionsPerWorker = 10;
constexpr int kCallsAtOnce = 8;
constexpr int kRounds = 3;

long long MicrosecondsOf(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// One of the processes: `connections` connections each open 8 channels with 8 calls at once that
// block 50 ms, say "ready", then, `kRounds` times: wait until their channels are idle, make one
// call each (the first after idling) and one more (hot). Prints "idle US..." and "hot US...".
int Worker(int connections) {
  std::vector<Client> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(ConnectAndCallOnce());
    std::vector<std::thread> calls;
    for (int j = 0; j < kCallsAtOnce; ++j)
      calls.emplace_back([&session = *clients.back().session] {
        std::string output;
        session.encodeTicket(std::string(kBlockPrefix) + "50", TypicalSettings(), output);
      });
    for (auto& call : calls) call.join();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string idle = "idle";
  std::string hot = "hot";
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(kIdleWait);  // the span its channels idle over, not a wait for a result
    for (Client& client : clients) {
      std::string output;
      const auto call = [&] { client.session->encodeTicket(InputText(), TypicalSettings(), output); };
      idle.append(" ").append(std::to_string(MicrosecondsOf(call)));
      hot.append(" ").append(std::to_string(MicrosecondsOf(call)));
    }
  }
  std::printf("%s\n%s\n", idle.c_str(), hot.c_str());
  return 0;
}

std::vector<long long> Numbers(const std::string& line) {
  std::vector<long long> numbers;
  std::size_t at = line.find(' ');
  while (at != std::string::npos) {
    numbers.push_back(std::atoll(line.c_str() + at + 1));
    at = line.find(' ', at + 1);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

long long Percentile(const std::vector<long long>& sorted, double share) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--worker") return Worker(std::atoi(argv[2]));
  int clients = 1000;
  std::string serverPath =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervalox_bench_server").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (option == "--server")
      serverPath = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: mervalox_bench_idle [--clients N] [--server PATH]\n");
      return 2;
    }
  }
  // A descriptor for each client's connection, and some.
  RaiseDescriptorLimit();

  PrivateDirectory directory;
  const std::string runtimeDirectory = UsePrivateRuntimeDirectory(directory);
  // One process here holds all the idle clients; channels park soon, so that the bench waits little.
  ServerProcess server(serverPath, runtimeDirectory,
                       {"MERVALOX_MAX_CHANNELS_PER_PROCESS=" + std::to_string(clients + 100),
                        "MERVALOX_CHANNEL_IDLE_MS=" + std::to_string(kChannelIdleMs)});
  if (!server.WaitUntilReady(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the bench server %s did not get ready within 10 s\n", serverPath.c_str());
    return 1;
  }
  const pid_t pid = server.Pid();
  std::printf("idle server (%u cores)\n", std::thread::hardware_concurrency());
  std::printf("  no client: %d threads, VmRSS %ld kB\n", ThreadCount(pid),
              ResidentKilobytes(pid).value_or(-1));
  {
    std::vector<Client> three;
    for (int i = 0; i < 3; ++i) three.push_back(ConnectAndCallOnce());
    // Once their channels have parked and their threads left, which would take their counts along.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kChannelIdleMs));
    const long before = ContextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the span the server is watched over
    std::printf(
        "  3 idle clients: %d threads, %ld context switches in 2 s (target: fewer than 10 switches)\n",
        ThreadCount(pid), ContextSwitches(pid) - before);
  }
  std::vector<Client> many;
  const long residentBefore = ResidentKilobytes(pid).value_or(-1);
  for (int i = 0; i < clients; ++i) many.push_back(ConnectAndCallOnce());
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kChannelIdleMs));
  const long before = ContextSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "  %d idle clients: %d threads, VmRSS %ld kB (%ld kB before them; target below 100 MiB), "
      "%ld context switches in 2 s\n",
      clients, ThreadCount(pid), ResidentKilobytes(pid).value_or(-1), residentBefore,
      ContextSwitches(pid) - before);
  many.clear();

  std::vector<std::unique_ptr<mervalox::testing::ChildProcess>> workers;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int i = 0; i < kWorkers; ++i)
    workers.push_back(std::make_unique<mervalox::testing::ChildProcess>(
        self, std::vector<std::string>{"--worker", std::to_string(kConnectionsPerWorker)}));
  for (auto& worker : workers)
    if (!worker->WaitForLines("ready", 1, std::chrono::seconds(60))) {
      std::fprintf(stderr, "a worker did not get ready within 60 s\n");
      return 1;
    }
  std::this_thread::sleep_for(kIdleWait / 2 + std::chrono::milliseconds(kChannelIdleMs));
  std::printf(
      "  %d idle connections from %d processes, each once with %d calls at once: %d threads "
      "(target: fewer than 20)\n",
      kWorkers * kConnectionsPerWorker, kWorkers, kCallsAtOnce, ThreadCount(pid));
  std::string idle = "idle";
  std::string hot = "hot";
  for (auto& worker : workers) {
    idle.append(worker->LineStartingWith("idle", std::chrono::seconds(60)).value_or("idle"), 4);
    hot.append(worker->LineStartingWith("hot", std::chrono::seconds(60)).value_or("hot"), 3);
  }
  const std::vector<long long> idleCalls = Numbers(idle);
  const std::vector<long long> hotCalls = Numbers(hot);
  std::printf(
      "  the first call after idling: p50 %lld us, p99 %lld us; a hot call: p50 %lld us, p99 %lld us "
      "(%zu calls each)\n",
      Percentile(idleCalls, 0.5), Percentile(idleCalls, 0.99), Percentile(hotCalls, 0.5),
      Percentile(hotCalls, 0.99), idleCalls.size());
  return 0;
}
