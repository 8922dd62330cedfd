// What an idle server costs: with three idle clients, its context switches over 2 s and its
// threads; with 1,000 idle connected clients, its resident memory and threads.
//
//   mervalox_bench_idle [--clients N] [--server PATH]    (default 1000 clients)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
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
  ServerProcess server(serverPath, runtimeDirectory);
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
    const long before = ContextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the span the server is watched over
    std::printf(
        "  3 idle clients: %d threads, %ld context switches in 2 s (target: threads = channels + 1, "
        "fewer than 10 switches)\n",
        ThreadCount(pid), ContextSwitches(pid) - before);
  }
  std::vector<Client> many;
  const long residentBefore = ResidentKilobytes(pid).value_or(-1);
  for (int i = 0; i < clients; ++i) many.push_back(ConnectAndCallOnce());
  const long before = ContextSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "  %d idle clients: %d threads, VmRSS %ld kB (%ld kB before them; target below 100 MiB), "
      "%ld context switches in 2 s\n",
      clients, ThreadCount(pid), ResidentKilobytes(pid).value_or(-1), residentBefore,
      ContextSwitches(pid) - before);
  return 0;
}
